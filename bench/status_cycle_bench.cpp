// The tank's status cycle with its converter reading: the cost of one turret-angle report, of
// a heartbeat (with the power monitor and with the converter standing in), the length of a
// whole status cycle in-process on the simulated board, and the angle messages a second that
// a subscriber receives from the running controller. Usage: status_cycle_bench [seconds]
#include "bench_support.h"

#include "core/gpio.h"
#include "core/settings.h"
#include "app/threads.h"
#include "gpio/sim_i2c.h"
#include "gpio/sim_inputs.h"
#include "messaging/heartbeat.h"
#include "motion/device_control.h"
#include "peripherals/softiic.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mosquitto.h>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double mean_ms(int runs, F&& f)
{
	auto start = Clock::now();
	for (int i = 0; i < runs; i++)
		f();
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

std::atomic<long> s_angles{0};

void count_message(struct mosquitto*, void*, const struct mosquitto_message*)
{
	s_angles.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

int main(int argc, char** argv)
{
	int seconds = argc > 1 ? std::atoi(argv[1]) : 10;

	// In-process: the status thread's work on the simulated board, no broker (publishing is
	// skipped without a client, the measuring and building is not).
	std::string dir = benchsupport::temp_dir("vehicled-status-bench");
	benchsupport::write_text(dir + "/thermal", "45000\n");
	benchsupport::write_text(dir + "/version.conf", "bench\n");
	setenv("VEHICLED_HOME", dir.c_str(), 1);
	setenv("VEHICLED_THERMAL_FILE", (dir + "/thermal").c_str(), 1);
	settings_reload();
	wiringPiSetup();
	softiic_init();
	ina225_init();
	simboard::set_sim_input("ads1115.ain2", 1.0);
	g_device_type = 202;
	g_devcontrol_exit_count = 6;

	double angle = mean_ms(100, angle_mqtt_send);
	double beat = mean_ms(20, heartbeat_send);
	simboard::set_sim_input("ina226.present", 0);
	double beat_converter = mean_ms(20, heartbeat_send);
	simboard::set_sim_input("ina226.present", 1);
	g_heartbeat_count = 0;
	double cycle = mean_ms(200, mqtt_beat_cycle);   // 45 ms sleep + one angle, a heartbeat every 30
	std::printf("turret angle report: %.2f ms (one conversion: two register transfers and a 10 ms wait)\n", angle);
	std::printf("heartbeat: %.2f ms with the power monitor, %.2f ms with the converter\n", beat, beat_converter);
	std::printf("tank status cycle in-process: %.2f ms, %.1f angle messages/s\n", cycle, 1000.0 / cycle);

	// The running controller: angle messages counted by a subscriber.
	benchsupport::write_text(dir + "/inputs", "ads1115.ain2=1.0\n");
	benchsupport::Broker broker;
	benchsupport::Vehicle tank("0202", broker, {{"VEHICLED_SIM_INPUTS", dir + "/inputs"}});
	mosquitto_lib_init();
	struct mosquitto* sub = mosquitto_new(nullptr, true, nullptr);
	mosquitto_message_callback_set(sub, count_message);
	if (!sub || mosquitto_connect(sub, "127.0.0.1", broker.port, 60) != MOSQ_ERR_SUCCESS ||
	    mosquitto_subscribe(sub, nullptr, "dev_rtinfo/#", 0) != MOSQ_ERR_SUCCESS) {
		std::fprintf(stderr, "status_cycle_bench: no subscriber\n");
		return 1;
	}
	mosquitto_loop_start(sub);
	auto deadline = Clock::now() + std::chrono::seconds(90);
	while (s_angles.load() == 0 && Clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	if (s_angles.load() == 0) {
		std::fprintf(stderr, "status_cycle_bench: no angle message\n%s", tank.log().c_str());
		return 1;
	}
	long before = s_angles.load();
	auto start = Clock::now();
	std::this_thread::sleep_for(std::chrono::seconds(seconds));
	double wall = std::chrono::duration<double>(Clock::now() - start).count();
	long got = s_angles.load() - before;
	std::printf("running tank: %.1f angle messages/s over %d s (a cycle of %.1f ms)\n", got / wall, seconds,
		    1000.0 * wall / static_cast<double>(got));
	mosquitto_loop_stop(sub, true);
	mosquitto_destroy(sub);
	mosquitto_lib_cleanup();
	std::string cmd = "rm -rf '" + dir + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
	return 0;
}
