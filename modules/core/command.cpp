// External commands through /bin/sh, started with posix_spawn so that a multi-threaded
// process never forks its whole address space.
#include "core/command.h"

#include "core/delay.h"
#include "core/settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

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
	const char* argv[] = {"sh", "-c", cmdline.c_str(), nullptr};
	pid_t pid = -1;
	std::vector<char*> env = child_environment();
	int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), env.data());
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

int command_system(const std::string& cmdline)
{
	pid_t pid = spawn_shell(cmdline, -1);
	if (pid < 0)
		return -1;
	return wait_child(pid);
}

int command_capture(const std::string& cmdline, std::string& output, std::size_t max_output)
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
	char chunk[4096];
	for (;;) {
		ssize_t n = read(fds[0], chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		std::size_t room = max_output > output.size() ? max_output - output.size() : 0;
		output.append(chunk, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
	}
	close(fds[0]);
	return wait_child(pid);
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
