// Stop requests, signals, device discovery.
#include "session.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <set>
#include <pthread.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace vctl {

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
// Retained presence follows the subscription's acknowledgement at once; this is the grace for it.
constexpr auto RETAINED_GRACE = std::chrono::milliseconds(300);

Stop s_stop;

} // namespace

Stop& stop()
{
	return s_stop;
}

void Stop::open_pipe()
{
	if (pipe_[0] < 0 && pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
		pipe_[0] = pipe_[1] = -1;
}

void Stop::request()
{
	{
		std::lock_guard<std::mutex> guard(lock_);
		flag_.store(true, std::memory_order_relaxed);
	}
	cv_.notify_all();
	if (pipe_[1] >= 0) {
		char c = 1;
		[[maybe_unused]] ssize_t n = write(pipe_[1], &c, 1);
	}
}

bool Stop::wait_until(std::chrono::steady_clock::time_point deadline)
{
	std::unique_lock<std::mutex> guard(lock_);
	return cv_.wait_until(guard, deadline, [&] { return flag_.load(std::memory_order_relaxed); });
}

namespace {
// The link the signal watcher wakes, while it exists; the watcher wakes it under this lock,
// so that once unwatch_signals() has returned no wake-up can reach a link being destroyed.
std::mutex s_watched_lock;
Link* s_watched = nullptr;
} // namespace

void unwatch_signals()
{
	std::lock_guard<std::mutex> guard(s_watched_lock);
	s_watched = nullptr;
}

void watch_signals(Link* link)
{
	{
		std::lock_guard<std::mutex> guard(s_watched_lock);
		s_watched = link;
	}
	s_stop.open_pipe();
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread([set] {
		int sig = 0;
		sigwait(&set, &sig);
		s_stop.request();
		std::lock_guard<std::mutex> guard(s_watched_lock);
		if (s_watched)
			s_watched->wake();
	}).detach();
}

int fail(const std::string& text)
{
	std::fprintf(stderr, "vehiclectl: %s\n", text.c_str());
	return EXIT_FAILED;
}

std::string clock_text()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	struct tm tm;
	localtime_r(&tv.tv_sec, &tm);
	char buf[32];
	std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
		      static_cast<long>(tv.tv_usec / 1000));
	return buf;
}

std::string iso_time()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	struct tm tm;
	localtime_r(&tv.tv_sec, &tm);
	char date[32], zone[8];
	std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
	std::strftime(zone, sizeof zone, "%z", &tm);  // +0200
	std::string z = zone;
	if (z.size() == 5)
		z.insert(3, ":");
	char buf[64];
	std::snprintf(buf, sizeof buf, "%s.%03ld%s", date, static_cast<long>(tv.tv_usec / 1000), z.c_str());
	return buf;
}

std::string Session::connect()
{
	return link.open(opt.broker, CONNECT_TIMEOUT);
}

std::string Session::resolve_device(std::chrono::milliseconds timeout)
{
	if (!opt.device.empty()) {
		device = opt.device;
		topics = topics_of(device);
		return "";
	}
	if (!link.subscribe({"dev2app/+", "dev2app/+/state"}, timeout))
		return "the broker did not acknowledge the subscription to dev2app/+";
	// online: a retained "online" or a heartbeat; offline: the retained will.
	std::map<std::string, bool> heard;  // online or offline, by identifier
	std::map<std::string, Seen> how;
	auto start = std::chrono::steady_clock::now();
	auto end = start + timeout;
	// Retained presence comes at once; heartbeats only every few seconds, so a device heard
	// by its heartbeat is chosen only after a whole heartbeat window, in which the others
	// would have been heard too.
	for (;;) {
		auto now = std::chrono::steady_clock::now();
		bool any_presence = false, any_heartbeat = false;
		for (const auto& [id, online] : heard) {
			any_presence = any_presence || (online && how[id] == Seen::presence);
			any_heartbeat = any_heartbeat || (online && how[id] == Seen::heartbeat);
		}
		auto settle = any_presence ? start + RETAINED_GRACE : start + HEARTBEAT_SETTLE;
		bool any_online = any_presence || any_heartbeat;
		if (now >= end || (any_online && now >= settle) || stop().requested())
			break;
		auto m = link.next(any_online ? std::min(settle, end) : end);
		if (!m)
			continue;
		std::string id = device_of_topic(m->topic);
		if (id.empty() || !valid_device_id(id))
			continue;
		auto e = read_event(id, m->topic, m->payload);
		if (!e)
			continue;
		if (e->kind == "presence") {
			heard[id] = e->status == 1;
			how[id] = Seen::presence;
		} else if (e->kind == "heartbeat") {
			heard[id] = true;
			if (how[id] != Seen::presence)
				how[id] = Seen::heartbeat;
		}
	}
	std::string online, offline;
	int count = 0;
	for (const auto& [id, up] : heard) {
		std::string& list = up ? online : offline;
		list += (list.empty() ? "" : ", ") + id;
		if (up) {
			count++;
			device = id;
		}
	}
	// The wide subscriptions end here: the command subscribes to its own device's topics.
	link.unsubscribe({"dev2app/+", "dev2app/+/state"}, timeout);
	if (count == 1) {
		topics = topics_of(device);
		seen = how[device];
		if (seen == Seen::heartbeat)
			std::fprintf(stderr, "vehiclectl: %s holds no presence on the broker; taken as online by its heartbeat\n",
				     device.c_str());
		return "";
	}
	device.clear();
	if (count > 1)
		return "several devices online (" + online + "); name one with -d";
	if (!offline.empty())
		return "no device online (offline: " + offline + "); name one with -d";
	char took[16];
	std::snprintf(took, sizeof took, "%.1f", static_cast<double>(timeout.count()) / 1000.0);
	return std::string("no device seen on the broker within ") + took + " s (no presence, no heartbeat): none is on, or it is " +
	       STILL_STARTING + "; name one with -d";
}

std::string Session::check_online()
{
	const char* const WIDE = "dev2app/+/state";
	if (!link.subscribe({topics.dev2app, topics.pure, topics.ser2dev, topics.state, WIDE}, std::chrono::seconds(5)))
		return "the broker did not acknowledge the subscriptions";
	auto start = std::chrono::steady_clock::now();
	auto end = start + std::max(HEARTBEAT_WAIT, timeout_or(std::chrono::milliseconds(0)));
	std::set<std::string> others;  // devices whose presence the broker holds
	std::string error;
	bool shortened = false;
	while (seen == Seen::not_yet && error.empty() && !stop().requested()) {
		auto now = std::chrono::steady_clock::now();
		if (!shortened && !others.empty() && now >= start + RETAINED_GRACE) {
			// A fleet that keeps presence: this device is not in it.
			end = std::min(end, start + PRESENCE_FLEET_WAIT);
			shortened = true;
		}
		if (now >= end)
			break;
		auto m = link.next(shortened || others.empty() ? end : std::min(end, start + RETAINED_GRACE));
		if (!m)
			continue;
		std::string id = device_of_topic(m->topic);
		if (id.empty() || !valid_device_id(id))
			continue;
		auto e = read_event(id, m->topic, m->payload);
		if (!e)
			continue;
		if (id != device) {
			if (e->kind == "presence")
				others.insert(id);
			continue;
		}
		if (e->kind == "presence") {
			if (e->status == 1)
				seen = Seen::presence;
			else
				error = device + " is offline (its presence on the broker says so: it stopped, or its link died)";
		} else if (e->kind == "heartbeat") {
			seen = Seen::heartbeat;
			std::fprintf(stderr, "vehiclectl: %s holds no presence on the broker; taken as online by its heartbeat\n",
				     device.c_str());
		}
	}
	link.unsubscribe({WIDE}, std::chrono::seconds(5));
	if (!error.empty())
		return error;
	if (seen != Seen::not_yet)
		return "";
	if (stop().requested())
		return "stopped before " + device + " was seen";
	auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
	char took[16];
	std::snprintf(took, sizeof took, "%.1f", static_cast<double>(waited.count()) / 1000.0);
	if (!others.empty())
		return "no device " + device + " on the broker: " + std::to_string(others.size()) +
		       " other device" + (others.size() == 1 ? " keeps" : "s keep") + " presence there, " + device +
		       " has none and sent no heartbeat within " + took + " s (mistyped -d?)";
	return "no heartbeat from " + device + " within " + took +
	       " s and no presence for it on the broker: it is offline, " + STILL_STARTING +
	       ", or the identifier is wrong (mistyped -d?)";
}

} // namespace vctl
