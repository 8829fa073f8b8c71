// The one-controller-per-home lock on "<home>/vehicled.lock".
#include "app/instance_lock.h"

#include "core/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

int s_lock_fd = -1; // held open, and so locked, until the process ends

// The holder's pid as it wrote it into the file, or "?" when it cannot be read.
std::string holder_pid(int fd)
{
	char buf[24] = {};
	ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
	if (n <= 0)
		return "?";
	std::string pid(buf, static_cast<size_t>(n));
	pid.erase(pid.find_last_not_of("\n") + 1);
	return pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? "?" : pid;
}

} // namespace

instance_lock_result instance_lock_try(std::string* holder)
{
	if (s_lock_fd >= 0)
		return INSTANCE_LOCK_TAKEN;
	const std::string path = home_path("vehicled.lock");
	// Close-on-exec: a browser or player started later must not inherit the lock and keep
	// it after the controller is gone.
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0) {
		if (holder)
			*holder = errno == ENOENT ? "" : "cannot open " + path + ": " + std::strerror(errno);
		return INSTANCE_LOCK_NO_LOCK;
	}
	while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		if (errno == EINTR)
			continue;
		int error = errno;
		if (error == EWOULDBLOCK) {
			if (holder)
				*holder = holder_pid(fd);
			close(fd);
			return INSTANCE_LOCK_HELD;
		}
		if (holder)
			*holder = "cannot lock " + path + ": " + std::strerror(error);
		close(fd);
		return INSTANCE_LOCK_NO_LOCK;
	}
	// Who holds it, for the message of a second one; the lock itself is the flock.
	// On a full card the pid may be missing; the lock holds all the same.
	std::string pid = std::to_string(getpid()) + "\n";
	if (ftruncate(fd, 0) == 0) {
		ssize_t unused = pwrite(fd, pid.data(), pid.size(), 0);
		(void)unused;
	}
	s_lock_fd = fd;
	return INSTANCE_LOCK_TAKEN;
}

int instance_lock_take()
{
	std::string holder;
	switch (instance_lock_try(&holder)) {
	case INSTANCE_LOCK_TAKEN:
		return 0;
	case INSTANCE_LOCK_HELD:
		std::fprintf(stderr, "vehicled: another vehicled is running on %s (pid %s); this one stops\n",
			     settings().home.c_str(), holder.c_str());
		return -1;
	case INSTANCE_LOCK_NO_LOCK:
		if (!holder.empty())
			std::fprintf(stderr, "vehicled: %s; running without the lock\n", holder.c_str());
		return 0;
	}
	return 0;
}
