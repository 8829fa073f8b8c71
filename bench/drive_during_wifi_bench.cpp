// Drive path while a Wi-Fi change runs: the built controller (car 0101, simulated Wi-Fi world
// of sim/bin) receives drive commands at 100/s from a client on a loopback broker, first with
// nothing else to do (idle), then while it carries out a Wi-Fi change to a network without
// internet: connect, 15 s settle, four failed internet tests, back to the default network,
// 15 s settle, report 3004 with status 8. Each command's time from publish to its PWM write on
// the simulated board's trace (monotonic clock, shared by the processes) is its latency.
// Idle and change are measured side by side in every round; the figure is the change's p99
// against the idle p99 of the same round. Goal: at most x1.5.
// Usage: drive_during_wifi_bench [rounds, default 3] [commands per phase, default 1500]
#include "bench_support.h"
#include "drive_commands.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mosquitto.h>
#include <mutex>
#include <sys/stat.h>

using namespace benchsupport;

namespace {

constexpr const char* MODEL = "0101";
constexpr const char* DEVICE_ID = "BM010100000001";
constexpr int64_t INTERVAL_NS = 10000000; // 100 commands/s, a driver's stick rate

// A libmosquitto client with its own network thread; counts the 3004 reports it receives.
struct Client {
	struct mosquitto* mosq = nullptr;
	std::atomic<bool> connected{false};
	std::atomic<bool> subscribed{false};
	std::mutex lock;
	std::vector<std::string> reports;

	explicit Client(int port)
	{
		mosq = mosquitto_new(nullptr, true, this);
		mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
		mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
		mosquitto_connect_callback_set(mosq, [](struct mosquitto*, void* self, int rc) {
			static_cast<Client*>(self)->connected = rc == 0;
		});
		mosquitto_subscribe_callback_set(mosq, [](struct mosquitto*, void* self, int, int, const int*) {
			static_cast<Client*>(self)->subscribed = true;
		});
		mosquitto_message_callback_set(mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* m) {
			std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
			if (text.find("\"message_type\":3004") == std::string::npos)
				return;
			auto* c = static_cast<Client*>(self);
			std::lock_guard<std::mutex> guard(c->lock);
			c->reports.push_back(text);
		});
		mosquitto_connect(mosq, "127.0.0.1", port, 60);
		mosquitto_loop_start(mosq);
		for (int i = 0; i < 500 && !connected; i++)
			usleep(10000);
	}
	~Client()
	{
		mosquitto_disconnect(mosq);
		mosquitto_loop_stop(mosq, false);
		mosquitto_destroy(mosq);
	}
	void subscribe(const std::string& topic)
	{
		mosquitto_subscribe(mosq, nullptr, topic.c_str(), 0);
		for (int i = 0; i < 500 && !subscribed; i++)
			usleep(10000);
	}
	void publish(const std::string& topic, const std::string& payload)
	{
		mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
	}
	size_t report_count()
	{
		std::lock_guard<std::mutex> guard(lock);
		return reports.size();
	}
};

struct Phase {
	double p50 = 0, p99 = 0, max = 0; // microseconds
	size_t lost = 0;
};

// Publishes count commands from seq first at 100/s and measures them.
Phase drive(Client& pub, const std::string& trace, int64_t first, int64_t count)
{
	const std::string topic = std::string("app2dev/") + DEVICE_ID;
	const std::string expiry = std::to_string(time(nullptr) + 86400);
	std::vector<std::string> payloads;
	for (int64_t i = 0; i < count; i++)
		payloads.push_back(drive_command(first + i, expiry, false));
	size_t offset = file_size(trace);
	std::vector<int64_t> sent(static_cast<size_t>(count));
	int64_t start = mono_ns() + 10000000;
	for (int64_t i = 0; i < count; i++) {
		sleep_until_ns(start + i * INTERVAL_NS);
		sent[static_cast<size_t>(i)] = mono_ns();
		pub.publish(topic, payloads[static_cast<size_t>(i)]);
	}
	std::this_thread::sleep_for(std::chrono::seconds(1));
	std::vector<int64_t> applied = applied_times(trace, offset, first, count);
	std::vector<double> us;
	Phase p;
	for (size_t i = 0; i < applied.size(); i++) {
		if (applied[i] < 0)
			p.lost++;
		else
			us.push_back(static_cast<double>(applied[i] - sent[i]) / 1000.0);
	}
	if (us.empty())
		return p;
	std::sort(us.begin(), us.end());
	p.p50 = us[us.size() / 2];
	p.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
	p.max = us.back();
	return p;
}

struct Range {
	double lo = 1e300, hi = -1e300;
	void add(double v)
	{
		lo = std::min(lo, v);
		hi = std::max(hi, v);
	}
};

} // namespace

int main(int argc, char** argv)
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0); // each round shows as it ends
	int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
	int64_t count = argc > 2 ? std::max<int64_t>(200, std::atoll(argv[2])) : 1500;
	mosquitto_lib_init();
	Broker broker;
	std::string trace_dir = temp_dir("vehicled-bench-trace");
	std::string trace = trace_dir + "/trace";
	int status = 0;
	{
		Vehicle car(MODEL, broker, {{"VEHICLED_SIM_TRACE", trace}});
		Client pub(broker.port);
		Client backend(broker.port);
		backend.subscribe(DEVICE_ID);
		const std::string topic = std::string("app2dev/") + DEVICE_ID;

		// Start-up pauses about 13 s before the MQTT thread subscribes, and the Wi-Fi
		// start-up check follows 5 s after the workers start: probe until a command comes
		// through, then let the check pass.
		int64_t seq = 0;
		bool up = false;
		for (int i = 0; i < 240 && !up; i++) {
			Phase probe = drive(pub, trace, seq, 1);
			seq++;
			up = probe.lost == 0;
		}
		if (!up) {
			std::printf("drive_during_wifi: the controller never applied a command\n%s\n", car.log().c_str());
			return 1;
		}
		std::this_thread::sleep_for(std::chrono::seconds(8));

		const std::string change = R"({"head":{"message_type":2004},"body":{"wifi_ssid":"cafe-guest",)"
					   R"("wifi_password":"latte123","wifi_status":1}})";
		Range idle_p50, idle_p99, change_p50, change_p99, ratio;
		std::printf("drive_during_wifi: %lld commands at 100/s per phase, publish -> PWM write\n",
			    static_cast<long long>(count));
		for (int r = 0; r < rounds; r++) {
			Phase idle = drive(pub, trace, seq, count);
			seq += count;
			size_t reports = backend.report_count();
			pub.publish(topic, change);
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			Phase busy = drive(pub, trace, seq, count);
			seq += count;
			// The change ends with its 3004 report (about 35 s after the request).
			bool ended = false;
			for (int i = 0; i < 600 && !ended; i++) {
				ended = backend.report_count() > reports;
				if (!ended)
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
			std::printf("  round %d  idle    p50 %8.1f us  p99 %8.1f us  max %9.1f us  lost %zu\n", r + 1,
				    idle.p50, idle.p99, idle.max, idle.lost);
			std::printf("           change  p50 %8.1f us  p99 %8.1f us  max %9.1f us  lost %zu%s\n",
				    busy.p50, busy.p99, busy.max, busy.lost, ended ? "" : "  (no 3004 report)");
			idle_p50.add(idle.p50);
			idle_p99.add(idle.p99);
			change_p50.add(busy.p50);
			change_p99.add(busy.p99);
			ratio.add(idle.p99 > 0 ? busy.p99 / idle.p99 : 0);
			if (!ended || idle.lost > 0 || busy.lost > 0)
				status = 1;
		}
		std::printf("drive_during_wifi over %d rounds (min-max):\n", rounds);
		std::printf("  idle    p50 %.1f-%.1f us  p99 %.1f-%.1f us\n", idle_p50.lo, idle_p50.hi, idle_p99.lo, idle_p99.hi);
		std::printf("  change  p50 %.1f-%.1f us  p99 %.1f-%.1f us\n", change_p50.lo, change_p50.hi, change_p99.lo,
			    change_p99.hi);
		std::printf("  change p99 / idle p99  x%.2f-x%.2f (goal: at most x1.5)\n", ratio.lo, ratio.hi);
	}
	std::string cmd = "rm -rf '" + trace_dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	mosquitto_lib_cleanup();
	return status;
}
