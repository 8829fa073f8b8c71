// Car 0101 driven at 20 Hz with its log on a card that stops taking writes: per condition and
// run, the latency of each command (publish -> PWM write, through the board's live link), the
// commands later than 100 ms, the watchdog's stop after the last command, the longest gap of
// its loop's systemd pings (the live link shows changes only, not the repeated neutral), the
// longest heartbeat gap and the records of the drive missing from the log once it takes writes
// again; printed as min-max over the runs.
//
// Conditions: the log on the local disk; on the stall_fs FUSE file system without a stall; on
// it with its writes held for 10 s from the first second of an 8 s drive (so the drive's end
// and the watchdog's stop fall inside the stall); and that stall once more with the log
// written directly by the threads that make it (VEHICLED_LOG_BUFFER_KB=0, the former way).
// Needs root and /dev/fuse for the FUSE conditions (they are left out otherwise).
//
// Usage: log_stall_bench [runs, default 3]
#include "bench_publisher.h"
#include "bench_support.h"
#include "drive_commands.h"
#include "live_tap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#ifndef STALL_FS_BINARY
#define STALL_FS_BINARY ""
#endif

using namespace benchsupport;

namespace {

constexpr const char* DRIVEN = "BM010100000001";
constexpr int COMMANDS = 160;        // 8 s at 20 Hz
constexpr int64_t PERIOD_NS = 50000000;
constexpr int64_t STALL_FROM_NS = 1000000000LL;
constexpr int64_t STALL_NS = 10000000000LL;
constexpr int64_t WINDOW_NS = 12000000000LL;
constexpr const char* DRIVE_LINE = "[DEBUG] 进入pwm控制\n";

// The stall_fs program over a directory: mounted before the controller starts.
struct StallMount {
	pid_t pid = -1;
	std::string at;
	bool mount(const std::string& backing, const std::string& mountpoint)
	{
		at = mountpoint;
		pid = spawn({STALL_FS_BINARY, backing, mountpoint}, {}, mountpoint + ".stall_fs.log");
		for (int i = 0; i < 500 && pid > 0; i++) {
			if (read_text("/proc/self/mountinfo").find(" " + mountpoint + " ") != std::string::npos)
				return true;
			usleep(10000);
		}
		return false;
	}
	void block() { kill(pid, SIGUSR1); }
	void release() { kill(pid, SIGUSR2); }
	void unmount()
	{
		if (pid <= 0)
			return;
		release();
		usleep(100000);
		umount2(at.c_str(), MNT_DETACH);
		stop(pid);
		pid = -1;
	}
	~StallMount() { unmount(); }
};

// The systemd notification socket (NOTIFY_SOCKET): arrival times of the watchdog's pings,
// which its 100 ms loop sends (rate-limited) while it turns.
struct PingListener {
	int fd = -1;
	std::string path;
	std::atomic<bool> stopping{false};
	std::mutex lock;
	std::vector<int64_t> times;
	std::thread reader;
	explicit PingListener(const std::string& p) : path(p)
	{
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
		if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
			std::printf("log_stall: cannot bind %s\n", path.c_str());
		timeval tv{0, 100000};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		reader = std::thread([this] {
			char buf[1024];
			while (!stopping) {
				ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
				if (n <= 0)
					continue;
				buf[n] = '\0';
				if (strstr(buf, "WATCHDOG=1")) {
					std::lock_guard<std::mutex> g(lock);
					times.push_back(mono_ns());
				}
			}
		});
	}
	~PingListener()
	{
		stopping = true;
		reader.join();
		close(fd);
		unlink(path.c_str());
	}
	std::vector<int64_t> snapshot()
	{
		std::lock_guard<std::mutex> g(lock);
		return times;
	}
};

// Receive times of the heartbeats on the bare identifier.
struct BeatListener {
	struct mosquitto* mosq = nullptr;
	std::mutex lock;
	std::vector<int64_t> times;
	std::atomic<bool> subscribed{false};
	explicit BeatListener(int port)
	{
		mosq = mosquitto_new(nullptr, true, this);
		mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
		mosquitto_connect_callback_set(mosq, [](struct mosquitto* m, void*, int rc) {
			if (rc == 0)
				mosquitto_subscribe(m, nullptr, DRIVEN, 0);
		});
		mosquitto_subscribe_callback_set(mosq, [](struct mosquitto*, void* self, int, int, const int*) {
			static_cast<BeatListener*>(self)->subscribed = true;
		});
		mosquitto_message_callback_set(mosq, [](struct mosquitto*, void* self, const struct mosquitto_message*) {
			auto* l = static_cast<BeatListener*>(self);
			std::lock_guard<std::mutex> g(l->lock);
			l->times.push_back(mono_ns());
		});
		mosquitto_connect(mosq, "127.0.0.1", port, 60);
		mosquitto_loop_start(mosq);
	}
	~BeatListener()
	{
		mosquitto_disconnect(mosq);
		mosquitto_loop_stop(mosq, false);
		mosquitto_destroy(mosq);
	}
	std::vector<int64_t> snapshot()
	{
		std::lock_guard<std::mutex> g(lock);
		return times;
	}
};

size_t count_of(const std::string& text, const std::string& word)
{
	size_t n = 0;
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
		n++;
	return n;
}

double largest_gap_ms(const std::vector<int64_t>& t, int64_t from, int64_t to)
{
	int64_t last = from, gap = 0;
	for (int64_t x : t) {
		if (x < from || x > to)
			continue;
		gap = std::max(gap, x - last);
		last = x;
	}
	return static_cast<double>(std::max(gap, to - last)) / 1e6;
}

struct Condition {
	const char* name;
	bool fuse;
	bool stall;
	bool direct; // VEHICLED_LOG_BUFFER_KB=0
};

struct Result {
	double p50 = 0, p99 = 0, max = 0, late = 0, stop_ms = 0, ping_gap_ms = 0, beat_gap_ms = 0, lost = 0;
};

// A temporary directory removed last, after the mount over it is gone.
struct TempDir {
	std::string path = temp_dir("vehicled-log-stall");
	~TempDir()
	{
		std::string cmd = "rm -rf '" + path + "'";
		if (std::system(cmd.c_str()) != 0) {
		}
	}
};

bool one(const Condition& c, Result* r)
{
	TempDir temp;
	const std::string& dir = temp.path;
	Broker broker;
	LiveTap tap(dir + "/view.sock");
	StallMount fs;
	bool mounted = true;
	auto prepare = [&](const std::string& home) {
		if (!c.fuse)
			return;
		mkdir((home + "/log").c_str(), 0755);
		mkdir((dir + "/card").c_str(), 0755);
		mounted = fs.mount(dir + "/card", home + "/log");
	};
	PingListener pings(dir + "/notify");
	// A 2 s systemd watchdog: the drive watchdog's loop pings at least every second.
	std::map<std::string, std::string> env = {{"VEHICLED_SIM_VIEW_SOCKET", dir + "/view.sock"},
						  {"NOTIFY_SOCKET", dir + "/notify"},
						  {"WATCHDOG_USEC", "2000000"}};
	if (c.direct)
		env["VEHICLED_LOG_BUFFER_KB"] = "0";
	BeatListener beats(broker.port);
	Vehicle car("0101", broker, env, prepare);
	if (!mounted) {
		std::printf("log_stall: stall_fs did not mount\n");
		return false;
	}
	if (!car.wait_log("thread_mqtt_beat start", std::chrono::seconds(90))) {
		std::printf("log_stall: the controller did not start\n");
		return false;
	}
	// Past the first heartbeat (the status thread's first 5 s and the camera's start).
	int64_t wait_end = mono_ns() + 30000000000LL;
	while (beats.snapshot().empty() && mono_ns() < wait_end)
		usleep(50000);
	usleep(1000000);
	Publisher pub(broker.port);
	const std::string topic = std::string("app2dev/") + DRIVEN;
	const std::string expiry = std::to_string(time(nullptr) + 3600);
	const size_t lines_before = count_of(car.log(), DRIVE_LINE);
	const size_t writes_before = tap.count();
	std::vector<int64_t> sent(COMMANDS);
	const int64_t t0 = mono_ns();
	bool blocked = false;
	for (int i = 0; i < COMMANDS; i++) {
		sleep_until_ns(t0 + i * PERIOD_NS);
		if (c.stall && !blocked && mono_ns() - t0 >= STALL_FROM_NS) {
			fs.block();
			blocked = true;
		}
		sent[static_cast<size_t>(i)] = mono_ns();
		pub.publish(topic, drive_command(i, expiry, false));
	}
	sleep_until_ns(t0 + WINDOW_NS);
	const int64_t window_end = mono_ns();
	if (blocked)
		fs.release();
	usleep(1500000); // the applied commands of direct writes, once released

	std::vector<TraceWrite> writes = tap.writes_from(writes_before);
	std::vector<TraceWrite> drive_writes;
	std::vector<int64_t> neutral;
	for (const TraceWrite& w : writes) {
		if (w.value == 75)
			neutral.push_back(w.ns);
		else
			drive_writes.push_back(w);
	}
	std::vector<int64_t> applied = match_writes(drive_writes, 0, COMMANDS);
	std::vector<double> lat;
	int64_t last_applied = 0;
	for (int i = 0; i < COMMANDS; i++) {
		if (applied[static_cast<size_t>(i)] < 0)
			continue;
		double ms = static_cast<double>(applied[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)]) / 1e6;
		lat.push_back(ms);
		r->late += ms > 100.0;
		last_applied = std::max(last_applied, applied[static_cast<size_t>(i)]);
	}
	r->late += COMMANDS - static_cast<int>(lat.size());
	std::sort(lat.begin(), lat.end());
	if (!lat.empty()) {
		r->p50 = lat[lat.size() / 2];
		r->p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
		r->max = lat.back();
	}
	std::vector<int64_t> stops;
	for (int64_t n : neutral)
		if (n > last_applied && n < window_end)
			stops.push_back(n);
	r->stop_ms = stops.empty() ? -1 : static_cast<double>(stops.front() - last_applied) / 1e6;
	r->ping_gap_ms = largest_gap_ms(pings.snapshot(), t0, window_end);
	r->beat_gap_ms = largest_gap_ms(beats.snapshot(), t0, window_end);
	// What the log holds of the drive once the card takes writes again.
	int64_t log_end = mono_ns() + 10000000000LL;
	size_t lines = 0;
	while (mono_ns() < log_end) {
		lines = count_of(car.log(), DRIVE_LINE) - lines_before;
		if (lines >= static_cast<size_t>(COMMANDS))
			break;
		usleep(100000);
	}
	r->lost = static_cast<double>(COMMANDS) - static_cast<double>(lines);
	fs.unmount(); // before the vehicle's directory goes
	return true;
}

} // namespace

int main(int argc, char** argv)
{
	const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
	mosquitto_lib_init();
	const bool fuse = geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 && *STALL_FS_BINARY;
	const Condition conditions[] = {
		{"log on disk", false, false, false},
		{"log on FUSE, no stall", true, false, false},
		{"log on FUSE, writes held 10 s", true, true, false},
		{"the same, written directly (before)", true, true, true},
	};
	if (!fuse)
		std::printf("log_stall: no FUSE here (needs root, /dev/fuse and stall_fs): disk only\n");
	std::printf("log_stall_bench: car 0101 at 20 Hz for 8 s, %d runs, min-max\n", runs);
	std::printf("%-38s %15s %15s %17s %9s %15s %15s %15s %9s\n", "condition", "p50 ms", "p99 ms", "max ms",
		    "late>100", "stop ms", "ping gap ms", "beat gap ms", "lost");
	for (const Condition& c : conditions) {
		if (c.fuse && !fuse)
			continue;
		std::vector<Result> rs;
		for (int i = 0; i < runs; i++) {
			Result r;
			if (one(c, &r))
				rs.push_back(r);
		}
		if (rs.empty())
			continue;
		auto span = [&](double Result::*m, int prec) {
			double lo = rs[0].*m, hi = rs[0].*m;
			for (const Result& r : rs) {
				lo = std::min(lo, r.*m);
				hi = std::max(hi, r.*m);
			}
			char buf[48];
			snprintf(buf, sizeof buf, "%.*f-%.*f", prec, lo, prec, hi);
			return std::string(buf);
		};
		std::printf("%-38s %15s %15s %17s %9s %15s %15s %15s %9s\n", c.name, span(&Result::p50, 2).c_str(),
			    span(&Result::p99, 2).c_str(), span(&Result::max, 2).c_str(), span(&Result::late, 0).c_str(),
			    span(&Result::stop_ms, 0).c_str(), span(&Result::ping_gap_ms, 0).c_str(),
			    span(&Result::beat_gap_ms, 0).c_str(), span(&Result::lost, 0).c_str());
		std::fflush(stdout);
	}
	return 0;
}
