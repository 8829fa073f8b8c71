// The simulated world around the controller and the simulated chips' inputs file.
#include "sim_world.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace simviewer {
namespace {

// Files of the fake tools are short; a line longer than this is cut.
constexpr size_t MAX_TEXT = 1024;

// A missing or empty file gives an empty text, so callers need no separate check for it.
std::string first_line(const std::string& path)
{
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	return line.substr(0, MAX_TEXT);
}

// Blank lines do not count, so an empty line at the end does not hide the last entry.
std::string last_line(const std::string& path)
{
	std::ifstream in(path);
	std::string line, last;
	while (std::getline(in, line))
		if (!line.empty())
			last = line;
	return last.substr(0, MAX_TEXT);
}

bool file_exists(const std::string& path)
{
	return access(path.c_str(), F_OK) == 0;
}

std::string trim(const std::string& text)
{
	size_t begin = text.find_first_not_of(" \t\r");
	if (begin == std::string::npos)
		return "";
	size_t end = text.find_last_not_of(" \t\r");
	return text.substr(begin, end - begin + 1);
}

// The key of a "key=value" line, empty for a comment or another line.
std::string key_of(const std::string& line)
{
	size_t eq = line.find('=');
	if (eq == std::string::npos)
		return "";
	// "# a=1" has the key "# a" and is dropped by its first character; "=5" has an empty key and
	// is dropped as well.
	std::string key = trim(line.substr(0, eq));
	return key.empty() || key[0] == '#' ? "" : key;
}

// Both bounds are allowed values. A range of exactly 0 to 1 also marks a switch, which
// check_inputs() holds to whole values.
struct Limit {
	const char* key;
	double low, high;
};

// What each simulated chip can measure: the INA226's bus input reads 0 to 40.96 V; its current
// register spans +-81.92 mV over the 0.01 ohm shunt, +-8.192 A; the ADS1115 at its +-6.144 V
// gain; "present" fits or removes a chip.
constexpr Limit LIMITS[] = {
	{"ina226.present", 0, 1},	{"ina226.bus_voltage", 0, 40.96}, {"ina226.current", -8.192, 8.192},
	{"ads1115.present", 0, 1},	{"ads1115.ain0", -6.144, 6.144},  {"ads1115.ain1", -6.144, 6.144},
	{"ads1115.ain2", -6.144, 6.144}, {"ads1115.ain3", -6.144, 6.144},
};

// Six significant digits are kept: 40.96 stays "40.96", while 12.3456789 becomes "12.3457".
std::string format_value(double value)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.6g", value);
	return text;
}

bool read_inputs_text(const std::string& path, std::string& text);
std::vector<std::string> lines_of(const std::string& text);

} // namespace

WorldView read_world(const std::string& dir)
{
	WorldView w;
	w.wifi = first_line(dir + "/wifi/active");
	std::string pid_text = first_line(dir + "/browser.pid");
	char* end = nullptr;
	// Only a text that is a number to its end counts. The pid must exceed 1 because kill() takes 0
	// and negative numbers as process groups; signal 0 sends nothing and only tests existence, and
	// EPERM means the process exists under another user.
	long pid = std::strtol(pid_text.c_str(), &end, 10);
	// The fake browser removes its pid file when it closes; a killed one leaves it behind.
	w.browser = !pid_text.empty() && *end == '\0' && pid > 1 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
	w.url = last_line(dir + "/browser.url");
	w.playing = file_exists(dir + "/playing");
	if (w.playing)
		w.clip = first_line(dir + "/playing");
	else {
		std::string played = last_line(dir + "/played");
		// "played horn.wav" becomes "horn.wav"; a line without that prefix is shown as it is.
		w.clip = played.rfind("played ", 0) == 0 ? played.substr(7) : played;
	}
	return w;
}

std::map<std::string, double> read_inputs(const std::string& path)
{
	std::map<std::string, double> values;
	std::string text;
	if (!read_inputs_text(path, text))
		return values;
	for (const auto& line : lines_of(text)) {
		std::string key = key_of(line);
		if (key.empty())
			continue;
		std::string value = trim(line.substr(line.find('=') + 1));
		char* end = nullptr;
		double number = std::strtod(value.c_str(), &end);
		if (value.empty() || *end != '\0')
			continue;
		values[key] = number;
	}
	return values;
}

std::string check_inputs(const std::map<std::string, double>& values)
{
	if (values.empty())
		return "no value given";
	for (const auto& [key, value] : values) {
		const Limit* limit = nullptr;
		for (const auto& l : LIMITS)
			if (key == l.key)
				limit = &l;
		if (!limit)
			return "unknown input '" + key + "'";
		// NaN compares false with both bounds, so it has to be caught by the finite check.
		if (!std::isfinite(value) || value < limit->low || value > limit->high)
			return key + " must lie between " + format_value(limit->low) + " and " + format_value(limit->high);
		// 0.5 passes the range check of "ina226.present" but is refused here.
		if (limit->high == 1 && limit->low == 0 && value != 0 && value != 1)
			return key + " is 0 or 1";
	}
	return "";
}

namespace {

// The inputs file's text, read safely: a regular file only, opened without blocking, at most
// INPUTS_MAX_BYTES (what the board reads of it too).
constexpr size_t INPUTS_MAX_BYTES = 64 * 1024;

bool read_inputs_text(const std::string& path, std::string& text)
{
	text.clear();
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return errno == ENOENT;	// no file yet: written new
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return false;
	}
	char buf[4096];
	while (text.size() < INPUTS_MAX_BYTES) {
		ssize_t n = read(fd, buf, std::min(sizeof buf, INPUTS_MAX_BYTES - text.size()));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return true;
}

std::vector<std::string> lines_of(const std::string& text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	while (at < text.size()) {
		size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			nl = text.size();
		lines.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	return lines;
}

// Writers of this process take turns here; other processes (a second viewer, a script that
// takes the same lock) through flock on "<inputs>.lock" beside the file, which is never
// renamed and so stays the one lock of the file. Readers need no lock: they always find a
// whole file, the old or the new one.
std::mutex s_write_lock;

class FileLock {
public:
	explicit FileLock(const std::string& path)
	{
		fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
		if (fd_ < 0)
			return;
		while (flock(fd_, LOCK_EX) != 0) {
			if (errno != EINTR) {
				close(fd_);
				fd_ = -1;
				return;
			}
		}
	}
	~FileLock()
	{
		if (fd_ >= 0)
			close(fd_);	// releases the lock
	}
	bool held() const { return fd_ >= 0; }

private:
	int fd_ = -1;
};

} // namespace

bool write_inputs(const std::string& path, const std::map<std::string, double>& values)
{
	std::lock_guard<std::mutex> in_process(s_write_lock);
	FileLock between_processes(path + ".lock");
	if (!between_processes.held())
		return false;
	std::string old_text;
	if (!read_inputs_text(path, old_text))
		return false;
	std::vector<std::string> lines = lines_of(old_text);
	std::map<std::string, double> left = values;
	for (auto& line : lines) {
		auto it = left.find(key_of(line));
		if (it == left.end())
			continue;
		line = it->first + "=" + format_value(it->second);
		left.erase(it);
	}
	for (const auto& [key, value] : left)
		lines.push_back(key + "=" + format_value(value));
	std::string text;
	for (const auto& line : lines)
		text += line + "\n";

	// A temporary file of its own for each write, beside the file (the same file system, so
	// the rename replaces it in one step).
	std::string temp = path + ".XXXXXX";
	int fd = mkostemp(temp.data(), O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fchmod(fd, 0644) == 0;
	size_t done = 0;
	while (ok && done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		ok = n > 0;
		if (ok)
			done += static_cast<size_t>(n);
	}
	ok = ok && fsync(fd) == 0;
	int saved = errno;
	ok = close(fd) == 0 && ok;
	if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
		saved = ok ? errno : saved;
		unlink(temp.c_str());
		errno = saved;
		return false;
	}
	return true;
}

void remove_orphaned_temporaries(const std::string& path)
{
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
	std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return;
	while (dirent* e = readdir(d)) {
		std::string name = e->d_name;
		if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
			continue;
		bool temp = true;
		for (size_t i = prefix.size(); i < name.size(); i++)
			temp = temp && std::isalnum(static_cast<unsigned char>(name[i]));
		if (temp)
			unlink((dir + "/" + name).c_str());
	}
	closedir(d);
}

void WorldWatcher::start(const std::string& state_dir, const std::string& inputs_path)
{
	if (!inputs_path.empty())
		remove_orphaned_temporaries(inputs_path);
	state_dir_ = state_dir;
	inputs_path_ = inputs_path;
	thread_ = std::thread([this] { run(); });
}

void WorldWatcher::stop()
{
	{
		std::lock_guard<std::mutex> guard(lock_);
		stopping_ = true;
	}
	wake_.notify_one();
	if (thread_.joinable())
		thread_.join();
}

void WorldWatcher::poke()
{
	{
		std::lock_guard<std::mutex> guard(lock_);
		poked_ = true;
	}
	wake_.notify_one();
}

void WorldWatcher::run()
{
	std::unique_lock<std::mutex> guard(lock_);
	while (!stopping_) {
		// Cleared before the files are read: a poke that arrives during the reading stays set and
		// brings another round at once, where clearing it afterwards would lose it.
		poked_ = false;
		// Files are read without the lock, so poke() and stop() do not wait for the disk.
		guard.unlock();
		if (!state_dir_.empty())
			state_.world(read_world(state_dir_));
		if (!inputs_path_.empty())
			state_.inputs(read_inputs(inputs_path_));
		guard.lock();
		wake_.wait_for(guard, std::chrono::milliseconds(250), [this] { return stopping_ || poked_; });
	}
}

} // namespace simviewer
