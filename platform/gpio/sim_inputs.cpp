// Measured values of the simulated chips: inputs file, test overrides, defaults.
#include "sim_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace simboard {
namespace {

std::mutex s_override_lock;
std::map<std::string, double> s_overrides;

std::string trim(const std::string& text)
{
	size_t begin = text.find_first_not_of(" \t\r");
	if (begin == std::string::npos)
		return "";
	size_t end = text.find_last_not_of(" \t\r");
	return text.substr(begin, end - begin + 1);
}

// A real inputs file is a few hundred bytes; more than this is not one, and only its first
// part is read.
constexpr size_t INPUTS_MAX_BYTES = 64 * 1024;

void parse_inputs(const std::string& text, std::map<std::string, double>& values)
{
	size_t at = 0;
	while (at < text.size()) {
		size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			nl = text.size();
		std::string line = text.substr(at, nl - at);
		at = nl + 1;
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string key = trim(line.substr(0, eq));
		std::string value = trim(line.substr(eq + 1));
		if (key.empty() || key[0] == '#' || value.empty())
			continue;
		char* end = nullptr;
		double number = std::strtod(value.c_str(), &end);
		if (*end != '\0')
			continue;
		values[key] = number;
	}
}

// Opens the file without blocking (a FIFO in its place would hold the chip's caller, the
// controller's status thread, until someone wrote into it) and reads a regular file only, up
// to the bound. st gets what identifies the file that was read, so the cache never pairs one
// file's contents with another's identity. False when there is no regular file to read.
bool read_file(const char* path, struct stat& st, std::map<std::string, double>& values)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return false;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return false;
	}
	std::string text;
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
	parse_inputs(text, values);
	return true;
}

// The file's values as last read, and what identified the file then. The chips load their
// inputs at every transfer (the tank's turret reading alone, 55 times a second): a stat()
// tells whether the file changed, where opening and parsing it each time cost the simulated
// tank a fifth of its processor time. Modern kernels give a changed inode a fine-grained
// ctime once its times have been looked at, so a rewrite is seen even within one clock tick.
struct file_cache {
	std::string path;
	bool exists = false;
	dev_t dev = 0;
	ino_t ino = 0;
	off_t size = 0;
	struct timespec mtime {}, ctime {};
	std::shared_ptr<const std::map<std::string, double>> values;
};

std::mutex s_cache_lock;
file_cache s_cache;

bool same_time(const struct timespec& a, const struct timespec& b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::shared_ptr<const std::map<std::string, double>> load_file(const char* path)
{
	struct stat st;
	bool exists = stat(path, &st) == 0 && S_ISREG(st.st_mode);
	std::lock_guard<std::mutex> guard(s_cache_lock);
	file_cache& c = s_cache;
	bool same = c.path == path && c.exists == exists &&
		    (!exists || (c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
				 same_time(c.mtime, st.st_mtim) && same_time(c.ctime, st.st_ctim)));
	if (!same) {
		c = file_cache{};
		c.path = path;
		auto values = std::make_shared<std::map<std::string, double>>();
		struct stat read_st;
		c.exists = read_file(path, read_st, *values);
		if (c.exists) {
			c.dev = read_st.st_dev;
			c.ino = read_st.st_ino;
			c.size = read_st.st_size;
			c.mtime = read_st.st_mtim;
			c.ctime = read_st.st_ctim;
		}
		c.values = std::move(values);
	}
	return c.values;
}

} // namespace

SimInputs SimInputs::load()
{
	SimInputs inputs;
	const char* path = std::getenv("VEHICLED_SIM_INPUTS");
	if (path && *path)
		inputs.file_ = load_file(path);
	std::lock_guard<std::mutex> guard(s_override_lock);
	inputs.overrides_ = s_overrides;
	return inputs;
}

double SimInputs::get(const std::string& key, double fallback) const
{
	auto it = overrides_.find(key);
	if (it != overrides_.end())
		return it->second;
	if (file_) {
		auto at = file_->find(key);
		if (at != file_->end())
			return at->second;
	}
	return fallback;
}

void set_sim_input(const std::string& key, double value)
{
	std::lock_guard<std::mutex> guard(s_override_lock);
	s_overrides[key] = value;
}

void clear_sim_inputs()
{
	std::lock_guard<std::mutex> guard(s_override_lock);
	s_overrides.clear();
}

} // namespace simboard
