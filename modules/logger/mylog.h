// The logging front-end of the whole controller: writes the logging configuration when it is
// missing, opens the log at start-up (first step of main) and forwards the six printf-style
// level calls to the logging library under the category "my_log", with log.log and its
// archives bounded by VEHICLED_LOG_MAX_MB. Records pass through a shared-memory buffer of
// VEHICLED_LOG_BUFFER_KB in VEHICLED_LOG_BUFFER_DIR to the library's writer thread (zlog.h),
// so that no thread waits on the card; the thread about to reboot calls my_log_drain. An empty zlog.conf counts as missing; one without
// a rule for "my_log" is used, with a line on standard error. Callable from any thread;
// calls made while the log is closed are dropped.
#pragma once

int mylog_init();
int logconf_create();
int create_log_dir_if_not_exist(const char* path);
int logprject_Init();
void my_log_close();

// The configuration text written into a missing "zlog.conf", for the data directory home.
// With the default home it is exactly 380 bytes.
const char* mylog_config_text();

#ifndef VEHICLED_LOG_FLOOR
void my_zlog_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
// The benchmarks' floor build (VEHICLED_BENCH_LOG_FLOOR, never installed): the level calls
// compile to nothing, so that the log's whole cost per command is the difference to the real
// build measured beside it. Everything else of the log (its file, its writer thread, the
// gathering) is as in the real build.
inline void my_zlog_debug(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void my_zlog_info(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void my_zlog_notice(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void my_zlog_warn(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void my_zlog_error(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void my_zlog_fatal(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void my_zlog_debug(const char*, ...) {}
inline void my_zlog_info(const char*, ...) {}
inline void my_zlog_notice(const char*, ...) {}
inline void my_zlog_warn(const char*, ...) {}
inline void my_zlog_error(const char*, ...) {}
inline void my_zlog_fatal(const char*, ...) {}
#endif

// The warn line of a tool that its thread's bound ended, "<tool> did not end within <n> s:
// ended": the report that the bounded threads (MQTT, status, main during start-up) give
// command_bound_thread, since core itself knows no logging.
void my_log_tool_overrun(const char* tool, int seconds);

// Waits until the records made so far are in log.log, at most MYLOG_DRAIN_MS (a card stalled
// for good must not hold a reboot; what is left is written at the next start). 0 when they
// are, -1 (with a line on standard error) when the time ran out. Called before "sudo reboot".
constexpr int MYLOG_DRAIN_MS = 3000;
int my_log_drain();

// Gathered writes. With the buffer, a gathering thread's records wake the log's writer thread
// only at the thread's next flush (its pause, the end of the received message), once for the
// whole burst. With VEHICLED_LOG_BUFFER_KB=0 (records written directly by the threads that make
// them): the records the calling thread makes between begin and end go to the log with one
// write at the end (errors and fatal records at once, with what came before them),
// whole and in order. The MQTT thread gathers around each received message; the status and
// watchdog threads gather for good and write before each sleep, since the delay functions'
// pause hook, installed by mylog_init, writes the calling thread's gathered records. A crash
// loses at most what a thread gathered since then. Begin and end nest.
void my_log_gather_begin();
void my_log_gather_end();
// Writes what the calling thread gathered and goes on gathering.
void my_log_flush();

// Gathers for the scope's length.
class MylogGather {
public:
	MylogGather() { my_log_gather_begin(); }
	~MylogGather() { my_log_gather_end(); }
	MylogGather(const MylogGather&) = delete;
	MylogGather& operator=(const MylogGather&) = delete;
};
