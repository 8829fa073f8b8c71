// The running controller beside a bare libmosquitto subscriber on the same broker, in the same
// run, repeated; every figure is printed as median and min-max over the runs, in one table,
// with the machine's load at each run's start and end (the machine may be shared).
//
// Per run, on a private loopback broker:
//   idle (60 s, in parallel): controllers 0101, 0202 and 0401 and an idle raw subscriber;
//       share of a core and runs on a processor per second (wake-ups), both summed over all
//       threads from /proc/<pid>/task/*/schedstat, beside their floors: the loops' own sleeps,
//       the library's (its select's 1 s time-out, and one wake of its network loop per
//       publish from another thread, counted on the broker), the simulated bus's sleeps
//       (counted by the board) and the log writer's wake-ups; VmRSS at the end of the window
//       (a minute after start-up), VmHWM and Private_Dirty.
//   latency: a driven 0101 whose simulated board's live link (a copy into shared memory, see
//       live_tap.h) stamps each PWM write, and a raw subscriber on its command topic; 100
//       commands a second. Each command's controller latency (publish -> PWM write) is paired
//       with its raw twin (publish -> receive). The broker serves its subscribers in the order
//       they subscribed, so it is measured twice: raw subscribed first, then a new raw
//       subscriber second.
//   ceiling: commands back to back, with that controller and the raw subscriber the broker's
//       only subscribers: commands applied per second against messages received.
//   CPU per command, without the live link or the trace: the real build and the log's floor
//       build (vehicled-logfloor: the log's level calls compiled to nothing), both on the
//       driven identifier, so that each command reaches them and the raw subscriber in the
//       same window; at 100/s, 5,000/s and back to back. Schedstat of all threads but the
//       watchdog's, less each thread's idle rate; the watchdog's thread (it skips device_stop
//       while driven) and the simulated bus's sleeps are shown apart. The log's whole cost is
//       the real build less the floor build. The tapped controller's CPU is shown too, as the
//       price of the instrument.
//
// Usage: side_by_side_bench [runs, default 3] [commands at 100/s, default 2000]
//        [idle seconds, default 60]; BENCH_THREADS=1 also prints wake-ups by thread idle and
//        the controller's time per thread in each latency window.
// The raw subscriber is this program run as "side_by_side_bench --raw <port> <topic> <file>":
// it stamps every message's receive time into a shared file by the "seq" of its payload.
#include "bench_publisher.h"
#include "bench_support.h"
#include "drive_commands.h"
#include "live_tap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <sys/mman.h>

using namespace benchsupport;

namespace {

constexpr int64_t SLOTS = 1 << 17;	// receive stamps, by seq modulo this
constexpr int64_t HEADER = 8;		// slot 0: subscribed flag, slot 1: messages received

// The stamp file shared with a raw subscriber process.
int64_t* map_stamps(const std::string& path, bool create)
{
	int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
	if (fd < 0)
		return nullptr;
	size_t bytes = static_cast<size_t>(HEADER + SLOTS) * sizeof(int64_t);
	if (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
		close(fd);
		return nullptr;
	}
	void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	return p == MAP_FAILED ? nullptr : static_cast<int64_t*>(p);
}

// ---- the raw subscriber process ----

int64_t* s_stamps = nullptr;
std::string s_topic;

int raw_main(int port, const std::string& topic, const std::string& file)
{
	s_stamps = map_stamps(file, false);
	s_topic = topic;
	if (!s_stamps)
		return 2;
	mosquitto_lib_init();
	struct mosquitto* m = mosquitto_new(nullptr, true, nullptr);
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
	mosquitto_connect_callback_set(m, [](struct mosquitto* c, void*, int rc) {
		if (rc == 0)
			mosquitto_subscribe(c, nullptr, s_topic.c_str(), 0);
	});
	mosquitto_subscribe_callback_set(m, [](struct mosquitto*, void*, int, int, const int*) {
		__atomic_store_n(&s_stamps[0], 1, __ATOMIC_RELEASE);
	});
	mosquitto_message_callback_set(m, [](struct mosquitto*, void*, const struct mosquitto_message* msg) {
		int64_t now = mono_ns();
		const char* p = static_cast<const char*>(msg->payload);
		const char* at = static_cast<const char*>(memmem(p, static_cast<size_t>(msg->payloadlen), "\"seq\":", 6));
		if (!at)
			return;
		int64_t seq = std::strtoll(at + 6, nullptr, 10);
		s_stamps[HEADER + (seq % SLOTS)] = now;
		__atomic_fetch_add(&s_stamps[1], 1, __ATOMIC_RELAXED);
	});
	if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
		return 3;
	mosquitto_loop_forever(m, -1, 1);
	return 0;
}

// ---- what the parent reads from /proc ----

struct Sched {
	long long run_ns = 0;	// time on a processor
	long long runs = 0;	// times put on a processor
};

std::map<int, long long> thread_run_ns(pid_t pid)
{
	std::map<int, long long> out;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return out;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		long long run = 0;
		std::istringstream(read_text(dir + "/" + e->d_name + "/schedstat")) >> run;
		out[std::atoi(e->d_name)] = run;
	}
	closedir(d);
	return out;
}

// Time on a processor by thread name (the workers are named; threads of one name summed).
std::map<std::string, Sched> named_sched(pid_t pid)
{
	std::map<std::string, Sched> out;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return out;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string task = dir + "/" + e->d_name;
		std::string name = read_text(task + "/comm");
		while (!name.empty() && name.back() == '\n')
			name.pop_back();
		long long run = 0, wait = 0, count = 0;
		std::istringstream(read_text(task + "/schedstat")) >> run >> wait >> count;
		out[name].run_ns += run;
		out[name].runs += count;
	}
	closedir(d);
	return out;
}

// All threads of pid.
Sched sched(pid_t pid)
{
	Sched s;
	for (const auto& [name, t] : named_sched(pid)) {
		s.run_ns += t.run_ns;
		s.runs += t.runs;
	}
	return s;
}

// What the controllers publish in the idle window, by the identifier in the topic: each
// publish made on another thread than the library's network loop wakes that loop once (the
// library's socket pair), a floor of the library's, not ours.
class PublishCounter {
public:
	explicit PublishCounter(int port)
	{
		m_ = mosquitto_new(nullptr, true, this);
		mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
		mosquitto_connect_callback_set(m_, [](struct mosquitto* c, void*, int rc) {
			if (rc == 0)
				mosquitto_subscribe(c, nullptr, "#", 0);
		});
		mosquitto_subscribe_callback_set(m_, [](struct mosquitto*, void* self, int, int, const int*) {
			static_cast<PublishCounter*>(self)->subscribed_ = true;
		});
		mosquitto_message_callback_set(m_, [](struct mosquitto*, void* self, const struct mosquitto_message* msg) {
			auto* me = static_cast<PublishCounter*>(self);
			std::lock_guard<std::mutex> g(me->lock_);
			me->topics_[msg->topic]++;
		});
		mosquitto_connect(m_, "127.0.0.1", port, 60);
		mosquitto_loop_start(m_);
		for (int i = 0; i < 500 && !subscribed_; i++)
			usleep(10000);
	}
	~PublishCounter()
	{
		mosquitto_disconnect(m_);
		mosquitto_loop_stop(m_, false);
		mosquitto_destroy(m_);
	}
	// Messages so far on the topics that the controller of id publishes on.
	long published_by(const std::string& id)
	{
		std::lock_guard<std::mutex> g(lock_);
		long n = 0;
		for (const auto& [topic, count] : topics_) {
			if (topic.find(id) != std::string::npos && topic.rfind("app2dev/", 0) != 0 && topic.rfind("ser2dev/", 0) != 0)
				n += count;
		}
		return n;
	}

private:
	struct mosquitto* m_ = nullptr;
	std::atomic<bool> subscribed_{false};
	std::mutex lock_;
	std::map<std::string, long> topics_;
};

long status_kb(pid_t pid, const char* key)
{
	std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	size_t n = std::strlen(key);
	while (std::getline(in, line))
		if (line.compare(0, n, key) == 0)
			return std::atol(line.c_str() + n);
	return -1;
}

long private_dirty_kb(pid_t pid)
{
	std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("Private_Dirty:", 0) == 0)
			return std::atol(line.c_str() + 14);
	return -1;
}

// ---- the figures ----

struct Figures {
	std::map<std::string, std::vector<double>> values;	// row name -> one value per run
	std::vector<std::string> order;
	void add(const std::string& name, double v)
	{
		if (!values.count(name))
			order.push_back(name);
		values[name].push_back(v);
	}
};

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

// ---- the driven controller ----

constexpr const char* DRIVEN = "BM010100000001";
constexpr const char* IDLE_SERIAL = "00000002"; // the idle 0101's, beside the driven one

// A raw subscriber process and its stamp file.
struct Raw {
	std::string file;
	int64_t* stamps = nullptr;
	pid_t pid = -1;
	Raw(const std::string& self, const std::string& dir, const std::string& name, int port, const std::string& topic)
	{
		file = dir + "/" + name + ".stamps";
		stamps = map_stamps(file, true);
		pid = spawn({self, "--raw", std::to_string(port), topic, file}, {}, dir + "/" + name + ".out");
		for (int i = 0; i < 500 && stamps && !__atomic_load_n(&stamps[0], __ATOMIC_ACQUIRE); i++)
			usleep(10000);
	}
	~Raw()
	{
		stop(pid);
		if (stamps)
			munmap(stamps, static_cast<size_t>(HEADER + SLOTS) * sizeof(int64_t));
	}
	bool subscribed() const { return stamps && __atomic_load_n(&stamps[0], __ATOMIC_ACQUIRE); }
	int64_t at(int64_t seq) const { return __atomic_load_n(&stamps[HEADER + seq % SLOTS], __ATOMIC_RELAXED); }
	void clear() { std::memset(stamps + HEADER, 0, static_cast<size_t>(SLOTS) * sizeof(int64_t)); }
};

struct Window {
	int64_t first = 0, count = 0;
	std::vector<int64_t> sent, applied, received;
	double seconds = 0;			// first publish to the end of the settle time
	Sched ctl, raw;				// CPU used over it
};

// Publishes count commands from seq first, one every interval_ns (0: back to back), waits for
// the last to settle, and collects both sides' times and CPU.
Window drive(Publisher& pub, Raw& raw, pid_t controller, LiveTap& tap, int64_t first, int64_t count,
	     int64_t interval_ns)
{
	const std::string topic = std::string("app2dev/") + DRIVEN;
	const std::string expiry = std::to_string(time(nullptr) + 86400);
	Window w;
	w.first = first;
	w.count = count;
	w.sent.resize(static_cast<size_t>(count));
	std::vector<std::string> payloads;
	for (int64_t i = 0; i < count; i++)
		payloads.push_back(drive_command(first + i, expiry));
	raw.clear();
	size_t offset = tap.count();
	Sched c0 = sched(controller), r0 = sched(raw.pid);
	auto threads0 = thread_run_ns(controller);
	int64_t start = mono_ns() + 2000000;
	sleep_until_ns(start);
	for (int64_t i = 0; i < count; i++) {
		if (interval_ns > 0)
			sleep_until_ns(start + i * interval_ns);
		w.sent[static_cast<size_t>(i)] = mono_ns();
		pub.publish(topic, payloads[static_cast<size_t>(i)]);
	}
	// Settle: the last command received and the board's writes still for 300 ms, or 10 s.
	int64_t settle_end = mono_ns() + 10000000000LL;
	const int64_t last = first + count - 1;
	while (mono_ns() < settle_end && raw.at(last) == 0)
		usleep(1000);
	size_t size = tap.count();
	for (int still = 0; still < 6 && mono_ns() < settle_end; still++) {
		usleep(50000);
		size_t now = tap.count();
		if (now != size)
			still = -1;
		size = now;
	}
	Sched c1 = sched(controller), r1 = sched(raw.pid);
	w.seconds = static_cast<double>(mono_ns() - start) / 1e9;
	w.ctl = {c1.run_ns - c0.run_ns, c1.runs - c0.runs};
	w.raw = {r1.run_ns - r0.run_ns, r1.runs - r0.runs};
	if (std::getenv("BENCH_THREADS")) {
		// Where the controller's time went, per thread, in us per command.
		std::printf("  %lld commands, every %lld us; us per command by thread, in start order:",
			    static_cast<long long>(count), static_cast<long long>(interval_ns / 1000));
		for (const auto& [tid, ns] : thread_run_ns(controller)) {
			long long before = threads0.count(tid) ? threads0.at(tid) : 0;
			std::printf(" %.1f", static_cast<double>(ns - before) / 1000.0 / static_cast<double>(count));
		}
		std::printf("; runs per command: controller %.2f, raw %.2f\n",
			    static_cast<double>(sched(controller).runs - c0.runs) / static_cast<double>(count),
			    static_cast<double>(sched(raw.pid).runs - r0.runs) / static_cast<double>(count));
	}
	w.applied = match_writes(tap.writes_from(offset), first, count);
	w.received.resize(static_cast<size_t>(count));
	for (int64_t i = 0; i < count; i++) {
		int64_t t = raw.at(first + i);
		w.received[static_cast<size_t>(i)] = t > 0 ? t : -1;
	}
	return w;
}

size_t lost(const std::vector<int64_t>& v)
{
	return static_cast<size_t>(std::count(v.begin(), v.end(), -1));
}

double rate(const std::vector<int64_t>& times)
{
	int64_t lo = INT64_MAX, hi = INT64_MIN;
	size_t n = 0;
	for (int64_t t : times) {
		if (t < 0)
			continue;
		lo = std::min(lo, t);
		hi = std::max(hi, t);
		n++;
	}
	return n > 1 && hi > lo ? static_cast<double>(n - 1) * 1e9 / static_cast<double>(hi - lo) : 0;
}

void latency_figures(Figures& f, const std::string& label, const Window& w)
{
	std::vector<double> c, r, d;
	for (size_t i = 0; i < w.sent.size(); i++) {
		if (w.applied[i] < 0 || w.received[i] < 0)
			continue;
		double cu = static_cast<double>(w.applied[i] - w.sent[i]) / 1000.0;
		double ru = static_cast<double>(w.received[i] - w.sent[i]) / 1000.0;
		c.push_back(cu);
		r.push_back(ru);
		d.push_back(cu - ru);
	}
	f.add(label + ": controller p50 (us)", percentile(c, 0.5));
	f.add(label + ": raw p50 (us)", percentile(r, 0.5));
	f.add(label + ": paired difference p50 (us)", percentile(d, 0.5));
	f.add(label + ": controller p99 (us)", percentile(c, 0.99));
	f.add(label + ": raw p99 (us)", percentile(r, 0.99));
	f.add(label + ": p99 ratio controller/raw", percentile(r, 0.99) > 0 ? percentile(c, 0.99) / percentile(r, 0.99) : 0);
	f.add(label + ": controller p99.9 (us)", percentile(c, 0.999));
	f.add(label + ": raw p99.9 (us)", percentile(r, 0.999));
	f.add(label + ": lost controller / raw", static_cast<double>(lost(w.applied) + lost(w.received)));
}

// CPU per command in microseconds, less the idle rate over the window.
double per_command_us(const Sched& used, double idle_ns_per_s, double seconds, int64_t count)
{
	double ns = static_cast<double>(used.run_ns) - idle_ns_per_s * seconds;
	return ns / 1000.0 / static_cast<double>(count);
}

void cpu_figures(Figures& f, const std::string& label, const Window& w, double ctl_idle, double raw_idle)
{
	double c = per_command_us(w.ctl, ctl_idle, w.seconds, w.count);
	double r = per_command_us(w.raw, raw_idle, w.seconds, w.count);
	f.add("CPU/command " + label + ": controller (us)", c);
	f.add("CPU/command " + label + ": raw (us)", r);
	f.add("CPU/command " + label + ": ratio controller/raw", r > 0 ? c / r : 0);
}

// ---- the CPU windows: controllers without the live link or the trace ----

// The drive watchdog's thread: it skips device_stop while commands come, so its idle rate is
// no part of a command's cost; its time is shown apart.
constexpr const char* WATCHDOG_THREAD = "exit_time";

// One controller of the CPU windows: the real build or the log's floor build, both on the
// driven identifier, so that each command reaches both and the raw subscriber.
struct CpuSide {
	std::string name;
	std::unique_ptr<Vehicle> v;
	std::map<std::string, double> idle_ns_per_s; // by thread name
	double idle_runs_per_s = 0;
	double idle_board_per_s = 0;
};

struct CpuWindow {
	int64_t count = 0;
	double seconds = 0;
	std::vector<std::map<std::string, Sched>> used; // per side, by thread name
	std::vector<uint64_t> applied;                   // per side: channel changes seen
	std::vector<uint64_t> board_sleeps;              // per side
	Sched raw;
	size_t raw_lost = 0;
};

std::map<std::string, Sched> minus(const std::map<std::string, Sched>& after, const std::map<std::string, Sched>& before)
{
	std::map<std::string, Sched> d;
	for (const auto& [name, a] : after) {
		Sched b = before.count(name) ? before.at(name) : Sched{};
		d[name] = {a.run_ns - b.run_ns, a.runs - b.runs};
	}
	return d;
}

// Publishes count commands from seq first, one every interval_ns (0: back to back), and waits
// until the raw subscriber has the last and every side's board has been still for 300 ms.
CpuWindow cpu_drive(Publisher& pub, Raw& raw, std::vector<CpuSide>& sides, int64_t first, int64_t count,
		    int64_t interval_ns)
{
	const std::string topic = std::string("app2dev/") + DRIVEN;
	const std::string expiry = std::to_string(time(nullptr) + 86400);
	std::vector<std::string> payloads;
	for (int64_t i = 0; i < count; i++)
		payloads.push_back(drive_command(first + i, expiry));
	raw.clear();
	CpuWindow w;
	w.count = count;
	std::vector<std::map<std::string, Sched>> before;
	std::vector<uint64_t> writes0, sleeps0;
	for (CpuSide& c : sides) {
		before.push_back(named_sched(c.v->pid));
		writes0.push_back(c.v->board_writes());
		sleeps0.push_back(c.v->board_sleeps());
	}
	Sched r0 = sched(raw.pid);
	int64_t start = mono_ns() + 2000000;
	sleep_until_ns(start);
	for (int64_t i = 0; i < count; i++) {
		if (interval_ns > 0)
			sleep_until_ns(start + i * interval_ns);
		pub.publish(topic, payloads[static_cast<size_t>(i)]);
	}
	int64_t settle_end = mono_ns() + 10000000000LL;
	const int64_t last = first + count - 1;
	while (mono_ns() < settle_end && raw.at(last) == 0)
		usleep(1000);
	auto writes = [&] {
		uint64_t n = 0;
		for (CpuSide& c : sides)
			n += c.v->board_writes();
		return n;
	};
	uint64_t seen = writes();
	for (int still = 0; still < 6 && mono_ns() < settle_end; still++) {
		usleep(50000);
		uint64_t now = writes();
		if (now != seen)
			still = -1;
		seen = now;
	}
	w.seconds = static_cast<double>(mono_ns() - start) / 1e9;
	for (size_t k = 0; k < sides.size(); k++) {
		w.used.push_back(minus(named_sched(sides[k].v->pid), before[k]));
		w.applied.push_back(sides[k].v->board_writes() - writes0[k]);
		w.board_sleeps.push_back(sides[k].v->board_sleeps() - sleeps0[k]);
	}
	Sched r1 = sched(raw.pid);
	w.raw = {r1.run_ns - r0.run_ns, r1.runs - r0.runs};
	for (int64_t i = 0; i < count; i++)
		w.raw_lost += raw.at(first + i) == 0;
	return w;
}

// CPU per command of each side (all threads but the watchdog's, less their idle rate), of the
// raw subscriber, their ratios and the log's whole cost: the real build less the floor build.
void cpu_side_figures(Figures& f, const std::string& label, const CpuWindow& w, const std::vector<CpuSide>& sides,
		      double raw_idle_ns)
{
	const double n = static_cast<double>(w.count);
	double r = per_command_us(w.raw, raw_idle_ns, w.seconds, w.count);
	f.add("CPU/command " + label + ": raw (us)", r);
	std::vector<double> per;
	for (size_t k = 0; k < sides.size(); k++) {
		double ns = 0, watchdog = 0, watchdog_idle = 0;
		for (const auto& [name, used] : w.used[k]) {
			double idle = sides[k].idle_ns_per_s.count(name) ? sides[k].idle_ns_per_s.at(name) : 0;
			if (name == WATCHDOG_THREAD) {
				watchdog = static_cast<double>(used.run_ns);
				watchdog_idle = idle * w.seconds;
				continue;
			}
			ns += static_cast<double>(used.run_ns) - idle * w.seconds;
		}
		double c = ns / 1000.0 / n;
		per.push_back(c);
		const std::string& who = sides[k].name;
		f.add("CPU/command " + label + ": " + who + " (us)", c);
		f.add("CPU/command " + label + ": " + who + "/raw", r > 0 ? c / r : 0);
		f.add("CPU/command " + label + ": " + who + ", watchdog thread apart (us)", watchdog / 1000.0 / n);
		f.add("CPU/command " + label + ": " + who + ", watchdog's idle delta apart (us)",
		      (watchdog_idle - watchdog) / 1000.0 / n);
		f.add("CPU/command " + label + ": " + who + ", the simulated bus's sleeps per command",
		      static_cast<double>(w.board_sleeps[k]) / n);
		f.add("CPU/command " + label + ": " + who + ", commands not applied",
		      w.applied[k] >= static_cast<uint64_t>(w.count) ? 0.0 : static_cast<double>(w.count) - static_cast<double>(w.applied[k]));
	}
	if (per.size() == 2) {
		f.add("CPU/command " + label + ": the log's whole cost, controller - floor (us)", per[0] - per[1]);
		f.add("CPU/command " + label + ": the log's whole cost, % of raw", r > 0 ? 100.0 * (per[0] - per[1]) / r : 0);
	}
	f.add("CPU/command " + label + ": raw lost", static_cast<double>(w.raw_lost));
}

// Starts the CPU windows' controllers, waits until each applies a command, and takes each
// one's idle rate by thread over idle_seconds.
bool cpu_sides_up(std::vector<CpuSide>& sides, Publisher& pub, const Broker& broker, const std::string& inputs,
		  int64_t& seq, int idle_seconds)
{
	sides.push_back({"controller", nullptr, {}, 0, 0});
	sides.back().v = std::make_unique<Vehicle>("0101", broker, std::map<std::string, std::string>{{"VEHICLED_SIM_INPUTS", inputs}});
#ifdef VEHICLED_FLOOR_BINARY
	sides.push_back({"floor build", nullptr, {}, 0, 0});
	sides.back().v = std::make_unique<Vehicle>("0101", broker, std::map<std::string, std::string>{{"VEHICLED_SIM_INPUTS", inputs}},
						   nullptr, "00000001", VEHICLED_FLOOR_BINARY);
#endif
	const std::string topic = std::string("app2dev/") + DRIVEN;
	const std::string expiry = std::to_string(time(nullptr) + 86400);
	std::vector<bool> up(sides.size(), false);
	for (int i = 0; i < 900; i++) {
		std::vector<uint64_t> before;
		for (CpuSide& c : sides)
			before.push_back(c.v->board_writes());
		pub.publish(topic, drive_command(seq++, expiry));
		usleep(100000);
		bool all = true;
		for (size_t k = 0; k < sides.size(); k++) {
			up[k] = up[k] || sides[k].v->board_writes() > before[k];
			all = all && up[k];
		}
		if (all)
			break;
	}
	for (size_t k = 0; k < sides.size(); k++) {
		if (!up[k]) {
			std::printf("side_by_side: the %s never applied a command\n", sides[k].name.c_str());
			return false;
		}
	}
	// Past the status thread's first 5 s and the watchdog's first stop.
	std::this_thread::sleep_for(std::chrono::seconds(8));
	std::vector<std::map<std::string, Sched>> before;
	std::vector<uint64_t> sleeps0;
	for (CpuSide& c : sides) {
		before.push_back(named_sched(c.v->pid));
		sleeps0.push_back(c.v->board_sleeps());
	}
	int64_t t0 = mono_ns();
	std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
	double wall = static_cast<double>(mono_ns() - t0) / 1e9;
	for (size_t k = 0; k < sides.size(); k++) {
		for (const auto& [name, used] : minus(named_sched(sides[k].v->pid), before[k])) {
			sides[k].idle_ns_per_s[name] = static_cast<double>(used.run_ns) / wall;
			sides[k].idle_runs_per_s += static_cast<double>(used.runs) / wall;
		}
		sides[k].idle_board_per_s = static_cast<double>(sides[k].v->board_sleeps() - sleeps0[k]) / wall;
	}
	return true;
}

// One whole run; false when something did not come up.
double loadavg_1min()
{
	double load = -1;
	std::istringstream(read_text("/proc/loadavg")) >> load;
	return load;
}

bool one_run(const std::string& self, Figures& f, int64_t latency_count, int idle_seconds)
{
	// The machine is shared: its load stands beside the figures of each run.
	f.add("machine: 1-minute load average at the run's start", loadavg_1min());
	Broker broker;
	std::string dir = temp_dir("vehicled-side-by-side");
	// The instrument on the driven board: its live link (see live_tap.h); the controller's log
	// stays on disk.
	LiveTap tap(dir + "/view.sock");
	if (!tap.listening()) {
		std::printf("side_by_side: cannot listen on %s/view.sock\n", dir.c_str());
		return false;
	}
	std::string inputs = dir + "/inputs";
	write_text(inputs, "ina226.bus_voltage=11.8\nads1115.ain2=1.0\n");
	const std::string topic = std::string("app2dev/") + DRIVEN;
	bool ok = true;
	{
		// Subscribed before the controller: the broker serves it first.
		auto raw_first = std::make_unique<Raw>(self, dir, "raw-first", broker.port, topic);
		auto driven_ptr = std::make_unique<Vehicle>("0101", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_VIEW_SOCKET", dir + "/view.sock"}, {"VEHICLED_SIM_INPUTS", inputs}});
		Vehicle& driven = *driven_ptr;
		// The idle 0101 has an identifier of its own, so that its publishes are counted apart.
		auto idle_car = std::make_unique<Vehicle>("0101", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_INPUTS", inputs}}, nullptr, IDLE_SERIAL);
		auto tank = std::make_unique<Vehicle>("0202", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_INPUTS", inputs}});
		auto head = std::make_unique<Vehicle>("0401", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_INPUTS", inputs}});
		auto start = std::chrono::steady_clock::now();
		for (Vehicle* v : {&driven, idle_car.get(), tank.get(), head.get()}) {
			if (!v->wait_log("thread_mqtt_beat start", std::chrono::seconds(90))) {
				std::printf("side_by_side: a controller did not start\n%s\n", v->log().c_str());
				return false;
			}
		}
		if (!raw_first->subscribed()) {
			std::printf("side_by_side: the raw subscriber did not subscribe\n");
			return false;
		}
		// Past the status thread's first 5 s, the camera's first start and the first
		// heartbeats.
		std::this_thread::sleep_for(std::chrono::seconds(8));

		// Idle, all in parallel.
		struct Idle {
			const char* name;
			pid_t pid;
			const Vehicle* vehicle;   // none for the raw subscriber
			Sched before;
			uint64_t board_before = 0;
		};
		std::vector<Idle> idle = {{"0101", idle_car->pid, idle_car.get(), {}}, {"0202", tank->pid, tank.get(), {}},
					  {"0401", head->pid, head.get(), {}}, {"raw subscriber", raw_first->pid, nullptr, {}},
					  {"driven 0101", driven.pid, &driven, {}}};
		std::vector<std::map<std::string, Sched>> named_before;
		// Unsubscribed again after the idle window: it must not be a subscriber of the commands.
		auto published = std::make_unique<PublishCounter>(broker.port);
		std::map<std::string, long> published_before;
		for (const char* id : {"BM010100000002", "BM020200000001", "BM040100000001"})
			published_before[id] = published->published_by(id);
		for (Idle& i : idle) {
			named_before.push_back(named_sched(i.pid));
			i.before = sched(i.pid);
			i.board_before = i.vehicle ? i.vehicle->board_sleeps() : 0;
		}
		int64_t t0 = mono_ns();
		std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
		double wall = static_cast<double>(mono_ns() - t0) / 1e9;
		double since_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		double driven_idle_ns = 0, raw_idle_ns = 0;
		for (size_t k = 0; std::getenv("BENCH_THREADS") && k < idle.size(); k++) {
			std::printf("  idle %s, wake-ups/s by thread:", idle[k].name);
			for (const auto& [name, s] : minus(named_sched(idle[k].pid), named_before[k]))
				std::printf(" %s %.2f", name.c_str(), static_cast<double>(s.runs) / wall);
			std::printf("\n");
		}
		for (size_t k = 0; k < idle.size(); k++) {
			Idle& i = idle[k];
			Sched after = sched(i.pid);
			double ns = static_cast<double>(after.run_ns - i.before.run_ns);
			double runs = static_cast<double>(after.runs - i.before.runs);
			std::string n = i.name;
			if (n == "driven 0101") {
				driven_idle_ns = ns / wall;
				continue;
			}
			if (n == "raw subscriber")
				raw_idle_ns = ns / wall;
			f.add("idle " + n + ": % of a core", 100.0 * ns / 1e9 / wall);
			f.add("idle " + n + ": wake-ups/s", runs / wall);
			if (i.vehicle) {
				// The simulated board's own sleeps (its bus waits, spun on the board itself)
				// and what is left: the controller's own wake-ups.
				double board = static_cast<double>(i.vehicle->board_sleeps() - i.board_before);
				f.add("idle " + n + ": of which the simulated board's sleeps/s", board / wall);
				f.add("idle " + n + ": the controller's own wake-ups/s", (runs - board) / wall);
				// What the loops' own sleeps prescribe: the watchdog's 100 ms and the status
				// cycle, 100 ms on the cars and the head; on the tank 45 ms plus the turret
				// reading's 10 ms conversion wait, two sleeps a cycle once that read is back
				// in its own cycle.
				const double floor = n == "0202" ? 1000.0 / 100 + 2 * 1000.0 / (45 + 10) : 2 * 1000.0 / 100;
				f.add("idle " + n + ": floor of its loops' sleeps/s", floor);
				// The library's own: its network loop's select times out once a second, and
				// each publish from the status thread wakes that loop through its socket pair.
				const std::string id = "BM" + n + (n == "0101" ? IDLE_SERIAL : "00000001");
				const double publishes = static_cast<double>(published->published_by(id) - published_before[id]) / wall;
				const double library = 1.0 + publishes;
				f.add("idle " + n + ": floor of the library's select and publish wakes/s", library);
				auto named = minus(named_sched(i.pid), named_before[k]);
				const double writer = named.count("zlog-writer") ? static_cast<double>(named["zlog-writer"].runs) / wall : 0;
				f.add("idle " + n + ": of which the log writer's wake-ups/s", writer);
				f.add("idle " + n + ": our own share beyond the floors/s", (runs - board) / wall - floor - library);
				f.add("idle " + n + ": our own share beyond the floors and the log writer/s",
				      (runs - board) / wall - floor - library - writer);
			}
			f.add("memory " + n + ": VmRSS (MiB)", static_cast<double>(status_kb(i.pid, "VmRSS:")) / 1024.0);
			f.add("memory " + n + ": VmHWM (MiB)", static_cast<double>(status_kb(i.pid, "VmHWM:")) / 1024.0);
			f.add("memory " + n + ": Private_Dirty (MiB)", static_cast<double>(private_dirty_kb(i.pid)) / 1024.0);
		}
		f.add("memory: seconds after start-up at the reading", since_start);
		published.reset();
		idle_car.reset();
		tank.reset();
		head.reset();

		Publisher pub(broker.port);
		// Probe until the controller applies a command.
		int64_t seq = 0;
		bool up = false;
		for (int i = 0; i < 100 && !up; i++) {
			Window probe = drive(pub, *raw_first, driven.pid, tap, seq++, 1, 0);
			up = probe.applied[0] >= 0;
		}
		if (!up) {
			std::printf("side_by_side: the controller never applied a command\n%s\n", driven.log().c_str());
			return false;
		}
		Window first = drive(pub, *raw_first, driven.pid, tap, seq, latency_count, 10000000);
		seq += latency_count;
		latency_figures(f, "latency, raw subscribed first", first);

		raw_first.reset();
		Raw raw(self, dir, "raw-second", broker.port, topic);
		Window second = drive(pub, raw, driven.pid, tap, seq, latency_count, 10000000);
		seq += latency_count;
		latency_figures(f, "latency, raw subscribed second", second);
		// The instrument's own price, for comparison with the CPU windows below.
		cpu_figures(f, "at 100/s with the live link", second, driven_idle_ns, raw_idle_ns);

		constexpr int64_t BURST = 20000;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		Window burst = drive(pub, raw, driven.pid, tap, seq, BURST, 0);
		seq += BURST;
		double ca = rate(burst.applied), ra = rate(burst.received);
		f.add("back to back: controller applied/s", ca);
		f.add("back to back: raw received/s", ra);
		f.add("back to back: ratio controller/raw", ra > 0 ? ca / ra : 0);
		f.add("back to back: lost controller / raw", static_cast<double>(lost(burst.applied) + lost(burst.received)));
		cpu_figures(f, "back to back with the live link", burst, driven_idle_ns, raw_idle_ns);

		// CPU per command without the live link or the trace: the real build and the log's
		// floor build on the driven identifier, each command reaching both and the raw
		// subscriber, in the same windows.
		driven_ptr.reset();
		std::vector<CpuSide> sides;
		if (!cpu_sides_up(sides, pub, broker, inputs, seq, std::min(idle_seconds, 20)))
			return false;
		for (const CpuSide& c : sides) {
			f.add("CPU windows, idle before them: " + c.name + " wake-ups/s", c.idle_runs_per_s);
			f.add("CPU windows, idle before them: " + c.name + ", of which the simulated bus's sleeps/s",
			      c.idle_board_per_s);
		}
		CpuWindow slow = cpu_drive(pub, raw, sides, seq, latency_count, 10000000);
		seq += latency_count;
		cpu_side_figures(f, "at 100/s", slow, sides, raw_idle_ns);
		constexpr int64_t PACED = 20000;
		CpuWindow paced = cpu_drive(pub, raw, sides, seq, PACED, 200000);
		seq += PACED;
		cpu_side_figures(f, "at 5000/s", paced, sides, raw_idle_ns);
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		CpuWindow b2b = cpu_drive(pub, raw, sides, seq, BURST, 0);
		seq += BURST;
		cpu_side_figures(f, "back to back", b2b, sides, raw_idle_ns);
	}
	f.add("machine: 1-minute load average at the run's end", loadavg_1min());
	if (tap.laps_lost() > 0)
		std::printf("side_by_side: the live link's reader fell a ring behind %ld times\n", tap.laps_lost());
	std::string cmd = "rm -rf '" + dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	return ok;
}

void print(const Figures& f, int runs)
{
	std::printf("%-58s %12s %25s\n", "figure", "median", "min - max");
	for (const std::string& name : f.order) {
		std::vector<double> v = f.values.at(name);
		std::sort(v.begin(), v.end());
		std::printf("%-58s %12.2f %12.2f - %-12.2f (%zu of %d runs)\n", name.c_str(), v[v.size() / 2], v.front(),
			    v.back(), v.size(), runs);
	}
}

} // namespace

int main(int argc, char** argv)
{
	if (argc == 5 && std::string(argv[1]) == "--raw")
		return raw_main(std::atoi(argv[2]), argv[3], argv[4]);
	int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
	int64_t latency_count = argc > 2 ? std::max(100LL, std::atoll(argv[2])) : 2000;
	int idle_seconds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 60;
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return 1;
	self[n] = '\0';
	cpu_set_t cpus;
	int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
	std::printf("side_by_side: %d runs on %d cores, %lld commands at 100/s per order, %d s idle\n", runs, cores,
		    static_cast<long long>(latency_count), idle_seconds);
	std::fflush(stdout);
	mosquitto_lib_init();
	Figures f;
	int done = 0;
	for (int r = 0; r < runs; r++) {
		if (one_run(self, f, latency_count, idle_seconds))
			done++;
		std::fprintf(stderr, "side_by_side: run %d of %d done\n", r + 1, runs);
	}
	mosquitto_lib_cleanup();
	print(f, runs);
	return done == runs ? 0 : 1;
}
