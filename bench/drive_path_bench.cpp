// Drive path, end to end: a client publishes drive commands on a loopback broker; the built
// controller (car 0101, logging as in service) applies each one as a hardware-PWM write on the
// simulated board, whose trace stamps it on the monotonic clock shared by all processes here.
// Plain libmosquitto subscribers on the same topic receive the same messages in the same run:
// the raw broker hop beside which the controller is judged. The broker hands a message to its
// subscribers one after the other, in the order they subscribed, and each hand-over costs the
// next one tens of microseconds; so one raw subscriber is served before the controller and one
// after it, and the controller's figures are set beside both.
//   latency:    100 commands/s, publish -> PWM write (controller) and publish -> receive (raw)
//   throughput: commands back to back, applied per second against received per second, with
//               the controller and one raw subscriber as the broker's only subscribers
// One run without spread: side_by_side_bench gives the same figures over several runs.
//   paced:      5,000 commands/s, commands lost
// Usage: drive_path_bench [latency commands, default 10000]; DRIVE_PATH_DUMP=file writes the
// latency run's times per command (publish, PWM write, raw receive before and after the
// controller; ns, -1 when lost).
// The commands pass the authorization gate: one unexpired token throughout. The first gated
// command sends a verification request that nobody answers; until a refusal arrives the gate
// stays open, so no back-end is needed.
#include "bench_support.h"
#include "drive_commands.h"

#include "core/gpio.h"
#include "core/json_arena.h"
#include "core/json_util.h"
#include "core/settings.h"
#include "logger/mylog.h"
#include "messaging/dispatch.h"
#include "motion/device_control.h"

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

// A libmosquitto client with its own network thread and TCP_NODELAY. As a subscriber it keeps
// the receive time of every message by the "seq" in its payload.
struct Client {
	struct mosquitto* mosq = nullptr;
	std::mutex lock;
	std::vector<std::pair<int64_t, int64_t>> received;	// seq, receive ns
	std::atomic<bool> connected{false};
	std::atomic<bool> subscribed{false};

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
			int64_t now = mono_ns();
			const char* p = static_cast<const char*>(m->payload);
			const char* at = static_cast<const char*>(memmem(p, static_cast<size_t>(m->payloadlen), "\"seq\":", 6));
			if (!at)
				return;
			auto* c = static_cast<Client*>(self);
			std::lock_guard<std::mutex> guard(c->lock);
			c->received.emplace_back(std::strtoll(at + 6, nullptr, 10), now);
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
	std::vector<std::pair<int64_t, int64_t>> take()
	{
		std::lock_guard<std::mutex> guard(lock);
		return std::move(received);
	}
};

struct Stats {
	size_t n = 0;
	double p50 = 0, p99 = 0, max = 0;	// microseconds
};

Stats stats(std::vector<double> us)
{
	Stats s;
	s.n = us.size();
	if (us.empty())
		return s;
	std::sort(us.begin(), us.end());
	s.p50 = us[us.size() / 2];
	s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
	s.max = us.back();
	return s;
}

struct Run {
	int64_t first, count;
	std::vector<int64_t> sent;		// publish ns per command
	std::vector<int64_t> applied;		// PWM write ns per command, -1 if lost
	std::vector<int64_t> raw;		// receive ns per command, -1 if lost: served before the controller
	std::vector<int64_t> raw_after;		// the same, served after the controller
};

std::vector<int64_t> receive_times(Client& c, int64_t first, int64_t count)
{
	std::vector<int64_t> times(static_cast<size_t>(count), -1);
	for (const auto& [seq, ns] : c.take())
		if (seq >= first && seq < first + count)
			times[static_cast<size_t>(seq - first)] = ns;
	return times;
}

// Publishes count commands from seq first, one every interval_ns (0: back to back), and
// collects both sides' times.
Run run(Client& pub, Client& raw, Client& raw_after, const std::string& trace, int64_t first, int64_t count,
	int64_t interval_ns)
{
	const std::string topic = std::string("app2dev/") + DEVICE_ID;
	const std::string expiry = std::to_string(time(nullptr) + 86400);
	Run r{first, count, std::vector<int64_t>(static_cast<size_t>(count)), {}, {}, {}};
	raw.take();
	raw_after.take();
	size_t offset = file_size(trace);
	std::vector<std::string> payloads;
	for (int64_t i = 0; i < count; i++)
		payloads.push_back(drive_command(first + i, expiry));
	int64_t start = mono_ns() + 10000000;
	for (int64_t i = 0; i < count; i++) {
		if (interval_ns > 0)
			sleep_until_ns(start + i * interval_ns);
		r.sent[static_cast<size_t>(i)] = mono_ns();
		pub.publish(topic, payloads[static_cast<size_t>(i)]);
	}
	std::this_thread::sleep_for(std::chrono::seconds(2));
	r.applied = match_writes(channel_21_writes(trace, offset), first, count);
	r.raw = receive_times(raw, first, count);
	r.raw_after = receive_times(raw_after, first, count);
	return r;
}

size_t lost(const std::vector<int64_t>& times)
{
	return static_cast<size_t>(std::count(times.begin(), times.end(), -1));
}

std::vector<double> latencies(const Run& r, const std::vector<int64_t>& times)
{
	std::vector<double> us;
	for (size_t i = 0; i < times.size(); i++)
		if (times[i] >= 0)
			us.push_back(static_cast<double>(times[i] - r.sent[i]) / 1000.0);
	return us;
}

// Controller latency minus the raw subscriber's, command by command, where both were seen.
std::vector<double> paired(const Run& r, const std::vector<int64_t>& raw)
{
	std::vector<double> us;
	for (size_t i = 0; i < r.applied.size(); i++)
		if (r.applied[i] >= 0 && raw[i] >= 0)
			us.push_back(static_cast<double>(r.applied[i] - raw[i]) / 1000.0);
	return us;
}

// Received or applied per second, from the first to the last one.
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

// The controller's own work per drive command, measured in this process: parse, envelope,
// gate, handler and PWM write, logging into a temporary home with the board's trace on, as
// the MQTT thread does it for each received message.
void own_work(int64_t n)
{
	std::string home = temp_dir("vehicled-bench-own");
	setenv("VEHICLED_HOME", home.c_str(), 1);
	setenv("VEHICLED_SIM_TRACE", (home + "/trace").c_str(), 1);
	settings_reload();
	if (mylog_init() != 0) {
		std::printf("drive_path own work: no log\n");
		return;
	}
	wiringPiSetup();
	device_init(101);
	json_arena_install();
	const std::string expiry = std::to_string(time(nullptr) + 86400);
	std::vector<std::string> payloads;
	for (int64_t i = 0; i < n; i++)
		payloads.push_back(drive_command(i, expiry));
	size_t log_before = read_text(home + "/log/log.log").size();
	int64_t start = mono_ns();
	for (const std::string& p : payloads) {
		MylogGather gather;   // as the MQTT thread gathers each message's records
		JsonArenaDoc doc(p.data(), p.size());	// and parses each into the arena
		if (device_message_receive(doc.get()) == 0)
			my_zlog_debug("进入设备接收mqtt");
	}
	double per_us = static_cast<double>(mono_ns() - start) / 1000.0 / static_cast<double>(n);
	std::string log = read_text(home + "/log/log.log").substr(log_before);
	double lines = static_cast<double>(std::count(log.begin(), log.end(), '\n')) / static_cast<double>(n);
	// Of which the model's handler with its PWM write (the trace line included).
	start = mono_ns();
	for (int64_t i = 0; i < n; i++) {
		const DriveStep& st = drive_cycle[i % DRIVE_CYCLE];
		uint8_t triple[4] = {1, static_cast<uint8_t>(st.mode), static_cast<uint8_t>(st.val), 0};
		device_walk_control(101, triple);
	}
	double handler_us = static_cast<double>(mono_ns() - start) / 1000.0 / static_cast<double>(n);
	std::printf("drive_path own work in this process, hot caches: %.1f us per drive command, %.1f log lines each,"
		    " of which %.1f us the model's handler and PWM write (%lld commands in a row; the running"
		    " controller's processor time per command, wake-ups included, is in side_by_side_bench)\n",
		    per_us, lines, handler_us, static_cast<long long>(n));
	my_log_close();
	unsetenv("VEHICLED_SIM_TRACE");
	std::string cmd = "rm -rf '" + home + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
}

} // namespace

int main(int argc, char** argv)
{
	int64_t latency_count = argc > 1 ? std::atoll(argv[1]) : 10000;
	if (latency_count < 100)
		latency_count = 100;
	own_work(20000);
	mosquitto_lib_init();
	Broker broker;
	std::string trace_dir = temp_dir("vehicled-bench-trace");
	std::string trace = trace_dir + "/trace";
	{
		Vehicle car(MODEL, broker, {{"VEHICLED_SIM_TRACE", trace}});
		const std::string topic = std::string("app2dev/") + DEVICE_ID;
		Client pub(broker.port);
		Client raw(broker.port);
		Client raw_after(broker.port);
		raw.subscribe(topic);

		// Start-up pauses about 13 s before the MQTT thread subscribes: probe until a
		// command comes through.
		int64_t seq = 0;
		bool up = false;
		for (int i = 0; i < 240 && !up; i++) {
			Run probe = run(pub, raw, raw_after, trace, seq, 1, 0);
			seq++;
			up = probe.applied[0] >= 0;
		}
		if (!up) {
			std::printf("drive_path: the controller never applied a command\n%s\n", car.log().c_str());
			return 1;
		}

		raw_after.subscribe(topic);	// the controller subscribed during the probes
		Run lat = run(pub, raw, raw_after, trace, seq, latency_count, 10000000);	// 100 per second
		seq += latency_count;
		if (const char* dump = std::getenv("DRIVE_PATH_DUMP")) {
			// One line per command: publish, PWM write and raw receive, monotonic ns.
			FILE* f = std::fopen(dump, "w");
			for (size_t i = 0; f && i < lat.sent.size(); i++)
				std::fprintf(f, "%lld %lld %lld %lld\n", static_cast<long long>(lat.sent[i]),
					     static_cast<long long>(lat.applied[i]), static_cast<long long>(lat.raw[i]),
					     static_cast<long long>(lat.raw_after[i]));
			if (f)
				std::fclose(f);
		}
		Stats c = stats(latencies(lat, lat.applied));
		Stats h = stats(latencies(lat, lat.raw));
		Stats h2 = stats(latencies(lat, lat.raw_after));
		std::printf("drive_path latency, %lld commands at 100/s (publish -> PWM write; publish -> raw receive):\n",
			    static_cast<long long>(latency_count));
		std::printf("  controller          p50 %8.1f us  p99 %8.1f us  max %8.1f us  lost %zu\n", c.p50, c.p99, c.max, lost(lat.applied));
		std::printf("  raw, served before  p50 %8.1f us  p99 %8.1f us  max %8.1f us  lost %zu\n", h.p50, h.p99, h.max, lost(lat.raw));
		std::printf("  raw, served after   p50 %8.1f us  p99 %8.1f us  max %8.1f us  lost %zu\n", h2.p50, h2.p99, h2.max, lost(lat.raw_after));
		// Each command's controller latency against its own raw twin, not percentile against
		// percentile.
		Stats d = stats(paired(lat, lat.raw)), d2 = stats(paired(lat, lat.raw_after));
		std::printf("  paired, controller - raw before: p50 %+.1f us, p99 %+.1f us; - raw after: p50 %+.1f us,"
			    " p99 %+.1f us; p99 ratios x%.2f, x%.2f\n",
			    d.p50, d.p99, d2.p50, d2.p99, h.p99 > 0 ? c.p99 / h.p99 : 0, h2.p99 > 0 ? c.p99 / h2.p99 : 0);

		// The ceiling with the controller and one raw subscriber as the broker's only two
		// subscribers: with three, the broker's own fan-out sets the pace for all of them.
		mosquitto_unsubscribe(raw.mosq, nullptr, topic.c_str());
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		constexpr int64_t BURST = 20000;
		Run burst = run(pub, raw, raw_after, trace, seq, BURST, 0);
		seq += BURST;
		double applied_rate = rate(burst.applied), raw_rate = rate(burst.raw_after);
		std::printf("drive_path throughput, %lld commands back to back, controller and one raw subscriber:\n",
			    static_cast<long long>(BURST));
		std::printf("  controller %9.0f commands/s applied  (lost %zu)\n", applied_rate, lost(burst.applied));
		std::printf("  raw        %9.0f messages/s received (lost %zu)\n", raw_rate, lost(burst.raw_after));
		std::printf("  ratio      %9.2f (goal >= 0.95)\n", raw_rate > 0 ? applied_rate / raw_rate : 0);
		mosquitto_subscribe(raw.mosq, nullptr, topic.c_str(), 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(300));

		constexpr int64_t PACED = 10000;
		std::this_thread::sleep_for(std::chrono::seconds(1));
		Run paced = run(pub, raw, raw_after, trace, seq, PACED, 200000);	// 5,000 per second
		Stats pc = stats(latencies(paced, paced.applied));
		std::printf("drive_path paced, %lld commands at 5000/s:\n", static_cast<long long>(PACED));
		std::printf("  controller lost %zu (target 0), p50 %.1f us, p99 %.1f us\n", lost(paced.applied), pc.p50, pc.p99);
		std::printf("  raw        lost %zu, %zu\n", lost(paced.raw), lost(paced.raw_after));
	}
	std::string cmd = "rm -rf '" + trace_dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	mosquitto_lib_cleanup();
	return 0;
}
