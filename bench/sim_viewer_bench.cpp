// The simulation viewer's cost and speed, with the built controller (car 0101) driven at 100
// commands a second, each a change of its throttle channel, over a loopback broker:
//   latency:   board's PWM write -> the page in headless chromium shows it (wall-clock stamps
//              on both sides), p50 and p99 per run of 10 s; goal p99 under 100 ms
//   viewer:    CPU of the viewer process (all threads, schedstat) at idle and at 100 writes/s,
//              one page's event stream attached
//   anchor:    the controller's CPU over the same windows without and with the viewer attached,
//              side by side in one run, one controller process throughout; goal: with the
//              viewer within 5 % of, or inside the run-to-run spread of, without
// Each figure is min-max over the runs (5 of the CPU windows, 3 of the latency). Without node, chromium or puppeteer-core the latency
// part says so and the rest runs.
#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>

using namespace benchsupport;

namespace {

constexpr const char* DEVICE_ID = "BM010100000001";	// model code 0101
constexpr int RUNS = 5;		// of the CPU windows; the latency takes 3
constexpr int LATENCY_RUNS = 3;
constexpr int WINDOW_S = 5;

long long cpu_ns(pid_t pid)
{
	long long sum = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return 0;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		long long ns = 0;
		std::istringstream(read_text(dir + "/" + e->d_name + "/schedstat")) >> ns;
		sum += ns;
	}
	closedir(d);
	return sum;
}

int connect_port(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// GET path from the viewer; the whole answer, or "" when nothing listens.
std::string http_get(int port, const std::string& path)
{
	int fd = connect_port(port);
	if (fd < 0)
		return "";
	std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
	std::string out;
	if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
		char buf[8192];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return out;
}

// One page's event stream, read and thrown away by a thread of this process.
struct StreamReader {
	int fd = -1;
	std::atomic<long long> bytes{0};
	std::thread thread;
	explicit StreamReader(int port)
	{
		fd = connect_port(port);
		std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
		if (fd < 0 || write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
			return;
		thread = std::thread([this] {
			char buf[65536];
			ssize_t n;
			while ((n = read(fd, buf, sizeof buf)) > 0)
				bytes += n;
		});
	}
	~StreamReader()
	{
		if (fd >= 0)
			shutdown(fd, SHUT_RDWR);
		if (thread.joinable())
			thread.join();
		if (fd >= 0)
			close(fd);
	}
};

// The app: drive commands at 100 a second while driving is on, alternating between two vals
// whose throttle values differ (forward 100 -> 68, forward 200 -> 55), so every write changes it.
struct App {
	struct mosquitto* mosq = nullptr;
	std::atomic<bool> driving{false}, stopping{false};
	std::atomic<long> sent{0};
	std::thread pacer;
	explicit App(int port)
	{
		mosquitto_lib_init();
		mosq = mosquitto_new(nullptr, true, nullptr);
		mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
		mosquitto_connect(mosq, "127.0.0.1", port, 60);
		mosquitto_loop_start(mosq);
		pacer = std::thread([this] { run(); });
	}
	~App()
	{
		stopping = true;
		pacer.join();
		mosquitto_disconnect(mosq);
		mosquitto_loop_stop(mosq, false);
		mosquitto_destroy(mosq);
	}
	void run()
	{
		std::string topic = std::string("app2dev/") + DEVICE_ID;
		std::string expiry = std::to_string(time(nullptr) + 36000);
		auto next = std::chrono::steady_clock::now();
		long i = 0;
		while (!stopping) {
			next += std::chrono::milliseconds(10);
			std::this_thread::sleep_until(next);
			if (!driving)
				continue;
			std::string payload = R"({"head":{"message_type":3},"body":{"token":"bench-token","token_time":")" + expiry +
					      R"(","pwm_ctrl":{"type":1,"mode":1,"val":)" + (i++ % 2 ? "200" : "100") +
					      R"(},"pin_setctrl":{}}})";
			mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
			sent++;
		}
	}
};

struct Viewer {
	pid_t pid = -1;
	int port = free_port();
	Viewer(const std::string& dir, const std::string& socket_path, int broker_port)
	{
		pid = spawn({VIEWER_BINARY}, {{"SIM_VIEW_PORT", std::to_string(port)}, {"VEHICLED_SIM_VIEW_SOCKET", socket_path},
					     {"VEHICLED_SIM_DIR", dir + "/state"}, {"VEHICLED_SIM_INPUTS", dir + "/inputs.conf"},
					     {"VEHICLED_BROKER_PORT", std::to_string(broker_port)}},
			    dir + "/viewer.out");
	}
	~Viewer() { stop(); }
	// True once the board linked to it (the board tries every 500 ms).
	bool wait_linked()
	{
		for (int i = 0; i < 100; i++) {
			if (http_get(port, "/state").find("\"linked\":true") != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
	void stop()
	{
		if (pid <= 0)
			return;
		kill(pid, SIGTERM);
		int status;
		waitpid(pid, &status, 0);
		pid = -1;
	}
};

double percent_of_core(long long ns, double seconds)
{
	return 100.0 * static_cast<double>(ns) / (seconds * 1e9);
}

// CPU of each pid over one window of WINDOW_S seconds, in percent of one core.
std::vector<double> window(const std::vector<pid_t>& pids)
{
	std::vector<long long> before;
	for (pid_t p : pids)
		before.push_back(cpu_ns(p));
	auto start = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(std::chrono::seconds(WINDOW_S));
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::vector<double> out;
	for (size_t i = 0; i < pids.size(); i++)
		out.push_back(percent_of_core(cpu_ns(pids[i]) - before[i], wall));
	return out;
}

std::string span(std::vector<double> v, const char* unit, int decimals = 3)
{
	std::sort(v.begin(), v.end());
	char text[96];
	std::snprintf(text, sizeof text, "%.*f-%.*f %s", decimals, v.front(), decimals, v.back(), unit);
	return text;
}

bool have_browser()
{
	std::string modules = std::string(VEHICLED_SOURCE_DIR) + "/node_modules/puppeteer-core";
	return access("/usr/bin/chromium", X_OK) == 0 && access(modules.c_str(), F_OK) == 0 &&
	       std::system("command -v node >/dev/null 2>&1") == 0;
}

} // namespace

int main()
{
	Broker broker;
	std::string dir = temp_dir("vehicled-viewer-bench");
	mkdir((dir + "/state").c_str(), 0755);
	write_text(dir + "/inputs.conf", "ina226.bus_voltage=12.0\n");
	std::string socket_path = dir + "/view.sock";
	Vehicle vehicle("0101", broker, {{"VEHICLED_SIM_VIEW_SOCKET", socket_path}, {"VEHICLED_SIM_MODEL", "0101"},
					 {"VEHICLED_SIM_INPUTS", dir + "/inputs.conf"}});
	if (!vehicle.wait_log("thread_mqtt_beat start", std::chrono::seconds(90))) {
		std::printf("the controller did not start\n");
		return 1;
	}
	std::this_thread::sleep_for(std::chrono::seconds(2));
	App app(broker.port);
	app.driving = true;
	std::this_thread::sleep_for(std::chrono::seconds(1));

	// The controller without and with the viewer, alternating, one process throughout.
	std::vector<double> without, with, viewer_busy, viewer_idle, idle_with;
	for (int run = 0; run < RUNS; run++) {
		app.driving = true;
		without.push_back(window({vehicle.pid})[0]);
		Viewer viewer(dir, socket_path, broker.port);
		if (!viewer.wait_linked()) {
			std::printf("the board did not link to the viewer\n");
			return 1;
		}
		StreamReader page(viewer.port);
		std::this_thread::sleep_for(std::chrono::seconds(1));
		auto busy = window({vehicle.pid, viewer.pid});
		with.push_back(busy[0]);
		viewer_busy.push_back(busy[1]);
		app.driving = false;
		std::this_thread::sleep_for(std::chrono::seconds(1));
		auto idle = window({vehicle.pid, viewer.pid});
		idle_with.push_back(idle[0]);
		viewer_idle.push_back(idle[1]);
		if (page.bytes == 0)
			std::printf("run %d: the page's stream carried nothing\n", run);
	}
	std::printf("commands sent: %ld at 100/s\n", app.sent.load());
	std::printf("controller CPU at 100 writes/s, without the viewer: %s\n", span(without, "% of a core").c_str());
	std::printf("controller CPU at 100 writes/s, with the viewer:    %s\n", span(with, "% of a core").c_str());
	{
		// Each run's two windows lie next to each other in time, so their ratio is the least
		// disturbed by the machine's other work drifting over the run.
		std::vector<double> ratio;
		double sum_without = 0, sum_with = 0;
		for (int i = 0; i < RUNS; i++) {
			ratio.push_back(100.0 * (with[i] / without[i] - 1));
			sum_without += without[i];
			sum_with += with[i];
		}
		auto [lo, hi] = std::minmax_element(without.begin(), without.end());
		std::printf("controller with / without, per run: %s; of the means %+.1f %%; spread without: %+.1f %%\n",
			    span(ratio, "%", 1).c_str(), 100.0 * (sum_with / sum_without - 1), 100.0 * (*hi / *lo - 1));
	}
	std::printf("controller CPU at idle, with the viewer:             %s\n", span(idle_with, "% of a core").c_str());
	std::printf("viewer CPU at idle (one page attached):              %s\n", span(viewer_idle, "% of a core").c_str());
	std::printf("viewer CPU at 100 writes/s (one page attached):      %s\n", span(viewer_busy, "% of a core").c_str());

	// The page in a real browser: display latency at 100 writes/s.
	if (!have_browser()) {
		std::printf("latency: skipped (needs node, /usr/bin/chromium and puppeteer-core: scripts/deps)\n");
	} else {
		Viewer viewer(dir, socket_path, broker.port);
		if (!viewer.wait_linked()) {
			std::printf("the board did not link to the viewer\n");
			return 1;
		}
		app.driving = true;
		std::vector<double> p50, p99, worst;
		long samples = 0;
		for (int run = 0; run < LATENCY_RUNS; run++) {
			std::string cmd = "node '" + std::string(VEHICLED_SOURCE_DIR) + "/bench/sim_viewer_latency.mjs' http://127.0.0.1:" +
					  std::to_string(viewer.port) + "/ 10";
			FILE* out = popen(cmd.c_str(), "r");
			char line[512] = "";
			std::string text;
			while (out && fgets(line, sizeof line, out))
				text += line;
			if (out)
				pclose(out);
			auto field = [&](const char* name) {
				auto at = text.find(std::string("\"") + name + "\":");
				return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + std::strlen(name) + 3);
			};
			if (field("samples") <= 0) {
				std::printf("latency run %d failed: %s\n", run, text.c_str());
				continue;
			}
			samples += static_cast<long>(field("samples"));
			p50.push_back(field("p50_ms"));
			p99.push_back(field("p99_ms"));
			worst.push_back(field("max_ms"));
		}
		app.driving = false;
		if (!p50.empty()) {
			std::printf("latency PWM write -> page shows it, 100 writes/s, %zu runs of 10 s (%ld samples):\n", p50.size(), samples);
			std::printf("  p50 %s, p99 %s, max %s (goal: p99 under 100 ms)\n", span(p50, "ms", 1).c_str(),
				    span(p99, "ms", 1).c_str(), span(worst, "ms", 1).c_str());
		}
	}
	std::string cmd = "rm -rf '" + dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	return 0;
}
