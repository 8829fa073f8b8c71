// vehiclectl drive --rate 50 against a bare libmosquitto publisher at the same rate, both driving
// the running controller over one broker: how evenly their commands reach the board, read from
// the simulated board's trace (the gaps between the drive channel's PWM writes). The figure is
// the ratio of the interval p99s measured in the same run, min-max over the runs.
// Usage: vehiclectl_drive_bench [runs, default 3] [seconds per phase, default 10]
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mosquitto.h>

using namespace benchsupport;

namespace {

constexpr double RATE_HZ = 50;
const std::string DEVICE = "BM010100000001";

// Monotonic nanoseconds of "pwmWrite 21 <value>" lines after byte offset from of the trace.
std::vector<int64_t> writes_after(const std::string& trace, size_t from, int value)
{
	std::string text = read_text(trace);
	std::vector<int64_t> at;
	std::string want = " pwmWrite 21 " + std::to_string(value);
	std::istringstream in(from < text.size() ? text.substr(from) : "");
	for (std::string line; std::getline(in, line);) {
		size_t sp = line.find(' ');
		if (sp != std::string::npos && line.substr(sp) == want)
			at.push_back(std::stoll(line.substr(0, sp)));
	}
	return at;
}

struct Figures {
	size_t writes = 0;
	double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

Figures intervals(const std::vector<int64_t>& at)
{
	Figures f;
	f.writes = at.size();
	std::vector<double> gaps;
	for (size_t i = 1; i < at.size(); i++)
		gaps.push_back(static_cast<double>(at[i] - at[i - 1]) / 1e6);
	if (gaps.empty())
		return f;
	std::sort(gaps.begin(), gaps.end());
	auto pct = [&](double p) { return gaps[std::min(gaps.size() - 1, static_cast<size_t>(std::ceil(p * gaps.size())) - 1)]; };
	f.p50_ms = pct(0.50);
	f.p99_ms = pct(0.99);
	f.max_ms = gaps.back();
	return f;
}

std::string random_token()
{
	return "bench-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(std::rand());
}

// The bare publisher: one client, the same command at absolute 20 ms deadlines.
void bare_publish(int port, int val, double seconds)
{
	mosquitto_lib_init();
	struct mosquitto* m = mosquitto_new(nullptr, true, nullptr);
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
	if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
		std::fprintf(stderr, "bare publisher: cannot connect\n");
		std::exit(1);
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	std::string token = random_token();
	long long expiry = static_cast<long long>(std::time(nullptr)) + 3600;
	std::string topic = "app2dev/" + DEVICE;
	struct timespec next;
	clock_gettime(CLOCK_MONOTONIC, &next);
	long period_ns = static_cast<long>(1e9 / RATE_HZ);
	long count = static_cast<long>(seconds * RATE_HZ);
	for (long i = 0; i < count; i++) {
		char msg[512];
		int n = std::snprintf(msg, sizeof msg,
				      R"({"body":{"token":"%s","token_time":"%lld","pwm_ctrl":{"type":1,"mode":1,"val":%d},"pin_setctrl":{}},"head":{"message_type":3}})",
				      token.c_str(), expiry, val);
		mosquitto_publish(m, nullptr, topic.c_str(), n, msg, 0, false);
		next.tv_nsec += period_ns;
		while (next.tv_nsec >= 1000000000L) {
			next.tv_nsec -= 1000000000L;
			next.tv_sec++;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	mosquitto_disconnect(m);
	mosquitto_loop_stop(m, false);
	mosquitto_destroy(m);
	mosquitto_lib_cleanup();
}

void vehiclectl_publish(int port, int val, double seconds, const std::string& dir)
{
	char duration[32];
	std::snprintf(duration, sizeof duration, "%gs", seconds);
	pid_t pid = spawn({VEHICLECTL_BINARY, "-h", "127.0.0.1", "-p", std::to_string(port), "-d", DEVICE, "drive",
			   "forward", std::to_string(val), "--rate", "50", "--for", duration},
			  {}, dir + "/vehiclectl.out");
	int status = 0;
	waitpid(pid, &status, 0);
	// 3: sent, not confirmed: no back-end answers the bench's device, which drives all the same.
	if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3))
		std::fprintf(stderr, "vehiclectl ended with status %d: %s\n", status, read_text(dir + "/vehiclectl.out").c_str());
}

} // namespace

int main(int argc, char** argv)
{
	int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
	double seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
	Broker broker;
	std::string trace_dir = temp_dir("vehicled-bench-trace");
	std::string trace = trace_dir + "/trace";
	Vehicle vehicle("0101", broker, {{"VEHICLED_SIM_TRACE", trace}});
	if (!vehicle.wait_log("Connected to broker", std::chrono::seconds(60))) {
		std::fprintf(stderr, "the controller did not connect\n");
		return 1;
	}
	std::this_thread::sleep_for(std::chrono::seconds(1));
	// Forward 200 on the 0101 car writes 55 on channel 21 (the deep-fall column's last band).
	const int val = 200, written = 55;
	std::printf("drive forward %d at %.0f Hz for %.0f s per phase, %d runs; intervals between PWM writes at the board\n",
		    val, RATE_HZ, seconds, runs);
	std::printf("%-4s %-12s %8s %9s %9s %9s\n", "run", "sender", "writes", "p50 ms", "p99 ms", "max ms");
	std::vector<double> ratios, bare_p99, ctl_p99;
	for (int r = 0; r < runs; r++) {
		// Alternate which goes first, so that neither always meets a fresher controller.
		Figures f[2];
		for (int k = 0; k < 2; k++) {
			bool ctl = (k + r) % 2 == 1;
			size_t from = read_text(trace).size();
			if (ctl)
				vehiclectl_publish(broker.port, val, seconds, vehicle.dir);
			else
				bare_publish(broker.port, val, seconds);
			std::this_thread::sleep_for(std::chrono::seconds(1)); // the watchdog's neutral in between
			f[ctl ? 1 : 0] = intervals(writes_after(trace, from, written));
		}
		const char* names[2] = {"bare", "vehiclectl"};
		for (int k = 0; k < 2; k++)
			std::printf("%-4d %-12s %8zu %9.2f %9.2f %9.2f\n", r + 1, names[k], f[k].writes, f[k].p50_ms,
				    f[k].p99_ms, f[k].max_ms);
		bare_p99.push_back(f[0].p99_ms);
		ctl_p99.push_back(f[1].p99_ms);
		ratios.push_back(f[0].p99_ms > 0 ? f[1].p99_ms / f[0].p99_ms : 0);
	}
	auto mm = [](const std::vector<double>& v) {
		return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
	};
	auto [bmin, bmax] = mm(bare_p99);
	auto [cmin, cmax] = mm(ctl_p99);
	auto [rmin, rmax] = mm(ratios);
	std::printf("interval p99: bare %.2f-%.2f ms, vehiclectl %.2f-%.2f ms; ratio vehiclectl/bare %.2f-%.2f (goal <= 1.2): %s\n",
		    bmin, bmax, cmin, cmax, rmin, rmax, rmax <= 1.2 ? "met" : "NOT met");
	std::string cmd = "rm -rf '" + trace_dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	return 0;
}
