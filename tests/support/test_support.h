// Shared test fixtures: a temporary data directory (VEHICLED_HOME), fake system tools first on
// PATH, the sleep seam recorder, file helpers and a runner for the built vehicled binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

std::string make_temp_dir(const std::string& prefix = "vehicled-test");
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
bool file_exists(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

// Polls (every 10 ms) until pred holds or timeout passes; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Sets or unsets an environment variable and restores the old value when destroyed.
class ScopedEnv {
public:
	ScopedEnv(const char* name, const std::string& value);
	~ScopedEnv();
	ScopedEnv(const ScopedEnv&) = delete;
	ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
	std::string name_;
	bool had_;
	std::string old_;
};

// A temporary data directory as VEHICLED_HOME, settings re-read; removed at the end.
class TempHome {
public:
	TempHome();
	~TempHome();
	const std::string& dir() const { return dir_; }
	std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
	void write(const std::string& relative, const std::string& content, int mode = 0644) const;
	std::string read(const std::string& relative) const;
	// Opens the controller's log in this home (mylog_init); closed again at the end.
	void open_log();
	// log/log.log once the records made so far are written.
	std::string log() const;

private:
	std::string dir_;
	std::optional<ScopedEnv> env_;
	std::optional<ScopedEnv> buffer_env_;
	bool log_open_ = false;
};

// Fake tools (tests/support/fake_tool) first on PATH. Each records its argv and answers by
// the rules the test gives it.
class FakeTools {
public:
	explicit FakeTools(const std::vector<std::string>& tools = default_tools());
	~FakeTools();
	static std::vector<std::string> default_tools();
	const std::string& dir() const { return dir_; }
	const std::string& bin() const { return bin_; }
	// Answer of tool when its joined arguments contain pattern ("*": any). Rules are tried
	// in the order they were added. output may hold newlines. "@exec" and "@shell" run
	// the command (sudo, su).
	void rule(const std::string& tool, const std::string& pattern, int status,
		  const std::string& output = "", int delay_ms = 0);
	// As rule(), with output written on standard error, as nmcli writes its errors.
	void rule_stderr(const std::string& tool, const std::string& pattern, int status,
			 const std::string& output, int delay_ms = 0);
	// The tool ends by signal sig after delay_ms, as a process stopped by kill.
	void rule_signal(const std::string& tool, const std::string& pattern, int sig, int delay_ms = 0);
	// The tool writes output on standard output and then never ends, until it is killed.
	void rule_hang(const std::string& tool, const std::string& pattern, const std::string& output = "");
	// As rule_signal, and the shell that ran the tool ends by the same signal: the caller's
	// wait status shows a signal, as when the shell runs a lone command in its own place.
	void rule_signal_shell(const std::string& tool, const std::string& pattern, int sig, int delay_ms = 0);
	// The tool copies the file at path, as it is when the tool runs, to its snapshot(), and
	// exits with status 0 (a reboot that shows what the log held at that moment).
	void rule_snapshot(const std::string& tool, const std::string& pattern, const std::string& path);
	std::string snapshot(const std::string& tool) const;
	void clear_rules(const std::string& tool);
	// Every invocation of tool so far, as argv vectors (argv[0] is the tool's name).
	std::vector<std::vector<std::string>> calls(const std::string& tool) const;
	// When each invocation of tool started, in CLOCK_MONOTONIC nanoseconds (simboard::now_ns).
	std::vector<int64_t> call_starts(const std::string& tool) const;
	void clear_calls(const std::string& tool);

private:
	std::string dir_;
	std::string bin_;
	ScopedEnv path_;
	ScopedEnv tools_dir_;
};

// Replaces the sleeper of delay_ms/delay_s/delay_us while alive. Records each request in
// nanoseconds and returns at once; an optional hook runs inside each sleep (for example to
// advance a simulated clock or to stop a loop after n sleeps).
class SleepRecorder {
public:
	SleepRecorder();
	~SleepRecorder();
	std::vector<int64_t> requests() const;
	void clear();
	void set_hook(std::function<void(int64_t ns)> hook);
	// Total of the requested sleeps, the "time" of the seam.
	int64_t total_ns() const;
};

// The sleep seam with every sleep of one length held until released (a slow request parked in
// its settle wait while the test looks); other sleeps return at once. Counts the sleeps held so
// far. Released at the latest when destroyed, which also waits until no thread is held.
class SleepHold {
public:
	explicit SleepHold(int64_t ns);
	~SleepHold();
	SleepHold(const SleepHold&) = delete;
	SleepHold& operator=(const SleepHold&) = delete;
	// True once n sleeps have been held, within timeout.
	bool wait_held(int n, std::chrono::milliseconds timeout);
	void release();

private:
	struct State;
	std::shared_ptr<State> state_;
	SleepRecorder sleeps_;
};

// This process's environment with env's entries set on top, as posix_spawn takes it.
class SpawnEnvironment {
public:
	explicit SpawnEnvironment(const std::map<std::string, std::string>& env);
	SpawnEnvironment(const SpawnEnvironment&) = delete;
	SpawnEnvironment& operator=(const SpawnEnvironment&) = delete;
	char* const* get() const { return pointers_.data(); }

private:
	std::vector<std::string> texts_;
	std::vector<char*> pointers_;
};

// The built vehicled binary (or another built program, such as VEHICLED_NEUTRAL_BINARY) run as
// a child process, killed (by its pid) when destroyed. Its standard output and error go to
// "vehicled.stdout" and "vehicled.stderr" in workdir.
class VehicledProcess {
public:
	VehicledProcess(const std::map<std::string, std::string>& env, const std::string& workdir,
			const char* binary = nullptr);
	~VehicledProcess();
	pid_t pid() const { return pid_; }
	// Waits for the process to end; its exit code (0 to 255), or -1 on timeout.
	int wait_exit(std::chrono::milliseconds timeout);
	bool running();
	void kill_now();
	std::string out() const;
	std::string err() const;

private:
	pid_t pid_ = -1;
	std::string dir_;
	bool reaped_ = false;
	int status_ = 0;
};

} // namespace testsupport
