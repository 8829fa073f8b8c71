// A program of ours (vehiclectl) run by a test as a child process with its arguments and extra
// environment: to the end with its exit code and output, or in the background until the test
// signals it (by its pid). A cross build runs it through the emulator, as the controller; a
// program of this machine (tmux) is run with emulate false.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ToolResult {
	int code = -1;        // exit code; -1 when it had to be killed at the timeout
	std::string out;
	std::string err;
};

class ToolProcess {
public:
	ToolProcess(const std::string& binary, const std::vector<std::string>& args,
		    const std::map<std::string, std::string>& env, const std::string& workdir, bool emulate = true);
	~ToolProcess();
	ToolProcess(const ToolProcess&) = delete;
	ToolProcess& operator=(const ToolProcess&) = delete;
	pid_t pid() const { return pid_; }
	void signal(int sig);
	// Waits for the end; the exit code, or -1 when it did not end within timeout (then killed).
	int wait_exit(std::chrono::milliseconds timeout);
	std::string out() const;
	std::string err() const;

private:
	pid_t pid_ = -1;
	std::string out_path_, err_path_;
	bool reaped_ = false;
	int code_ = -1;
};

// Runs binary to its end (killed after timeout) and returns what it said.
ToolResult run_tool(const std::string& binary, const std::vector<std::string>& args,
		    const std::map<std::string, std::string>& env, const std::string& workdir,
		    std::chrono::milliseconds timeout = std::chrono::seconds(30), bool emulate = true);

} // namespace testsupport
