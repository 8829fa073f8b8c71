// Sleep functions, settings and the worker cycles of the spine, stepped through the sleep seam.
#include "core/delay.h"
#include "core/settings.h"
#include "core/gpio.h"
#include "gpio/sim_board.h"
#include "gpio/sim_inputs.h"
#include "gpio/sim_i2c.h"
#include "peripherals/softiic.h"
#include "core/tick_counter.h"
#include "core/worker_counters.h"
#include "app/threads.h"
#include "identity/device_id.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"
#include "report_recorder.h"
#include "test_support.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

using namespace testsupport;

TEST(DelayTest, EachCallIsOneRelativeSleepOfTheAskedLength)
{
	SleepRecorder sleeps;
	delay_ms(5);
	delay_ms(200);
	delay_s(15);
	delay_us(500000);
	delay_ms(0);
	delay_s(0);
	delay_us(0);
	EXPECT_EQ(sleeps.requests(), (std::vector<int64_t>{5000000, 200000000, 15000000000LL, 500000000, 0, 0, 0}));
}

TEST(DelayTest, ZeroSleepsReturnAtOnceWithTheRealSleeper)
{
	// A real clock: a generous bound, far below the shortest non-zero sleep of each unit.
	auto start = std::chrono::steady_clock::now();
	delay_ms(0);
	delay_s(0);
	delay_us(0);
	delay_us(1);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
	// A short real sleep lasts at least what was asked.
	start = std::chrono::steady_clock::now();
	delay_ms(20);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(SettingsTest, DefaultsAndOverrides)
{
	const char* names[] = {"VEHICLED_HOME", "VEHICLED_BROKER_PORT", "VEHICLED_BROKER_PASSWORD",
			       "VEHICLED_WIFI_DEFAULT_SSID", "VEHICLED_NM_CONNECTIONS_DIR", "VEHICLED_CONFIG_HOST",
			       "VEHICLED_CONFIG_TIMEOUT", "VEHICLED_BROKER_HOST", "VEHICLED_THERMAL_FILE",
			       "VEHICLED_WIFI_DEFAULT_PASSWORD"};
	for (const char* n : names)
		unsetenv(n);
	settings_reload();
	EXPECT_EQ(settings().home, "/home/orangepi/car/master");
	EXPECT_EQ(settings().broker_host, "127.0.0.1");
	EXPECT_EQ(settings().broker_port, 1883);
	EXPECT_EQ(settings().broker_password, "qorvu");
	EXPECT_EQ(settings().wifi_default_ssid, "tavik");
	EXPECT_EQ(settings().wifi_default_password, "70914385");
	EXPECT_EQ(settings().thermal_file, "/sys/class/thermal/thermal_zone0/temp");
	EXPECT_EQ(settings().nm_connections_dir, "/etc/NetworkManager/system-connections/");
	EXPECT_EQ(settings().config_timeout_s, 30);
	EXPECT_EQ(settings().config_host, "127.0.0.1"); // plain HTTP on port 80
	EXPECT_EQ(home_path("Deviceld.txt"), "/home/orangepi/car/master/Deviceld.txt");
	{
		ScopedEnv home("VEHICLED_HOME", "/tmp/x/");
		ScopedEnv port("VEHICLED_BROKER_PORT", "18830");
		settings_reload();
		EXPECT_EQ(home_path("zlog.conf"), "/tmp/x/zlog.conf");
		EXPECT_EQ(settings().broker_port, 18830);
	}
	{
		// A port that is not a number in range keeps the default.
		ScopedEnv port("VEHICLED_BROKER_PORT", "70000x");
		settings_reload();
		EXPECT_EQ(settings().broker_port, 1883);
	}
	settings_reload();
}

class SpineCycleTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_devcontrol_exit_count = 0;
		g_mqtt_grc = 1; // keep the status cycle from publishing
		saved_type_ = g_device_type.load();
	}
	void TearDown() override
	{
		g_mqtt_grc = 0;
		g_device_type = saved_type_;
	}
	SleepRecorder sleeps_;
	int32_t saved_type_ = 0;
};

TEST_F(SpineCycleTest, WatchdogTripsOnTheFifthCycleAndThenEveryCycle)
{
	std::vector<int32_t> seen;
	for (int i = 0; i < 8; i++) {
		exit_time_cycle();
		seen.push_back(g_devcontrol_exit_count.load());
	}
	// 1..4 count up, the fifth trips the stop and parks the counter at 6; from then on each
	// cycle finds 7 > 4, stops again and parks it at 6.
	EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 6, 6, 6, 6}));
	EXPECT_EQ(sleeps_.requests(), std::vector<int64_t>(8, 100000000));
}

TEST_F(SpineCycleTest, CommandsEveryThreeCyclesKeepTheWatchdogQuiet)
{
	for (int i = 0; i < 12; i++) {
		if (i % 3 == 0)
			g_devcontrol_exit_count = 0; // a command every 300 ms
		exit_time_cycle();
		EXPECT_LE(g_devcontrol_exit_count.load(), 3);
	}
}

// The operator's line comes once per stop, not on every cycle the vehicle stands, and again
// after the next command has been and gone.
TEST_F(SpineCycleTest, WatchdogSaysOncePerStopThatItSetNeutral)
{
	TempHome home;
	home.open_log();
	for (int i = 0; i < 8; i++)
		exit_time_cycle(); // whatever came before: standing now
	const std::string line = "[INFO] Watchdog: no command for 500 ms, vehicle set to neutral";
	auto count = [&] {
		std::string log = home.log();
		int n = 0;
		for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
			n++;
		return n;
	};
	int before = count();
	g_devcontrol_exit_count = 0; // a command
	for (int i = 0; i < 20; i++)
		exit_time_cycle();
	EXPECT_EQ(count(), before + 1) << home.log();
	for (int round = 0; round < 2; round++) {
		g_devcontrol_exit_count = 0;
		for (int i = 0; i < 3; i++)
			exit_time_cycle();
	}
	EXPECT_EQ(count(), before + 1) << "commands kept coming";
	for (int i = 0; i < 10; i++)
		exit_time_cycle();
	EXPECT_EQ(count(), before + 2);
}

// The time base as the running controller has it: once its worker starts the clock, the two
// counters advance by one per 5 ms of the monotonic clock from their last reset and stop at
// their caps, 5000 for the firing window and 20000 for the token re-verification (a real
// clock, so the bounds are generous).
TEST_F(SpineCycleTest, TimeBaseCountersFollowTheClockUpToTheirCaps)
{
	struct {
		TickCounter& counter;
		int32_t cap;
		const char* name;
	} counters[] = {{g_device_delay_count, 5000, "g_device_delay_count"},
			{g_verify_count, 20000, "g_verify_count"}};
	start_tick_clock();
	const struct timespec ms20{0, 20000000}, ms50{0, 50000000};
	for (auto& c : counters) {
		SCOPED_TRACE(c.name);
		int32_t saved = c.counter.load();
		c.counter.store(c.cap - 2);
		nanosleep(&ms20, nullptr);
		EXPECT_EQ(c.counter.load(), c.cap);
		c.counter.store(c.cap + 100);
		EXPECT_EQ(c.counter.load(), c.cap);

		c.counter.store(0);
		int64_t start = tick_now();
		nanosleep(&ms50, nullptr);
		int32_t value = c.counter.load();
		EXPECT_GE(value, 9);
		EXPECT_LE(value, tick_now() - start + 1);
		c.counter.store(saved);
	}
	start_tick_clock(false);
}

TEST_F(SpineCycleTest, StatusCycleIs45msOnTheTankAnd100msElsewhere)
{
	for (int32_t model : {202, 101, 401, 0}) {
		sleeps_.clear();
		g_device_type = model;
		int32_t before = g_heartbeat_count.load();
		mqtt_beat_cycle();
		EXPECT_EQ(g_heartbeat_count.load(), before + 1);
		EXPECT_EQ(sleeps_.requests(), std::vector<int64_t>{model == 202 ? 45000000 : 100000000}) << model;
	}
}

// The tank's cycle: its 45 ms sleep, then the turret reading of that cycle (configuration,
// delay(10), result) and its angle; the published angle always comes from the cycle that
// sends it, and after a lost link from a reading made once the link is back. Angles from the
// converter table: 1.0 V is 72 degrees, 2.5 V is 180.
TEST_F(SpineCycleTest, TankCycleReadsTheTurretInTheCycleThatPublishesIt)
{
	ReportRecorder reports;
	wiringPiSetup();
	simboard::reset();
	simboard::clear_sim_inputs();
	simboard::I2cChips chips = simboard::attach_i2c_chips();
	softiic_init();
	std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", "AB020200000001");
	g_device_type = 202;
	g_mqtt_grc = 0;
	g_heartbeat_count = 0;
	simboard::set_sim_input("ads1115.ain2", 1.0);
	simboard::record(true);
	simboard::clear_history();
	mqtt_beat_cycle();
	simboard::set_sim_input("ads1115.ain2", 2.5);
	mqtt_beat_cycle();
	size_t waits = 0;
	for (const simboard::Call& c : simboard::history())
		waits += c.name == "delay" && c.args == std::vector<long>{10};
	EXPECT_EQ(waits, 2u);   // each cycle's reading waits for its own conversion
	EXPECT_EQ(sleeps_.requests(), (std::vector<int64_t>{45000000, 45000000}));
	// The link goes down with the turret at 180 and comes back with it at 72.
	g_mqtt_grc = 1;
	simboard::clear_history();
	mqtt_beat_cycle();
	EXPECT_TRUE(simboard::history().empty()) << "nothing is read while the link is down";
	simboard::set_sim_input("ads1115.ain2", 1.0);
	g_mqtt_grc = 0;
	mqtt_beat_cycle();
	simboard::record(false);
	std::vector<std::string> angles;
	for (const RecordedReport& r : reports.reports())
		if (r.topic == "dev_rtinfo/AB020200000001")
			angles.push_back(r.text);
	EXPECT_EQ(angles, (std::vector<std::string>{R"({"type":"tank_angle","angle":72})",
						    R"({"type":"tank_angle","angle":180})",
						    R"({"type":"tank_angle","angle":72})"}));
}

// While the broker link is down (g_mqtt_grc nonzero) the status cycle only counts; the first
// cycle with the link up sends the heartbeat that is due, which restarts the count.
TEST_F(SpineCycleTest, StatusCycleSendsOnlyWhileTheLinkIsUp)
{
	TempHome home;
	g_device_type = 101;
	g_heartbeat_count = 29;
	g_mqtt_grc = 1;
	for (int32_t expected : {30, 31, 32}) {
		mqtt_beat_cycle();
		EXPECT_EQ(g_heartbeat_count.load(), expected) << "no heartbeat while the link is down";
	}
	g_mqtt_grc = 0;
	mqtt_beat_cycle();
	EXPECT_EQ(g_heartbeat_count.load(), 0) << "the due heartbeat goes out at once";
}

// The status thread's start: its line, then 5 s, and only then the camera gate opens and the
// Wi-Fi start-up check runs.
TEST_F(SpineCycleTest, StatusThreadOpensTheCameraGateAfterFiveSeconds)
{
	TempHome home;
	home.open_log();
	FakeTools tools;
	g_webrtc_index = 0;
	int32_t gate_at_pause = -1;
	bool logged_before_pause = false;
	sleeps_.set_hook([&](int64_t ns) {
		if (ns == 5000000000LL && gate_at_pause < 0) {
			gate_at_pause = g_webrtc_index.load();
			logged_before_pause = home.log().find("[INFO] thread_mqtt_beat start") != std::string::npos;
		}
	});
	mqtt_beat_start();
	sleeps_.set_hook(nullptr);
	ASSERT_FALSE(sleeps_.requests().empty());
	EXPECT_EQ(sleeps_.requests()[0], 5000000000LL);
	EXPECT_EQ(gate_at_pause, 0);
	EXPECT_TRUE(logged_before_pause);
	EXPECT_EQ(g_webrtc_index.load(), 1);
	// The Wi-Fi check ran after the pause: it asked for the active network.
	EXPECT_FALSE(tools.calls("iwgetid").empty() && tools.calls("nmcli").empty());
	g_webrtc_index = 0;
}

// The status thread's tools are bounded like the MQTT thread's (1 s here): an nmcli of the
// Wi-Fi check that never answers is ended with the bound's warn line, and the thread goes on to
// its heartbeat loop. The fake answers after 30 s, so that without the bound the test ends too,
// with the line missing.
TEST_F(SpineCycleTest, StartUpCheckToolsAreEndedByTheToolBound)
{
	TempHome home;
	home.open_log();
	FakeTools tools;
	tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:tavik\n", 30000);
	tools.rule("ping", "*", 0);
	ScopedEnv bound("VEHICLED_TOOL_TIMEOUT_S", "1");
	settings_reload();
	g_webrtc_index = 0;
	bool returned = false;
	std::thread status([&] {
		mqtt_beat_start();
		returned = true;
	});
	status.join();
	EXPECT_TRUE(returned);
	std::string log = home.log();
	EXPECT_NE(log.find("[WARN] nmcli did not end within 1 s: ended\n"), std::string::npos) << log;
	// The active network was never seen: no report 0 for the default network.
	EXPECT_EQ(log.find("\"wifi_status\":0"), std::string::npos) << log;
	g_webrtc_index = 0;
	settings_reload();
}

namespace {

int s_fail_at = -1;
int s_created = 0;

void* returns_at_once(void*)
{
	return nullptr;
}

int failing_creator(pthread_t* thread, const pthread_attr_t* attr, thread_entry_fn entry, void* arg)
{
	if (s_created++ == s_fail_at)
		return EAGAIN;
	return pthread_create(thread, attr, entry, arg);
}

} // namespace

TEST(ThreadStartTest, AFailedStartStopsTheSequenceAndNamesTheThread)
{
	for (int fail_at : {-1, 0, 3, 5}) {
		s_fail_at = fail_at;
		s_created = 0;
		for (auto& t : g_thread)
			t = pthread_t{};
		thread_set_creator(failing_creator);
		int rc = thread_start_init(returns_at_once, returns_at_once, returns_at_once,
					   returns_at_once, returns_at_once, returns_at_once);
		thread_set_creator(nullptr);
		EXPECT_EQ(rc, fail_at + 1);
		int started = fail_at < 0 ? WORKER_THREADS : fail_at;
		for (int i = 0; i < WORKER_THREADS; i++)
			EXPECT_EQ(g_thread[i] != pthread_t{}, i < started) << "fail at " << fail_at << ", thread " << i;
		thread_end_close();
		for (auto& t : g_thread)
			t = pthread_t{};
	}
}

TEST(TickCounterTest, FollowsTheClockOnceTheTimeBaseRuns)
{
	TickCounter counter{12000, 20000};
	EXPECT_EQ(counter.load(), 12000); // no time base yet: the stored value
	start_tick_clock();
	// The start value counts from the clock's start, not from the epoch of the monotonic
	// clock: 12000 is just above 12000 after the first ticks, far from the cap.
	EXPECT_GE(counter.load(), 12000);
	EXPECT_LT(counter.load(), 12000 + 20);
	int64_t start = tick_now();
	counter.store(0);
	// 50 ms later the counter has counted about ten 5 ms ticks (generous: a real clock).
	struct timespec ts{0, 50000000};
	nanosleep(&ts, nullptr);
	int32_t value = counter.load();
	int64_t elapsed = tick_now() - start;
	EXPECT_GE(value, 9);
	EXPECT_LE(value, elapsed + 1);
	// Saturation and resets.
	counter.store(19999);
	nanosleep(&ts, nullptr);
	EXPECT_EQ(counter.load(), 20000);
	counter = 5;
	EXPECT_GE(counter.load(), 5);
	EXPECT_LT(counter.load(), 5 + 20);
	start_tick_clock(false);
	int32_t before = counter.load();
	EXPECT_EQ(counter.fetch_add(1), before);
	EXPECT_EQ(counter.load(), before + 1);
}
