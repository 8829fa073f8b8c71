// Logging front-end: the configuration file, the log directory and the six level calls.
#include "logger/mylog.h"

#include "core/atomic_file.h"
#include "core/delay.h"
#include "core/settings.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <zlog.h>

namespace {

std::atomic<zlog_category_t*> s_zlog_c{nullptr}; // "my_log" while the log is open

const char MODULE_FILE[] = __FILE__;

std::string build_config_text(const std::string& home)
{
	std::string text;
	text += "[global]\n";
	text += "strict init = true\n";
	text += "buffer min = 1024\n";
	text += "buffer max = 2MB\n";
	text += "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n";
	text += "file perms = 600              # 设置文件权限\n";
	text += "\n";
	text += "[formats]\n";
	text += "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n";
	text += "\n";
	text += "[rules]\n";
	text += "# 日志文件路径，30天轮询，自动创建目录\n";
	text += "my_log.*    \"" + home + "/log/log.log\", 30D; millisecond\n";
	return text;
}

// The configuration text of the current data directory (rebuilt when a test changes it).
const std::string& config_text()
{
	static std::string s_home;
	static std::string s_text;
	const std::string& home = settings().home;
	if (s_text.empty() || s_home != home) {
		s_home = home;
		s_text = build_config_text(home);
	}
	return s_text;
}

bool path_exists(const char* path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

[[maybe_unused]] void forward(const char* func, size_t funclen, long line, int level, const char* format, va_list args)
{
	zlog_category_t* category = s_zlog_c.load(std::memory_order_relaxed);
	if (!category)
		return;
	vzlog(category, MODULE_FILE, sizeof MODULE_FILE - 1, func, funclen, line, level, format, args);
}

} // namespace

const char* mylog_config_text()
{
	return config_text().c_str();
}

int logconf_create()
{
	const std::string path = home_path("zlog.conf");
	// An empty file is what a start on a full card left behind before the configuration was
	// written whole: it counts as never written.
	struct stat st;
	bool empty = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
	if (!empty && path_exists(path.c_str())) {
		std::printf("zlog.conf already exists.\n");
		std::fflush(stdout);
		return 0;
	}
	// Written whole: on a full card the start fails here, with the reason, instead of
	// leaving a file that logs nothing.
	const std::string& text = config_text();
	if (atomic_file_write(path, text, 0666, nullptr) != 0) {
		std::fprintf(stderr, "Failed to create zlog.conf: %s\n", std::strerror(errno));
		return 1;
	}
	std::printf(empty ? "zlog.conf was empty and has been written anew.\n" : "zlog.conf has been created.\n");
	std::fflush(stdout);
	return 0;
}

int create_log_dir_if_not_exist(const char* path)
{
	// The prefix copied so far; a string instead of a fixed buffer, so that no path length
	// can overrun it.
	std::string prefix;
	for (size_t i = 0; path[i] != '\0'; i++) {
		prefix.push_back(path[i]);
		if (path[i] != '/' || path[i + 1] == '\0')
			continue;
		if (path_exists(prefix.c_str()))
			continue;
		if (mkdir(prefix.c_str(), 0755) != 0) {
			std::fprintf(stderr, "Failed to create directory: %s\n", prefix.c_str());
			return -1;
		}
	}
	return 0;
}

int logprject_Init()
{
	const std::string log_path = home_path("log/log.log");
	if (create_log_dir_if_not_exist(log_path.c_str()) != 0) {
		std::fprintf(stderr, "Failed to create log directory\n");
		return -1;
	}
	const std::string conf_path = home_path("zlog.conf");
	// log.log with its archives stays within this bound, so that a long drive at full
	// logging cannot fill the card.
	zlog_set_space_limit(static_cast<unsigned long long>(settings().log_max_mb) * 1024 * 1024);
	// Records go through shared memory to the library's writer thread, so that no control
	// thread waits on the card, and what a killed process made is written at the next start.
	zlog_set_buffer(settings().log_buffer_dir.c_str(), static_cast<size_t>(settings().log_buffer_kb) * 1024);
	if (zlog_init(conf_path.c_str()) != 0) {
		std::fprintf(stderr, "zlog init failed\n");
		return -2;
	}
	zlog_category_t* category = zlog_get_category("my_log");
	if (!category) {
		std::fprintf(stderr, "get category failed\n");
		zlog_fini();
		return -3;
	}
	if (zlog_category_rules(category) == 0)
		std::fprintf(stderr, "%s has no rule for the category my_log: nothing will be logged\n",
			     conf_path.c_str());
	s_zlog_c.store(category, std::memory_order_relaxed);
	delay_set_pause_hook(zlog_gather_flush);
	return 0;
}

int mylog_init()
{
	if (logconf_create() != 0) {
		my_zlog_fatal("日志创建失败");
		return 1;
	}
	if (logprject_Init() != 0) {
		my_zlog_fatal("日志初始化失败");
		return 2;
	}
	my_zlog_info("日志初始化成功");
	return 0;
}

void my_log_close()
{
	if (s_zlog_c.load(std::memory_order_relaxed)) {
		zlog_fini();
		s_zlog_c.store(nullptr, std::memory_order_relaxed);
	}
}

int my_log_drain()
{
	if (!s_zlog_c.load(std::memory_order_relaxed))
		return 0;
	if (zlog_drain(MYLOG_DRAIN_MS) != 0) {
		std::fprintf(stderr, "log: records not yet written after %d ms are left for the next start\n", MYLOG_DRAIN_MS);
		return -1;
	}
	return 0;
}

void my_log_gather_begin()
{
	zlog_gather_begin();
}

void my_log_gather_end()
{
	zlog_gather_end();
}

void my_log_flush()
{
	zlog_gather_flush();
}

#ifndef VEHICLED_LOG_FLOOR
// Each level call reports its own name and a fixed line, never the caller's location.
#define MYLOG_LEVEL_CALL(name, line, level)                                         \
	void name(const char* format, ...)                                          \
	{                                                                           \
		if (!s_zlog_c.load(std::memory_order_relaxed))                      \
			return;                                                     \
		va_list args;                                                       \
		va_start(args, format);                                             \
		forward(#name, sizeof #name - 1, line, level, format, args);        \
		va_end(args);                                                       \
	}

MYLOG_LEVEL_CALL(my_zlog_debug, 121, ZLOG_LEVEL_DEBUG)
MYLOG_LEVEL_CALL(my_zlog_info, 131, ZLOG_LEVEL_INFO)
MYLOG_LEVEL_CALL(my_zlog_notice, 141, ZLOG_LEVEL_NOTICE)
MYLOG_LEVEL_CALL(my_zlog_warn, 151, ZLOG_LEVEL_WARN)
MYLOG_LEVEL_CALL(my_zlog_error, 161, ZLOG_LEVEL_ERROR)
MYLOG_LEVEL_CALL(my_zlog_fatal, 171, ZLOG_LEVEL_FATAL)
#endif

void my_log_tool_overrun(const char* tool, int seconds)
{
	my_zlog_warn("%s did not end within %d s: ended", tool, seconds);
}
