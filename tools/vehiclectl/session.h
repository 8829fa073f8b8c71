// What every vehiclectl command shares once its command line is read: the broker link, the
// device it speaks to and its topics, the stop request of Ctrl-C or the end of --for, and the
// one-line errors. Used by the commands on the main thread; the signal thread only stops.
#pragma once

#include "cli.h"
#include "link.h"
#include "messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace vctl {

// Ctrl-C and SIGTERM, seen by one thread that sigwait()s for them (the others block them).
class Stop {
public:
	void request();
	bool requested() const { return flag_.load(std::memory_order_relaxed); }
	// Sleeps until deadline; true when stopped first.
	bool wait_until(std::chrono::steady_clock::time_point deadline);
	// Readable once a stop is requested (for poll()).
	int fd() const { return pipe_[0]; }
	void open_pipe();

private:
	std::atomic<bool> flag_{false};
	std::mutex lock_;
	std::condition_variable cv_;
	int pipe_[2] = {-1, -1};
};

Stop& stop();
// Blocks SIGINT and SIGTERM in this thread and the threads it starts, and starts the thread
// that turns them into stop().request(). Call before any other thread exists.
void watch_signals(Link* link);
// Ends the watcher's access to the link (it still turns a signal into a stop request).
void unwatch_signals();
// watch_signals for the life of this object: declared after the session, it ends before the
// link goes.
struct SignalWatch {
	explicit SignalWatch(Link* link) { watch_signals(link); }
	~SignalWatch() { unwatch_signals(); }
	SignalWatch(const SignalWatch&) = delete;
	SignalWatch& operator=(const SignalWatch&) = delete;
};

// Exit codes: 0 done, 1 the device or the broker failed the command, 2 bad input.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Prints "vehiclectl: TEXT" on standard error and returns EXIT_FAILED.
int fail(const std::string& text);

struct Session {
	Options opt;
	Link link;
	std::string device;
	Topics topics;

	// Connects; empty or the error.
	std::string connect();
	// Fills device from -d or from the only device online; empty or the error.
	std::string resolve_device(std::chrono::milliseconds timeout);
	std::chrono::milliseconds timeout_or(std::chrono::milliseconds fallback) const
	{
		return opt.timeout ? *opt.timeout : fallback;
	}
};

std::string clock_text();  // local time with milliseconds, for the lines of watch

} // namespace vctl
