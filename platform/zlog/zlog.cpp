// Interim stand-in: writes "%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n" to the first quoted path of
// the configuration's rules. Replaced by the full library.
#include "zlog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

struct zlog_category_s {
	int fd;
};

static zlog_category_s s_category{-1};
static bool s_open = false;

int zlog_init(const char* confpath)
{
	std::ifstream in(confpath);
	if (!in) {
		std::fprintf(stderr, "zlog: cannot read %s\n", confpath);
		return -1;
	}
	std::string line, path;
	while (std::getline(in, line)) {
		auto q = line.find('"');
		if (line.rfind("my_log", 0) == 0 && q != std::string::npos) {
			auto e = line.find('"', q + 1);
			path = line.substr(q + 1, e - q - 1);
		}
	}
	if (path.empty()) {
		std::fprintf(stderr, "zlog: no rule in %s\n", confpath);
		return -1;
	}
	s_category.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	s_open = s_category.fd >= 0;
	return s_open ? 0 : -1;
}

zlog_category_t* zlog_get_category(const char*)
{
	return s_open ? &s_category : nullptr;
}

void vzlog(zlog_category_t* category, const char*, size_t, const char*, size_t, long, int level,
	   const char* format, va_list args)
{
	if (!category || category->fd < 0)
		return;
	const char* name = level >= 120 ? "FATAL" : level >= 100 ? "ERROR" : level >= 80 ? "WARN"
			 : level >= 60 ? "NOTICE" : level >= 40 ? "INFO" : "DEBUG";
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	struct tm tm;
	localtime_r(&ts.tv_sec, &tm);
	char buf[4096];
	size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
	n += std::snprintf(buf + n, sizeof buf - n, ".%03ld [%s] ", ts.tv_nsec / 1000000, name);
	int m = std::vsnprintf(buf + n, sizeof buf - n - 1, format, args);
	if (m > 0)
		n += static_cast<size_t>(m) < sizeof buf - n - 1 ? static_cast<size_t>(m) : sizeof buf - n - 2;
	buf[n++] = '\n';
	if (write(category->fd, buf, n) < 0) {
	}
}

void zlog_fini(void)
{
	if (s_category.fd >= 0)
		close(s_category.fd);
	s_category.fd = -1;
	s_open = false;
}
