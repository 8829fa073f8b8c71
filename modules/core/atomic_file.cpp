// Whole-file writes: temporary file in the same directory, write, fsync, close, rename over
// the target, fsync of the directory.
#include "core/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> s_sequence{0}; // tells apart the temporary files of one process

std::string directory_of(const std::string& path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Fails with the step, the path and the system's text; errno is kept for the caller.
int fail(std::string* why, const char* step, const std::string& path, int error)
{
	if (why)
		*why = std::string("cannot ") + step + " " + path + ": " + std::strerror(error);
	errno = error;
	return -1;
}

} // namespace

int atomic_file_write(const std::string& path, std::string_view content, mode_t mode, std::string* why)
{
	// "<dir>/.<name>.tmp.<pid>.<n>": hidden, and never a name the controller reads.
	const std::string dir = directory_of(path);
	const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
	std::string tmp;
	int fd = -1;
	for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
		tmp = (dir == "/" ? "" : dir) + "/." + name + ".tmp." + std::to_string(getpid()) + "." +
		      std::to_string(s_sequence.fetch_add(1, std::memory_order_relaxed));
		fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (fd < 0 && errno != EEXIST)
			return fail(why, "create", tmp, errno);
	}
	if (fd < 0)
		return fail(why, "create", tmp, EEXIST);

	size_t done = 0;
	while (done < content.size()) {
		ssize_t n = write(fd, content.data() + done, content.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			int error = n < 0 ? errno : ENOSPC;
			close(fd);
			unlink(tmp.c_str());
			return fail(why, "write", path, error);
		}
		done += static_cast<size_t>(n);
	}
	if (fsync(fd) != 0) {
		int error = errno;
		close(fd);
		unlink(tmp.c_str());
		return fail(why, "sync", path, error);
	}
	if (close(fd) != 0) {
		int error = errno;
		unlink(tmp.c_str());
		return fail(why, "close", path, error);
	}
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		int error = errno;
		unlink(tmp.c_str());
		return fail(why, "replace", path, error);
	}
	// The rename itself reaches the card with the directory. A file system that cannot sync
	// a directory has already made the rename as durable as it can.
	int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
	return 0;
}
