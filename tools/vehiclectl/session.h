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

// Exit codes: 0 done, 1 the device or the broker failed the command, 2 bad input, 3 commands
// sent but nothing shows the device took them (no verdict of the back-end accepted their
// token), 130 stopped by Ctrl-C (the shell's 128 + SIGINT).
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNCONFIRMED = 3;
constexpr int EXIT_INTERRUPTED = 130;

// How a device counts as online: its retained presence, or (presence off) a heartbeat heard.
enum class Seen { not_yet, presence, heartbeat };

// A car's heartbeat comes about every 3 s (30 status cycles of 100 ms and their work), the
// tank's faster, and later on a busy board: a device is called offline only after two periods
// and a margin without one.
constexpr std::chrono::milliseconds HEARTBEAT_WAIT{7000};
// Devices heard by their heartbeat alone are chosen (without -d) after one period and a margin,
// in which the others would mostly have been heard too.
constexpr std::chrono::milliseconds HEARTBEAT_SETTLE{4000};
// What a device that sends nothing may be doing: a controller's first heartbeat comes some 8 s
// after its start (its status thread waits 5 s, then 30 cycles).
constexpr const char* STILL_STARTING = "still starting? (a controller's first heartbeat comes some 8 s after it starts)";
// Where other devices keep presence on the broker, a device without it is unknown there: a
// mistyped identifier fails after this much (a device with presence off still gets the
// chance of its heartbeat).
constexpr std::chrono::milliseconds PRESENCE_FLEET_WAIT{2000};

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
	// The device named with -d is online: its retained presence says so, or (presence off)
	// its heartbeat is heard within HEARTBEAT_WAIT. Subscribes to its topics (dev2app, the
	// bare identifier, ser2dev for the back-end's verdicts, the presence topic) first, so that
	// nothing it says afterwards is missed. Empty or the one-line error.
	std::string check_online();
	Seen seen = Seen::not_yet;
	std::chrono::milliseconds timeout_or(std::chrono::milliseconds fallback) const
	{
		return opt.timeout ? *opt.timeout : fallback;
	}
};

std::string clock_text();  // local time with milliseconds, for the lines of watch
std::string iso_time();    // local date and time with milliseconds and the UTC offset (ISO 8601)

} // namespace vctl
