// Whole-file writes: temporary file in the same directory, write, fsync, close, rename over
// the target, fsync of the directory; and the clean-up of the temporary files a kill left.
#include "core/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char TMP_MARK[] = ".tmp."; // "<dir>/.<name>.tmp.<pid>.<n>"

std::atomic<unsigned> s_sequence{0}; // tells apart the temporary files of one process

std::string directory_of(const std::string& path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fails with the step, the path and the system's text; errno is kept for the caller.
int fail(std::string* why, const char* step, const std::string& path, int error)
{
	if (why)
		*why = std::string("cannot ") + step + " " + path + ": " + std::strerror(error);
	errno = error;
	return -1;
}

// Creates a new temporary file beside path: its descriptor, or -1 with why set.
int create_temporary(const std::string& path, mode_t mode, std::string& tmp, std::string* why)
{
	// Hidden, and never a name the controller reads.
	const std::string dir = directory_of(path);
	const std::string name = name_of(path);
	for (int attempt = 0; attempt < 100; attempt++) {
		tmp = (dir == "/" ? "" : dir) + "/." + name + TMP_MARK + std::to_string(getpid()) + "." +
		      std::to_string(s_sequence.fetch_add(1, std::memory_order_relaxed));
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST)
			return fail(why, "create", tmp, errno);
	}
	return fail(why, "create", tmp, EEXIST);
}

void sync_directory(const std::string& dir)
{
	// The rename itself reaches the card with the directory. A file system that cannot sync
	// a directory has already made the rename as durable as it can.
	int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
}

bool all_digits(std::string_view text)
{
	if (text.empty())
		return false;
	for (char c : text)
		if (c < '0' || c > '9')
			return false;
	return true;
}

// True when entry has the form of a temporary file name of name (or of "<name>.<suffix>" with
// any_suffix), whichever process made it.
bool orphan_of(std::string_view entry, const std::string& name, bool any_suffix)
{
	if (entry.size() < 2 || entry[0] != '.')
		return false;
	entry.remove_prefix(1);
	if (entry.compare(0, name.size(), name) != 0)
		return false;
	entry.remove_prefix(name.size());
	// What is left: ".tmp.<pid>.<n>", or with any_suffix ".<suffix>.tmp.<pid>.<n>".
	size_t mark = entry.rfind(TMP_MARK);
	if (mark == std::string_view::npos || (mark != 0 && (!any_suffix || entry[0] != '.')))
		return false;
	std::string_view tail = entry.substr(mark + std::strlen(TMP_MARK));
	size_t dot = tail.find('.');
	if (dot == std::string_view::npos)
		return false;
	std::string_view pid = tail.substr(0, dot), seq = tail.substr(dot + 1);
	return all_digits(pid) && all_digits(seq);
}

// The files this process holds open (device and inode of every descriptor in /proc/self/fd):
// the temporary files of writes still running. The pid in a temporary file's name tells
// nothing: where pids repeat (a container, a fixed boot order) a killed process's orphan
// carries this process's pid.
std::vector<std::pair<dev_t, ino_t>> open_files()
{
	std::vector<std::pair<dev_t, ino_t>> files;
	DIR* d = opendir("/proc/self/fd");
	if (!d)
		return files;
	const int own = dirfd(d);
	while (struct dirent* e = readdir(d)) {
		if (!all_digits(e->d_name) || std::atoi(e->d_name) == own)
			continue;
		struct stat st;
		if (fstat(std::atoi(e->d_name), &st) == 0 && S_ISREG(st.st_mode))
			files.emplace_back(st.st_dev, st.st_ino);
	}
	closedir(d);
	return files;
}

} // namespace

int atomic_file_prepare(const std::string& path, std::string_view content, mode_t mode, std::string* tmp_out,
			std::string* why)
{
	std::string tmp;
	int fd = create_temporary(path, mode, tmp, why);
	if (fd < 0)
		return -1;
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
	if (tmp_out)
		*tmp_out = tmp;
	return 0;
}

int atomic_file_commit(const std::string& tmp, const std::string& path, std::string* why)
{
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		int error = errno;
		unlink(tmp.c_str());
		return fail(why, "replace", path, error);
	}
	sync_directory(directory_of(path));
	return 0;
}

void atomic_file_discard(const std::string& tmp)
{
	if (!tmp.empty())
		unlink(tmp.c_str());
}

int atomic_file_write(const std::string& path, std::string_view content, mode_t mode, std::string* why)
{
	std::string tmp;
	if (atomic_file_prepare(path, content, mode, &tmp, why) != 0)
		return -1;
	return atomic_file_commit(tmp, path, why);
}

int atomic_file_probe(const std::string& path, mode_t mode, std::string* why)
{
	std::string tmp;
	int fd = create_temporary(path, mode, tmp, why);
	if (fd < 0)
		return -1;
	close(fd);
	unlink(tmp.c_str());
	return 0;
}

int atomic_file_remove_orphans(const std::string& path, bool any_suffix)
{
	const std::string dir = directory_of(path);
	const std::string name = name_of(path);
	DIR* d = opendir(dir.c_str());
	if (!d)
		return 0;
	const std::vector<std::pair<dev_t, ino_t>> held = open_files();
	int removed = 0;
	while (struct dirent* e = readdir(d)) {
		if (!orphan_of(e->d_name, name, any_suffix))
			continue;
		// Only files: a directory of that name is nobody's temporary file.
		struct stat st;
		if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
			continue;
		if (std::find(held.begin(), held.end(), std::make_pair(st.st_dev, st.st_ino)) != held.end())
			continue;
		if (unlinkat(dirfd(d), e->d_name, 0) == 0)
			removed++;
	}
	closedir(d);
	if (removed > 0)
		sync_directory(dir);
	return removed;
}
