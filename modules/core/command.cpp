// External commands through /bin/sh, started with posix_spawn so that a multi-threaded
// process never forks its whole address space.
#include "core/command.h"

#include "core/delay.h"
#include "core/progress.h"
#include "core/settings.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The calling thread's bound on the commands it waits for (command_bound_thread).
thread_local int t_bound_s = 0;
thread_local command_overrun_fn t_overrun = nullptr;
constexpr std::size_t TOOL_NAME_MAX = 32;

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When the running command must have ended, or -1 without a bound.
int64_t deadline_ms()
{
	return t_bound_s > 0 ? now_ms() + static_cast<int64_t>(t_bound_s) * 1000 : -1;
}

int remaining_ms(int64_t deadline)
{
	if (deadline < 0)
		return -1;
	int64_t left = deadline - now_ms();
	return left > 0 ? static_cast<int>(left < 1000000 ? left : 1000000) : 0;
}

// The tool a command line runs: its first word, for the overrun line.
std::string tool_name(const std::string& cmdline)
{
	std::size_t start = cmdline.find_first_not_of(' ');
	if (start == std::string::npos)
		return "sh";
	std::size_t end = cmdline.find(' ', start);
	std::string name = cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start);
	if (name.size() > TOOL_NAME_MAX)
		name.resize(TOOL_NAME_MAX);
	return name;
}

// Waits until the child has ended or ms have passed (-1: no limit); true when it has ended
// (it is not reaped yet). Sleeps on a pidfd, so no polling loop runs.
bool child_ended_within(pid_t pid, int ms)
{
	if (ms < 0)
		return true;
	int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (pidfd < 0)
		return true; // a kernel without pidfds: wait unbounded, as before
	struct pollfd p = {pidfd, POLLIN, 0};
	int n;
	do
		n = poll(&p, 1, ms);
	while (n < 0 && errno == EINTR);
	close(pidfd);
	return n != 0;
}

// Ends an overrunning command and all it started (its own process group).
void end_overrun(pid_t pid, const std::string& cmdline)
{
	kill(-pid, SIGTERM);
	if (!child_ended_within(pid, COMMAND_KILL_GRACE_MS))
		kill(-pid, SIGKILL);
	kill(-pid, SIGKILL); // what the shell left behind in the group
	if (t_overrun)
		t_overrun(tool_name(cmdline).c_str(), t_bound_s);
}

// True when the "NAME=value" entry names one of the secret settings.
bool is_secret(const char* entry)
{
	for (int i = 0; i < SECRET_SETTINGS_COUNT; i++) {
		size_t n = std::strlen(SECRET_SETTINGS[i]);
		if (std::strncmp(entry, SECRET_SETTINGS[i], n) == 0 && entry[n] == '=')
			return true;
	}
	return false;
}

// The controller's environment without its secrets: the broker password and the Wi-Fi pass
// phrase are nothing nmcli, ping or the browser need, and a child's environment is readable
// by anyone who can read its /proc entry. Pointers into environ, which the controller does
// not change while it runs.
std::vector<char*> child_environment()
{
	std::vector<char*> env;
	for (char** e = environ; e && *e; e++) {
		if (!is_secret(*e))
			env.push_back(*e);
	}
	env.push_back(nullptr);
	return env;
}

pid_t spawn_shell(const std::string& cmdline, int stdout_fd)
{
	delay_before_pause();
	posix_spawn_file_actions_t actions;
	if (posix_spawn_file_actions_init(&actions) != 0)
		return -1;
	if (stdout_fd >= 0) {
		posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
		posix_spawn_file_actions_addclose(&actions, stdout_fd);
	}
	// A bounded command runs in a process group of its own, so that ending it also ends
	// what it started.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	if (t_bound_s > 0) {
		posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
		posix_spawnattr_setpgroup(&attr, 0);
	}
	const char* argv[] = {"sh", "-c", cmdline.c_str(), nullptr};
	pid_t pid = -1;
	std::vector<char*> env = child_environment();
	int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), env.data());
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0) {
		errno = rc; // posix_spawn returns its error instead of setting errno
		return -1;
	}
	return pid;
}

int wait_child(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return status;
}

} // namespace

std::string shell_quote(std::string_view value)
{
	std::string quoted;
	quoted.reserve(value.size() + 2);
	quoted.push_back('\'');
	for (char c : value) {
		if (c == '\'')
			quoted.append("'\\''");
		else
			quoted.push_back(c);
	}
	quoted.push_back('\'');
	return quoted;
}

void command_bound_thread(int seconds, command_overrun_fn report)
{
	t_bound_s = seconds > 0 ? seconds : 0;
	t_overrun = report;
}

namespace {

int run_system(const std::string& cmdline)
{
	int64_t deadline = deadline_ms();
	pid_t pid = spawn_shell(cmdline, -1);
	if (pid < 0)
		return -1;
	if (!child_ended_within(pid, remaining_ms(deadline))) {
		end_overrun(pid, cmdline);
		wait_child(pid);
		return -1;
	}
	return wait_child(pid);
}

int run_capture(const std::string& cmdline, std::string& output, std::size_t max_output)
{
	output.clear();
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	pid_t pid = spawn_shell(cmdline, fds[1]);
	close(fds[1]);
	if (pid < 0) {
		close(fds[0]);
		return -1;
	}
	int64_t deadline = deadline_ms();
	bool overrun = false;
	char chunk[4096];
	for (;;) {
		if (deadline >= 0) {
			// Bounded: read only what has come, until the deadline.
			struct pollfd p = {fds[0], POLLIN, 0};
			int ready = poll(&p, 1, remaining_ms(deadline));
			if (ready < 0 && errno == EINTR)
				continue;
			if (ready == 0) {
				overrun = true;
				break;
			}
		}
		ssize_t n = read(fds[0], chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		std::size_t room = max_output > output.size() ? max_output - output.size() : 0;
		output.append(chunk, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
	}
	close(fds[0]);
	if (overrun || !child_ended_within(pid, remaining_ms(deadline))) {
		end_overrun(pid, cmdline);
		wait_child(pid);
		output.clear();
		return -1;
	}
	return wait_child(pid);
}

} // namespace

// A watched thread (progress.h) is in a step of its own while a tool runs: its allowance covers
// the bound and the grace before the kill.
int command_system(const std::string& cmdline)
{
	bool was_busy = progress_step_begin(PROGRESS_TOOL, 0);
	int status = run_system(cmdline);
	progress_step_end(was_busy);
	return status;
}

int command_capture(const std::string& cmdline, std::string& output, std::size_t max_output)
{
	bool was_busy = progress_step_begin(PROGRESS_TOOL, 0);
	int status = run_capture(cmdline, output, max_output);
	progress_step_end(was_busy);
	return status;
}

pid_t command_start(const std::string& cmdline)
{
	return spawn_shell(cmdline, -1);
}

int command_exit_code(int wait_status)
{
	if (wait_status == -1)
		return -1;
	if (WIFEXITED(wait_status))
		return WEXITSTATUS(wait_status);
	if (WIFSIGNALED(wait_status))
		return 128 + WTERMSIG(wait_status);
	return -1;
}
