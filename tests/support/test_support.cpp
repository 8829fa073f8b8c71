// Shared test fixtures.
#include "test_support.h"

#include "core/delay.h"
#include "core/json_arena.h"
#include "core/settings.h"
#include "logger/mylog.h"
#include "messaging/mqtt_client.h"

#include <cerrno>
#include <condition_variable>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Gives the suites throwaway directories, scripted command-line tools, recorded sleeps and a
// controller process to observe. The fixtures change process-wide state (environment variables,
// settings, the sleeper) and put it back on destruction, so overlapping ones must end in reverse
// order. FakeTools talks to its tools through files in one directory: rules go out, calls come
// back. SpawnEnvironment starts from the current environment, so a VehicledProcess created while a
// FakeTools lives inherits its PATH. SleepHold works through the hook of a SleepRecorder, whose
// record and hook are shared by the whole process.
extern char** environ;

namespace {

// The controller's main() puts the MQTT client behind the report port before anything can
// report; the suites get the same wiring before their first case. A suite that records
// reports instead installs its recorder and puts this one back afterwards.
const bool s_report_port_wired = [] {
	mqtt_report_port_install();
	json_arena_install();
	return true;
}();

} // namespace

namespace testsupport {

std::string make_temp_dir(const std::string& prefix)
{
	std::string templ = "/tmp/" + prefix + "-XXXXXX";
	// mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp failed");
	return std::string(buf.data());
}

void remove_tree(const std::string& path)
{
	if (path.empty() || path == "/")
		return;
	// FTW_DEPTH visits a directory after its contents, since remove only takes empty ones.
	// FTW_PHYS removes symbolic links themselves instead of following them, which keeps the binary
	// behind the FakeTools links out of reach. The first failed remove ends the walk.
	nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
	     16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as an empty string, so callers can poll for output that does
// not exist yet.
std::string read_file(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const std::string& path, const std::string& content, int mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		throw std::runtime_error("cannot write " + path);
	size_t done = 0;
	// write may take only part of the data, so each round continues at done.
	while (done < content.size()) {
		ssize_t n = write(fd, content.data() + done, content.size() - done);
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	close(fd);
	// open applies mode only to a new file, and then less the umask; chmod sets it exactly in both
	// cases.
	chmod(path.c_str(), static_cast<mode_t>(mode));
}

// stat follows symbolic links, so a dangling link counts as missing.
bool file_exists(const std::string& path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> read_lines(const std::string& path)
{
	std::vector<std::string> lines;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

// Checks once more after the deadline, so pred runs at least once even with a zero timeout. The
// time pred itself takes is not cut short.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
	auto end = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < end) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return pred();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name)
{
	const char* old = std::getenv(name);
	// Remembers unset apart from empty, so the destructor can remove a variable that was not there
	// before.
	had_ = old != nullptr;
	if (had_)
		old_ = old;
	setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
	if (had_)
		setenv(name_.c_str(), old_.c_str(), 1);
	else
		unsetenv(name_.c_str());
}

TempHome::TempHome() : dir_(make_temp_dir("vehicled-home"))
{
	env_.emplace("VEHICLED_HOME", dir_);
	buffer_env_.emplace("VEHICLED_LOG_BUFFER_DIR", dir_);
	// Must come after both variables are set, so that the settings are read with this home in
	// place.
	settings_reload();
}

TempHome::~TempHome()
{
	// The log is closed while its directory still exists, and the settings are reloaded only after
	// both variables have their old values back.
	if (log_open_)
		my_log_close();
	remove_tree(dir_);
	env_.reset();
	buffer_env_.reset();
	settings_reload();
}

void TempHome::write(const std::string& relative, const std::string& content, int mode) const
{
	write_file(path(relative), content, mode);
}

std::string TempHome::log() const
{
	my_log_drain(); // what the writer thread has not written yet
	return read("log/log.log");
}

std::string TempHome::read(const std::string& relative) const
{
	return read_file(path(relative));
}

void TempHome::open_log()
{
	if (mylog_init() != 0)
		throw std::runtime_error("mylog_init failed in " + dir_);
	// Reached only on success, so the destructor does not close a log that failed to open.
	log_open_ = true;
}

std::vector<std::string> FakeTools::default_tools()
{
	return {"sudo", "nmcli", "iwgetid", "ping", "pactl", "ffplay", "su", "chromium-browser", "xdotool", "reboot"};
}

// The initializers of bin_, path_ and tools_dir_ read dir_, so dir_ has to be declared before
// them. The old PATH stays behind the new directory: a tool not listed here still resolves to the
// system's own.
FakeTools::FakeTools(const std::vector<std::string>& tools)
	: dir_(make_temp_dir("vehicled-tools")), bin_(dir_ + "/bin"),
	  path_("PATH", dir_ + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
	  tools_dir_("FAKE_TOOLS_DIR", dir_)
{
	mkdir(bin_.c_str(), 0755);
	for (const auto& tool : tools)
		if (symlink(FAKE_TOOL_BINARY, (bin_ + "/" + tool).c_str()) != 0)
			throw std::runtime_error("symlink failed for " + tool);
}

FakeTools::~FakeTools()
{
	remove_tree(dir_);
}

// Appends one line of four tab-separated fields. Pattern "scan", status 1, delay 0 and an output
// of a, newline, b become scan, 1, 0 and a\nb, with the newline written as backslash and n so the
// rule stays on one line. The pattern is written unescaped and must hold no tab or newline.
void FakeTools::rule(const std::string& tool, const std::string& pattern, int status,
		     const std::string& output, int delay_ms)
{
	std::string escaped;
	for (char c : output) {
		if (c == '\n')
			escaped += "\\n";
		else if (c == '\t')
			escaped += "\\t";
		else if (c == '\\')
			escaped += "\\\\";
		else
			escaped += c;
	}
	std::ofstream out(dir_ + "/" + tool + ".rules", std::ios::app);
	out << pattern << '\t' << status << '\t' << delay_ms << '\t' << escaped << '\n';
}

// This and the next variants put an @ word at the head of the output field, signal 9 becoming
// "@signal:9". A plain rule whose output starts with such a word would write the same line.
void FakeTools::rule_stderr(const std::string& tool, const std::string& pattern, int status,
			    const std::string& output, int delay_ms)
{
	rule(tool, pattern, status, "@stderr:" + output, delay_ms);
}

void FakeTools::rule_signal(const std::string& tool, const std::string& pattern, int sig, int delay_ms)
{
	rule(tool, pattern, 0, "@signal:" + std::to_string(sig), delay_ms);
}

void FakeTools::rule_hang(const std::string& tool, const std::string& pattern, const std::string& output)
{
	rule(tool, pattern, 0, "@hang:" + output);
}

void FakeTools::rule_signal_shell(const std::string& tool, const std::string& pattern, int sig, int delay_ms)
{
	rule(tool, pattern, 0, "@signal-shell:" + std::to_string(sig), delay_ms);
}

void FakeTools::rule_snapshot(const std::string& tool, const std::string& pattern, const std::string& path)
{
	rule(tool, pattern, 0, "@snapshot:" + path);
}

std::string FakeTools::snapshot(const std::string& tool) const
{
	// Comes from the tool's own file in dir_, not from the path given to rule_snapshot; empty if
	// there is none.
	return read_file(dir_ + "/" + tool + ".snapshot");
}

void FakeTools::clear_rules(const std::string& tool)
{
	unlink((dir_ + "/" + tool + ".rules").c_str());
}

// Each line is a JSON array of string arguments with a number at the end: ["-c","1",5000] yields
// -c and 1 here, and 5000 from call_starts. A line that does not parse still adds an empty entry,
// so indexes agree between the two methods.
std::vector<std::vector<std::string>> FakeTools::calls(const std::string& tool) const
{
	std::vector<std::vector<std::string>> result;
	for (const auto& line : read_lines(dir_ + "/" + tool + ".calls")) {
		cJSON* doc = cJSON_Parse(line.c_str());
		std::vector<std::string> argv;
		const cJSON* item = nullptr;
		cJSON_ArrayForEach(item, doc)
			if (cJSON_IsString(item))
				argv.emplace_back(item->valuestring);
		cJSON_Delete(doc);
		result.push_back(std::move(argv));
	}
	return result;
}

std::vector<int64_t> FakeTools::call_starts(const std::string& tool) const
{
	std::vector<int64_t> result;
	for (const auto& line : read_lines(dir_ + "/" + tool + ".calls")) {
		cJSON* doc = cJSON_Parse(line.c_str());
		const cJSON* last = cJSON_GetArrayItem(doc, cJSON_GetArraySize(doc) - 1);
		// valuedouble, because valueint is only an int. Without a number at the end, the entry is
		// -1.
		result.push_back(cJSON_IsNumber(last) ? static_cast<int64_t>(last->valuedouble) : -1);
		cJSON_Delete(doc);
	}
	return result;
}

void FakeTools::clear_calls(const std::string& tool)
{
	unlink((dir_ + "/" + tool + ".calls").c_str());
}

namespace {

std::mutex s_sleep_lock;
std::vector<int64_t> s_sleeps;
std::function<void(int64_t)> s_sleep_hook;

// Notes the request and returns without sleeping, unless the hook waits. 1 s and 500000000 ns are
// recorded as 1500000000.
void recording_sleeper(const struct timespec& request)
{
	int64_t ns = static_cast<int64_t>(request.tv_sec) * 1000000000LL + request.tv_nsec;
	std::function<void(int64_t)> hook;
	{
		std::lock_guard<std::mutex> guard(s_sleep_lock);
		s_sleeps.push_back(ns);
		// The hook is copied and called outside the lock: it may block for long, as SleepHold's
		// does, or ask the recorder for its requests, which takes the same lock.
		hook = s_sleep_hook;
	}
	if (hook)
		hook(ns);
}

} // namespace

struct SleepHold::State {
	std::mutex lock;
	std::condition_variable changed;
	// held counts matching sleeps since construction and does not go down; inside counts those in
	// the hook right now.
	int held = 0;
	int inside = 0;
	bool released = false;
};

SleepHold::SleepHold(int64_t ns) : state_(std::make_shared<State>())
{
	// The hook owns a share of the state instead of pointing at the SleepHold, because
	// recording_sleeper may still be running its copy of the hook.
	std::shared_ptr<State> state = state_;
	sleeps_.set_hook([state, ns](int64_t requested) {
		if (requested != ns)
			return;
		std::unique_lock<std::mutex> guard(state->lock);
		state->held++;
		state->inside++;
		state->changed.notify_all();
		// wait gives up the lock, so several threads can be held together. After release, matching
		// sleeps are still counted but pass straight through.
		state->changed.wait(guard, [&] { return state->released; });
		state->inside--;
		state->changed.notify_all();
	});
}

SleepHold::~SleepHold()
{
	release();
	std::unique_lock<std::mutex> guard(state_->lock);
	// Waits for the held threads to leave the hook before sleeps_ is destroyed.
	state_->changed.wait(guard, [&] { return state_->inside == 0; });
}

bool SleepHold::wait_held(int n, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(state_->lock);
	// Counts arrivals, not threads still waiting: after two sleeps were held and released,
	// wait_held(2) is true at once. False means the timeout passed.
	return state_->changed.wait_for(guard, timeout, [&] { return state_->held >= n; });
}

void SleepHold::release()
{
	std::lock_guard<std::mutex> guard(state_->lock);
	state_->released = true;
	state_->changed.notify_all();
}

SleepRecorder::SleepRecorder()
{
	clear();
	delay_set_sleeper(recording_sleeper);
}

SleepRecorder::~SleepRecorder()
{
	// The sleeper is taken out first, then the shared record and hook are emptied for the next
	// recorder.
	delay_set_sleeper(nullptr);
	std::lock_guard<std::mutex> guard(s_sleep_lock);
	s_sleep_hook = nullptr;
	s_sleeps.clear();
}

std::vector<int64_t> SleepRecorder::requests() const
{
	std::lock_guard<std::mutex> guard(s_sleep_lock);
	return s_sleeps;
}

void SleepRecorder::clear()
{
	std::lock_guard<std::mutex> guard(s_sleep_lock);
	// The hook stays; only the recorded requests go.
	s_sleeps.clear();
}

void SleepRecorder::set_hook(std::function<void(int64_t)> hook)
{
	std::lock_guard<std::mutex> guard(s_sleep_lock);
	s_sleep_hook = std::move(hook);
}

int64_t SleepRecorder::total_ns() const
{
	std::lock_guard<std::mutex> guard(s_sleep_lock);
	int64_t total = 0;
	for (int64_t ns : s_sleeps)
		total += ns;
	return total;
}

SpawnEnvironment::SpawnEnvironment(const std::map<std::string, std::string>& env)
{
	std::map<std::string, std::string> merged;
	for (char** e = environ; *e; e++) {
		const char* eq = std::strchr(*e, '=');
		if (eq)
			merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
	}
	for (const auto& [k, v] : env)
		merged[k] = v;
	for (const auto& [k, v] : merged)
		texts_.push_back(k + "=" + v);
	// Pointers are taken only once texts_ is complete, since a growing vector moves its strings.
	// They are valid as long as this object lives.
	for (auto& s : texts_)
		pointers_.push_back(s.data());
	pointers_.push_back(nullptr);
}

VehicledProcess::VehicledProcess(const std::map<std::string, std::string>& env, const std::string& workdir,
				 const char* binary)
	: dir_(workdir)
{
	// The log's shared-memory buffer in the work directory, unless the test names one: a
	// killed controller's buffer goes with the test's files, never left in /dev/shm.
	std::map<std::string, std::string> with_buffer = env;
	// emplace leaves a value the test has set itself untouched.
	with_buffer.emplace("VEHICLED_LOG_BUFFER_DIR", workdir);
	SpawnEnvironment envp(with_buffer);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	std::string out = dir_ + "/vehicled.stdout";
	std::string err = dir_ + "/vehicled.stderr";
	// The work directory only receives these files; the child keeps the test's current directory.
	// O_TRUNC drops the output of an earlier process started with the same workdir.
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	// A cross build runs the binary through its emulator ("qemu;-arg" as CMake lists it);
	// the emulator's pid is the controller's, and signals reach the controller.
	std::vector<std::string> args;
#ifdef VEHICLED_EMULATOR
	std::stringstream emulator(VEHICLED_EMULATOR);
	for (std::string word; std::getline(emulator, word, ';');)
		if (!word.empty())
			args.push_back(word);
#endif
	args.emplace_back(binary ? binary : VEHICLED_BINARY);
	std::vector<char*> argv;
	for (auto& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	// argv[0] is used as a path, without a search through PATH.
	if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.get()) != 0)
		pid_ = -1;
	posix_spawn_file_actions_destroy(&actions);
}

VehicledProcess::~VehicledProcess()
{
	kill_now();
}

// Also collects the exit status, which waitpid hands out only once. reaped_ then keeps later calls
// away from a pid the system may have given to another process.
bool VehicledProcess::running()
{
	if (pid_ < 0 || reaped_)
		return false;
	int status = 0;
	pid_t r = waitpid(pid_, &status, WNOHANG);
	if (r == pid_) {
		reaped_ = true;
		status_ = status;
		return false;
	}
	return true;
}

int VehicledProcess::wait_exit(std::chrono::milliseconds timeout)
{
	if (!wait_until([this] { return !running(); }, timeout))
		return -1;
	if (WIFEXITED(status_))
		return WEXITSTATUS(status_);
	// As shells do it: death by SIGKILL, signal 9, gives 137. A timeout gives -1 and leaves the
	// process running.
	return 128 + WTERMSIG(status_);
}

void VehicledProcess::kill_now()
{
	// running() first collects a process that has already ended, so its own status is kept and no
	// signal is sent.
	if (pid_ > 0 && running()) {
		::kill(pid_, SIGKILL);
		int status = 0;
		waitpid(pid_, &status, 0);
		reaped_ = true;
		status_ = status;
	}
}

std::string VehicledProcess::out() const
{
	return read_file(dir_ + "/vehicled.stdout");
}

std::string VehicledProcess::err() const
{
	return read_file(dir_ + "/vehicled.stderr");
}

} // namespace testsupport
