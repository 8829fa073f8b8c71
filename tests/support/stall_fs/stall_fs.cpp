// A FUSE file system for tests that mirrors a backing directory and stalls its writes on
// demand, as a worn SD card does: SIGUSR1 makes every write wait (the writing thread stays in
// write(2)), SIGUSR2 lets them all go on. Everything else passes straight through. Run by the
// test fixture StallFs (tests/support/stall_fs.h) as: stall_fs BACKING MOUNTPOINT, in the
// foreground; it ends when the mount point is unmounted or on SIGTERM. Prints "blocked" and
// "released" on standard error at each change, and the number of writes held at release.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

std::string s_backing;
std::mutex s_lock;
std::condition_variable s_released;
bool s_blocked = false;
long s_held = 0; // writes that waited during the current stall

std::string real(const char* path)
{
	return s_backing + path;
}

int fail()
{
	return -errno;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
	int rc = fi ? fstat(static_cast<int>(fi->fh), st) : lstat(real(path).c_str(), st);
	return rc == 0 ? 0 : fail();
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
	       enum fuse_readdir_flags)
{
	DIR* d = opendir(real(path).c_str());
	if (!d)
		return fail();
	while (struct dirent* e = readdir(d)) {
		struct stat st {};
		st.st_ino = e->d_ino;
		st.st_mode = static_cast<mode_t>(e->d_type) << 12;
		if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)))
			break;
	}
	closedir(d);
	return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi)
{
	int fd = open(real(path).c_str(), fi->flags);
	if (fd < 0)
		return fail();
	fi->fh = static_cast<uint64_t>(fd);
	return 0;
}

int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
	int fd = open(real(path).c_str(), fi->flags | O_CREAT, mode);
	if (fd < 0)
		return fail();
	fi->fh = static_cast<uint64_t>(fd);
	return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
	ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
	return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
	{
		std::unique_lock<std::mutex> g(s_lock);
		if (s_blocked) {
			s_held++;
			s_released.wait(g, [] { return !s_blocked; });
		}
	}
	ssize_t n = (fi->flags & O_APPEND) ? write(static_cast<int>(fi->fh), buf, size)
					   : pwrite(static_cast<int>(fi->fh), buf, size, off);
	return n < 0 ? fail() : static_cast<int>(n);
}

int fs_release(const char*, struct fuse_file_info* fi)
{
	close(static_cast<int>(fi->fh));
	return 0;
}

int fs_fsync(const char*, int, struct fuse_file_info* fi)
{
	return fsync(static_cast<int>(fi->fh)) == 0 ? 0 : fail();
}

int fs_mkdir(const char* path, mode_t mode)
{
	return mkdir(real(path).c_str(), mode) == 0 ? 0 : fail();
}

int fs_rmdir(const char* path)
{
	return rmdir(real(path).c_str()) == 0 ? 0 : fail();
}

int fs_unlink(const char* path)
{
	return unlink(real(path).c_str()) == 0 ? 0 : fail();
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	return rename(real(from).c_str(), real(to).c_str()) == 0 ? 0 : fail();
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
	int rc = fi ? ftruncate(static_cast<int>(fi->fh), size) : truncate(real(path).c_str(), size);
	return rc == 0 ? 0 : fail();
}

int fs_chmod(const char* path, mode_t mode, struct fuse_file_info*)
{
	return chmod(real(path).c_str(), mode) == 0 ? 0 : fail();
}

int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*)
{
	return utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fs_statfs(const char* path, struct statvfs* st)
{
	return statvfs(real(path).c_str(), st) == 0 ? 0 : fail();
}

void* fs_init(struct fuse_conn_info*, struct fuse_config* cfg)
{
	// Every write reaches fs_write as it is made: no caching in the kernel that would hide a
	// stall from the writer.
	cfg->direct_io = 1;
	cfg->attr_timeout = 0;
	cfg->entry_timeout = 0;
	cfg->negative_timeout = 0;
	return nullptr;
}

// Takes SIGUSR1 and SIGUSR2 on a thread of its own (they are blocked everywhere else).
void signal_thread(sigset_t set)
{
	for (;;) {
		int sig = 0;
		if (sigwait(&set, &sig) != 0)
			continue;
		std::lock_guard<std::mutex> g(s_lock);
		if (sig == SIGUSR1) {
			s_blocked = true;
			s_held = 0;
			fprintf(stderr, "blocked\n");
		} else {
			s_blocked = false;
			fprintf(stderr, "released %ld\n", s_held);
			s_released.notify_all();
		}
	}
}

} // namespace

int main(int argc, char** argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: stall_fs BACKING MOUNTPOINT\n");
		return 2;
	}
	s_backing = argv[1];
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread(signal_thread, set).detach();

	static const struct fuse_operations ops = [] {
		struct fuse_operations o {};
		o.getattr = fs_getattr;
		o.readdir = fs_readdir;
		o.open = fs_open;
		o.create = fs_create;
		o.read = fs_read;
		o.write = fs_write;
		o.release = fs_release;
		o.fsync = fs_fsync;
		o.mkdir = fs_mkdir;
		o.rmdir = fs_rmdir;
		o.unlink = fs_unlink;
		o.rename = fs_rename;
		o.truncate = fs_truncate;
		o.chmod = fs_chmod;
		o.utimens = fs_utimens;
		o.statfs = fs_statfs;
		o.init = fs_init;
		return o;
	}();
	char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
			const_cast<char*>("default_permissions,fsname=stall_fs"), argv[2], nullptr};
	return fuse_main(5, args, &ops, nullptr);
}
