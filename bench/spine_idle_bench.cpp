// Idle cost of the running controller: CPU share of one core over 60 s (schedstat) once the workers run,
// and the peak resident memory. Usage: spine_idle_bench [model] [seconds]
#include "bench_support.h"

#include <cstdio>

int main(int argc, char** argv)
{
	std::string model = argc > 1 ? argv[1] : "0101";
	int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
	benchsupport::Broker broker;
	benchsupport::Vehicle vehicle(model, broker);
	if (!vehicle.wait_log("thread_mqtt_beat start", std::chrono::seconds(60))) {
		std::fprintf(stderr, "spine_idle_bench: the workers did not start\n%s", vehicle.log().c_str());
		return 1;
	}
	// Past the status thread's first 5 s and the camera's first start.
	std::this_thread::sleep_for(std::chrono::seconds(7));
	double percent = benchsupport::idle_cpu_percent(vehicle.pid, seconds);
	long peak = benchsupport::peak_rss_kb(vehicle.pid);
	std::printf("spine idle, model %s: %.3f%% of one core over %d s, peak resident %.1f MB\n",
		    model.c_str(), percent, seconds, static_cast<double>(peak) / 1024.0);
	return 0;
}
