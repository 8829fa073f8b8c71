// The test fixture around the stall_fs program: spawn, wait for the mount, signal, unmount.
#include "stall_fs.h"

#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef STALL_FS_BINARY
#define STALL_FS_BINARY ""
#endif

// Runs the stalling file system as a child process, steers it with signals and reads its state
// back from its log. pid_ says whether there is a child: at -1, block, release and unmount return
// at once. A stall or release counts as done when a new word for it appears in the log, so callers
// go on once the child has switched or five seconds have passed.
extern char** environ;

namespace testsupport {

namespace {

bool mounted_at(const std::string& mountpoint)
{
	for (const std::string& line : read_lines("/proc/self/mountinfo")) {
		// The spaces keep /tmp/a from matching /tmp/ab. The path must be spelled as the kernel
		// lists it, absolute and without a trailing slash.
		if (line.find(" " + mountpoint + " ") != std::string::npos && line.find(" - fuse") != std::string::npos)
			return true;
	}
	return false;
}

size_t count_of(const std::string& text, const std::string& word)
{
	size_t n = 0;
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
		n++;
	return n;
}

} // namespace

StallFs::~StallFs()
{
	unmount();
}

bool StallFs::mount(const std::string& backing, const std::string& mountpoint, std::string* why)
{
	if (geteuid() != 0) {
		*why = "FUSE mounts need root";
		return false;
	}
	if (access("/dev/fuse", R_OK | W_OK) != 0) {
		*why = std::string("no usable /dev/fuse: ") + strerror(errno);
		return false;
	}
	if (!*STALL_FS_BINARY || access(STALL_FS_BINARY, X_OK) != 0) {
		*why = "stall_fs was not built (libfuse3-dev missing; scripts/deps installs it)";
		return false;
	}
	mountpoint_ = mountpoint;
	// Beside the mount point, not under it, so reading the log never goes through the file system
	// being stalled.
	log_path_ = mountpoint + ".stall_fs.log";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
	std::string program = STALL_FS_BINARY;
	char* argv[] = {program.data(), const_cast<char*>(backing.c_str()), const_cast<char*>(mountpoint.c_str()), nullptr};
	int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	// posix_spawn returns the error number itself, hence strerror(rc) and not errno.
	if (rc != 0) {
		pid_ = -1;
		*why = std::string("cannot start stall_fs: ") + strerror(rc);
		return false;
	}
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < end) {
		// The child blocks SIGUSR1 and SIGUSR2 before it mounts, so once the mount shows, block
		// and release cannot kill it.
		if (mounted_at(mountpoint))
			return true;
		int status;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			*why = "stall_fs could not mount: " + log();
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	*why = "stall_fs did not mount within 10 s: " + log();
	unmount();
	return false;
}

void StallFs::block()
{
	if (pid_ <= 0)
		return;
	// The log keeps earlier stalls: with two "blocked" lines in it, only a third confirms this
	// one.
	size_t before = count_of(log(), "blocked");
	kill(pid_, SIGUSR1);
	wait_until([&] { return count_of(log(), "blocked") > before; }, std::chrono::seconds(5));
}

void StallFs::release()
{
	if (pid_ <= 0)
		return;
	size_t before = count_of(log(), "released");
	kill(pid_, SIGUSR2);
	wait_until([&] { return count_of(log(), "released") > before; }, std::chrono::seconds(5));
}

void StallFs::unmount()
{
	if (pid_ <= 0)
		return;
	// A write still held would keep a thread of the child waiting, so stalls end before the
	// unmount.
	release();
	// MNT_DETACH takes the mount away even while files on it are open.
	umount2(mountpoint_.c_str(), MNT_DETACH);
	kill(pid_, SIGTERM);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	int status;
	while (waitpid(pid_, &status, WNOHANG) != pid_) {
		if (std::chrono::steady_clock::now() > end) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	pid_ = -1;
}

std::string StallFs::log() const
{
	return log_path_.empty() ? std::string() : read_file(log_path_);
}

} // namespace testsupport
