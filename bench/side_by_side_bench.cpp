// The running controller beside a bare libmosquitto subscriber on the same broker, in the same
// run, repeated; every figure is printed as median and min-max over the runs, in one table.
//
// Per run, on a private loopback broker (the driven board's PWM writes are timed through its
// live link, a copy into shared memory: the benchmark's instrument, see live_tap.h):
//   idle (60 s, in parallel): controllers 0101, 0202 and 0401 and an idle raw subscriber;
//       share of a core and runs on a processor per second (wake-ups), both summed over all
//       threads from /proc/<pid>/task/*/schedstat; VmRSS at the end of the window (a minute
//       after start-up), VmHWM and Private_Dirty.
//   latency: a driven 0101 (its simulated board's live link stamps each PWM write) and a raw
//       subscriber on its command topic; 100 commands a second.
//       Each command's controller latency (publish -> PWM write) is paired with its raw twin
//       (publish -> receive). The broker serves its subscribers in the order they subscribed,
//       so it is measured twice: raw subscribed first, then a new raw subscriber second.
//   ceiling: commands back to back, with the controller and that one raw subscriber the
//       broker's only subscribers: commands applied per second against messages received.
//   CPU per command: schedstat of both processes, all threads, over the 100/s window, a
//       5,000/s window and the back-to-back one, less each process's own idle rate.
//
// Usage: side_by_side_bench [runs, default 3] [commands at 100/s, default 2000]
//        [idle seconds, default 60]; BENCH_THREADS=1 also prints the controller's time per
//        thread in each window.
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
#include <mosquitto.h>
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

Sched sched(pid_t pid)
{
	Sched s;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return s;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		long long run = 0, wait = 0, count = 0;
		std::istringstream(read_text(dir + "/" + e->d_name + "/schedstat")) >> run >> wait >> count;
		s.run_ns += run;
		s.runs += count;
	}
	closedir(d);
	return s;
}

// Time on a processor per thread, by thread id (ids rise in start order: main, then the
// workers in index order, then threads started later).
std::map<int, Sched> thread_sched(pid_t pid)
{
	std::map<int, Sched> out;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return out;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		long long run = 0, wait = 0, count = 0;
		std::istringstream(read_text(dir + "/" + e->d_name + "/schedstat")) >> run >> wait >> count;
		out[std::atoi(e->d_name)] = {run, count};
	}
	closedir(d);
	return out;
}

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

// One whole run; false when something did not come up.
bool one_run(const std::string& self, Figures& f, int64_t latency_count, int idle_seconds)
{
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
		Vehicle driven("0101", broker, {{"VEHICLED_SIM_VIEW_SOCKET", dir + "/view.sock"}, {"VEHICLED_SIM_INPUTS", inputs}});
		auto idle_car = std::make_unique<Vehicle>("0101", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_INPUTS", inputs}});
		auto tank = std::make_unique<Vehicle>("0202", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_INPUTS", inputs}});
		auto head = std::make_unique<Vehicle>("0401", broker, std::map<std::string, std::string>{
			{"VEHICLED_SIM_INPUTS", inputs}});
		// The idle 0101 shares the driven one's topics; it is gone before the first command.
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
		std::vector<std::map<int, Sched>> threads_before;
		for (Idle& i : idle) {
			i.before = sched(i.pid);
			i.board_before = i.vehicle ? i.vehicle->board_sleeps() : 0;
			threads_before.push_back(thread_sched(i.pid));
		}
		int64_t t0 = mono_ns();
		std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
		double wall = static_cast<double>(mono_ns() - t0) / 1e9;
		double since_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		double driven_idle_ns = 0, raw_idle_ns = 0;
		for (size_t k = 0; std::getenv("BENCH_THREADS") && k < idle.size(); k++) {
			std::printf("  idle %s, wake-ups/s by thread, in start order:", idle[k].name);
			for (const auto& [tid, s] : thread_sched(idle[k].pid)) {
				long long before = threads_before[k].count(tid) ? threads_before[k].at(tid).runs : 0;
				std::printf(" %.1f", static_cast<double>(s.runs - before) / wall);
			}
			std::printf("\n");
		}
		for (Idle& i : idle) {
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
			}
			f.add("memory " + n + ": VmRSS (MiB)", static_cast<double>(status_kb(i.pid, "VmRSS:")) / 1024.0);
			f.add("memory " + n + ": VmHWM (MiB)", static_cast<double>(status_kb(i.pid, "VmHWM:")) / 1024.0);
			f.add("memory " + n + ": Private_Dirty (MiB)", static_cast<double>(private_dirty_kb(i.pid)) / 1024.0);
		}
		f.add("memory: seconds after start-up at the reading", since_start);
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
		cpu_figures(f, "at 100/s", second, driven_idle_ns, raw_idle_ns);

		constexpr int64_t PACED = 20000;
		Window paced = drive(pub, raw, driven.pid, tap, seq, PACED, 200000);
		seq += PACED;
		cpu_figures(f, "at 5000/s", paced, driven_idle_ns, raw_idle_ns);
		f.add("at 5000/s: lost controller / raw", static_cast<double>(lost(paced.applied) + lost(paced.received)));

		constexpr int64_t BURST = 20000;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		Window burst = drive(pub, raw, driven.pid, tap, seq, BURST, 0);
		seq += BURST;
		double ca = rate(burst.applied), ra = rate(burst.received);
		f.add("back to back: controller applied/s", ca);
		f.add("back to back: raw received/s", ra);
		f.add("back to back: ratio controller/raw", ra > 0 ? ca / ra : 0);
		f.add("back to back: lost controller / raw", static_cast<double>(lost(burst.applied) + lost(burst.received)));
		cpu_figures(f, "back to back", burst, driven_idle_ns, raw_idle_ns);
	}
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
