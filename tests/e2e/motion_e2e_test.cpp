// The built controller as car 0101 over the fixture broker: drive commands from the app reach
// the hardware PWM channels (read from the simulated board's trace), a stream of commands
// keeps the watchdog quiet, and 400 to 500 ms after the last one the watchdog puts the car
// into neutral and keeps it there every 100 ms. Bounds are generous: this is a real clock.
#include "broker.h"
#include "e2e_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* DEVICE_ID = "AB010100000001";	// model code 0101

struct TraceCall {
	int64_t ns;
	std::string text;	// "pwmWrite 21 75"
};

std::vector<TraceCall> pwm_writes(const std::string& trace_path)
{
	std::vector<TraceCall> out;
	for (const std::string& line : read_lines(trace_path)) {
		std::istringstream in(line);
		int64_t ns;
		std::string name;
		if (!(in >> ns >> name) || name != "pwmWrite")
			continue;
		out.push_back({ns, line.substr(line.find(' ') + 1)});
	}
	return out;
}

std::string drive_command(int mode, int val)
{
	long expiry = static_cast<long>(time(nullptr)) + 3600;
	return R"({"head":{"message_type":3},"body":{"token":"e2e-token","token_time":")" +
	       std::to_string(expiry) + R"(","pwm_ctrl":{"type":1,"mode":)" + std::to_string(mode) +
	       R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

class MotionE2ETest : public VehicleE2ETest {
protected:
	void SetUp() override { prepare("vehicled-motion-e2e", DEVICE_ID, "1.0.0\n"); }
	// Index of the first write of text at or after from, or -1.
	static long find_write(const std::vector<TraceCall>& w, const std::string& text, size_t from = 0)
	{
		for (size_t i = from; i < w.size(); i++)
			if (w[i].text == text)
				return static_cast<long>(i);
		return -1;
	}
};

TEST_F(MotionE2ETest, CommandsDriveTheChannelsAndTheWatchdogStopsTheCar)
{
	Broker broker;
	start(broker.port());
	// The worker threads start after the pauses of start-up (about 13 s); the MQTT thread
	// then subscribes to the command topics.
	std::string topic = std::string("app2dev/") + DEVICE_ID;
	ASSERT_TRUE(broker.wait_log(topic, 90s)) << broker.log();
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());

	// No command yet: the watchdog already holds neutral every 100 ms.
	ASSERT_TRUE(wait_until([&] { return find_write(pwm_writes(trace_), "pwmWrite 21 75", 2) >= 0; }, 5s));

	// A stream of forward commands every 100 ms, then one steering command.
	size_t start_index = pwm_writes(trace_).size();
	for (int i = 0; i < 10; i++) {
		ASSERT_TRUE(app.publish(topic, drive_command(1, 200)));
		std::this_thread::sleep_for(100ms);
	}
	ASSERT_TRUE(app.publish(topic, drive_command(3, 45)));
	ASSERT_TRUE(wait_until([&] { return find_write(pwm_writes(trace_), "pwmWrite 2 86", start_index) >= 0; }, 5s));
	// Let the watchdog trip and repeat a few times.
	std::this_thread::sleep_for(1200ms);

	std::vector<TraceCall> w = pwm_writes(trace_);
	long first_drive = find_write(w, "pwmWrite 21 55", start_index);
	ASSERT_GE(first_drive, 0) << "forward 200 never reached channel 21";
	long steer = find_write(w, "pwmWrite 2 86", static_cast<size_t>(first_drive));
	ASSERT_GT(steer, first_drive);
	int drives = 0;
	for (long i = first_drive; i < steer; i++) {
		drives += w[i].text == "pwmWrite 21 55";
		EXPECT_NE(w[i].text, "pwmWrite 21 75") << "the watchdog stopped the car during the stream";
	}
	EXPECT_EQ(drives, 10);

	// The first neutral writes after the last command: channel 21 then channel 2.
	long stop = find_write(w, "pwmWrite 21 75", static_cast<size_t>(steer));
	ASSERT_GT(stop, steer) << "the watchdog never stopped the car";
	ASSERT_LT(static_cast<size_t>(stop + 1), w.size());
	EXPECT_EQ(w[stop + 1].text, "pwmWrite 2 75");
	double after_ms = static_cast<double>(w[stop].ns - w[steer].ns) / 1e6;
	EXPECT_GE(after_ms, 300.0) << "stopped too early";
	EXPECT_LE(after_ms, 800.0) << "stopped too late";

	// And again every 100 ms until the next command.
	std::vector<int64_t> stops;
	for (long i = stop; i < static_cast<long>(w.size()); i++)
		if (w[i].text == "pwmWrite 21 75")
			stops.push_back(w[i].ns);
	ASSERT_GE(stops.size(), 4u);
	for (size_t i = 1; i < stops.size(); i++) {
		double gap_ms = static_cast<double>(stops[i] - stops[i - 1]) / 1e6;
		EXPECT_GE(gap_ms, 50.0);
		EXPECT_LE(gap_ms, 300.0);
	}
	EXPECT_TRUE(proc_->running());
}

} // namespace
