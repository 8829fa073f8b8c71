// Child processes of the tests' own programs.
#include "tool_process.h"

#include "test_support.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Starts a program with its output going to two files, then waits for it, signals it or kills it,
// and reads the files back. run_tool() does all of this in one call, while a ToolProcess held by a
// test lets the program run in the background. The pid may be signalled only until the child is
// reaped, which reaped_ records for the other methods.
ToolProcess::ToolProcess(const std::string& binary, const std::vector<std::string>& args,
			 const std::map<std::string, std::string>& env, const std::string& workdir, bool emulate)
{
	static std::atomic<int> serial{0};
	// The test's pid and a counter give each run its own files, such as tool.4711.0.out, even when
	// several share a workdir.
	std::string stem = workdir + "/tool." + std::to_string(getpid()) + "." + std::to_string(serial++);
	out_path_ = stem + ".out";
	err_path_ = stem + ".err";

	SpawnEnvironment envp(env);

	std::vector<std::string> words;
#ifdef VEHICLED_EMULATOR
	std::stringstream emulator(VEHICLED_EMULATOR);
	for (std::string word; emulate && std::getline(emulator, word, ';');)
		if (!word.empty())
			words.push_back(word);
#else
	(void)emulate;
#endif
	words.push_back(binary);
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char*> argv;
	// words must not grow after this, or the pointers would dangle.
	for (auto& w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.get()) != 0)
		pid_ = -1;
	posix_spawn_file_actions_destroy(&actions);
}

ToolProcess::~ToolProcess()
{
	// A child not yet reaped is killed and waited for, so none outlives its test as a process or a
	// zombie.
	if (pid_ > 0 && !reaped_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

void ToolProcess::signal(int sig)
{
	if (pid_ > 0 && !reaped_)
		kill(pid_, sig);
}

int ToolProcess::wait_exit(std::chrono::milliseconds timeout)
{
	if (pid_ <= 0)
		return -1;
	// A repeated call returns the stored result, since a reaped child cannot be waited for again.
	if (reaped_)
		return code_;
	int status = 0;
	// wait_until() stops at the first true, so waitpid is not called again after it has reaped the
	// child.
	bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
	if (!ended) {
		kill(pid_, SIGKILL);
		waitpid(pid_, &status, 0);
		reaped_ = true;
		code_ = -1;
		return -1;
	}
	reaped_ = true;
	// An exit status is kept as it is; an end by SIGTERM, number 15, becomes 143.
	code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return code_;
}

std::string ToolProcess::out() const
{
	return read_file(out_path_);
}

std::string ToolProcess::err() const
{
	return read_file(err_path_);
}

ToolResult run_tool(const std::string& binary, const std::vector<std::string>& args,
		    const std::map<std::string, std::string>& env, const std::string& workdir,
		    std::chrono::milliseconds timeout, bool emulate)
{
	ToolProcess p(binary, args, env, workdir, emulate);
	ToolResult r;
	// Waiting comes first, so the output is read after the program has ended.
	r.code = p.wait_exit(timeout);
	r.out = p.out();
	r.err = p.err();
	return r;
}

} // namespace testsupport
