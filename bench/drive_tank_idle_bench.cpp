// Idle tank: the built controller as tank 0202 on a loopback broker, its whole-process CPU
// share over 20 s of idling before any trigger press and again after a press and release,
// when the firing watcher and its pool's reaper exist. Target: under 0.5% of one core after
// the press. CPU time is read per thread from /proc (nanoseconds), so the watcher's own share
// is shown as well.
#include "bench_support.h"

#include <dirent.h>
#include <mosquitto.h>
#include <set>

using namespace benchsupport;

namespace {

constexpr const char* MODEL = "0202";
constexpr const char* DEVICE_ID = "BM020200000001";
constexpr int IDLE_SECONDS = 20;

// CPU nanoseconds per thread of pid.
std::map<int, long long> thread_cpu_ns(pid_t pid)
{
	std::map<int, long long> out;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return out;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		long long ns = 0;
		std::istringstream(read_text(dir + "/" + e->d_name + "/schedstat")) >> ns;
		out[std::atoi(e->d_name)] = ns;
	}
	closedir(d);
	return out;
}

long long total(const std::map<int, long long>& m)
{
	long long sum = 0;
	for (const auto& [tid, ns] : m)
		sum += ns;
	return sum;
}

struct Idle {
	double percent;				// of one core, whole process
	std::map<int, long long> after;		// per-thread CPU at the end
	std::map<int, long long> used;		// per-thread CPU used in the interval
};

Idle measure_idle(pid_t pid, int seconds)
{
	auto before = thread_cpu_ns(pid);
	auto start = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(std::chrono::seconds(seconds));
	auto after = thread_cpu_ns(pid);
	double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
	Idle r{100.0 * static_cast<double>(total(after) - total(before)) / wall_ns, after, {}};
	for (const auto& [tid, ns] : after)
		r.used[tid] = ns - (before.count(tid) ? before.at(tid) : 0);
	return r;
}

std::string envelope(int type, const std::string& fields)
{
	return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{"token":"bench-token","token_time":")" +
	       std::to_string(time(nullptr) + 86400) + R"(",)" + fields + "}}";
}

} // namespace

int main()
{
	mosquitto_lib_init();
	Broker broker;
	std::string trace_dir = temp_dir("vehicled-bench-trace");
	std::string trace = trace_dir + "/trace";
	int rc = 0;
	{
		Vehicle tank(MODEL, broker, {{"VEHICLED_SIM_TRACE", trace}});
		struct mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
		mosquitto_int_option(pub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
		mosquitto_int_option(pub, MOSQ_OPT_TCP_NODELAY, 1);
		mosquitto_connect(pub, "127.0.0.1", broker.port, 60);
		mosquitto_loop_start(pub);
		const std::string topic = std::string("app2dev/") + DEVICE_ID;
		auto send = [&](const std::string& payload) {
			mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
		};

		// Start-up pauses about 13 s: drive forward until channel 2 shows it (94).
		bool up = false;
		for (int i = 0; i < 240 && !up; i++) {
			send(envelope(3, R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})"));
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
			up = read_text(trace).find(" pwmWrite 2 94\n") != std::string::npos;
		}
		if (!up) {
			std::printf("drive_tank_idle: the controller never applied a command\n%s\n", tank.log().c_str());
			rc = 1;
		} else {
			std::this_thread::sleep_for(std::chrono::seconds(2));
			Idle before = measure_idle(tank.pid, IDLE_SECONDS);
			std::set<int> threads_before;
			for (const auto& [tid, ns] : before.after)
				threads_before.insert(tid);

			send(envelope(4, R"("pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1})"));
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			send(envelope(4, R"("pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":0})"));
			std::this_thread::sleep_for(std::chrono::seconds(2));
			bool watcher = tank.log().find("线程池打开") != std::string::npos;
			Idle after = measure_idle(tank.pid, IDLE_SECONDS);
			long long pool_ns = 0;
			for (const auto& [tid, ns] : after.used)
				if (!threads_before.count(tid))
					pool_ns += ns;
			std::printf("drive_tank_idle, whole process over %d s idle (%% of one core):\n", IDLE_SECONDS);
			std::printf("  before any press            %6.3f %%\n", before.percent);
			std::printf("  after a press and release   %6.3f %%  (target < 0.5 %%; watcher %s)\n", after.percent,
				    watcher ? "started" : "NOT started");
			std::printf("  watcher and reaper threads  %6.3f %%\n",
				    100.0 * static_cast<double>(pool_ns) / (IDLE_SECONDS * 1e9));
			// Thread ids rise in start order: main, then the six workers in index order.
			static const char* names[] = {"main", "watchdog", "status", "camera", "mqtt", "time base", "audio"};
			std::printf("  per thread after the press:");
			size_t k = 0;
			for (int tid : threads_before) {
				double pct = 100.0 * static_cast<double>(after.used[tid]) / (IDLE_SECONDS * 1e9);
				std::printf(" %s %.3f%%", k < 7 ? names[k] : "other", pct);
				k++;
			}
			std::printf("\n");
		}
		mosquitto_disconnect(pub);
		mosquitto_loop_stop(pub, false);
		mosquitto_destroy(pub);
	}
	std::string cmd = "rm -rf '" + trace_dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	mosquitto_lib_cleanup();
	return rc;
}
