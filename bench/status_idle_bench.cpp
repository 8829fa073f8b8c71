// Whole-process CPU of an idle car (0101) and an idle tank (0202) with their status reports
// running, read from /proc/<pid>/task/*/schedstat over 60 s once the workers run. The tank reads its
// converter on every 45 ms cycle. Usage: status_idle_bench [seconds]
#include "bench_support.h"

#include <cstdio>

namespace {

int measure(const char* model, int seconds, const std::string& inputs)
{
	benchsupport::Broker broker;
	benchsupport::Vehicle vehicle(model, broker, {{"VEHICLED_SIM_INPUTS", inputs}});
	if (!vehicle.wait_log("thread_mqtt_beat start", std::chrono::seconds(60))) {
		std::fprintf(stderr, "status_idle_bench: %s did not start\n%s", model, vehicle.log().c_str());
		return 1;
	}
	// Past the status thread's first 5 s and the first heartbeats.
	std::this_thread::sleep_for(std::chrono::seconds(8));
	double percent = benchsupport::idle_cpu_percent(vehicle.pid, seconds);
	std::printf("idle %s %s: %.3f%% of one core over %d s\n", std::string(model) == "0202" ? "tank" : "car",
		    model, percent, seconds);
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
	std::string dir = benchsupport::temp_dir("vehicled-status-idle");
	std::string inputs = dir + "/inputs";
	benchsupport::write_text(inputs, "ina226.bus_voltage=11.8\nads1115.ain2=1.0\n");
	int rc = measure("0101", seconds, inputs);
	rc |= measure("0202", seconds, inputs);
	std::string cmd = "rm -rf '" + dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	return rc;
}
