// The controller's end and its company, with the built programs: a car killed mid-drive is put
// into neutral by vehicled-neutral run as the service runs it (same settings, after the end),
// which touches nothing but the pins; and a second controller on the same home stops at once,
// before any pin, while the first runs, and starts once the first is gone; the log's first
// lines say that the simulated board is linked.
#include "broker.h"
#include "e2e_fixture.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* DEVICE_ID = "AB010100000001"; // model code 0101

// The trace's calls from line from on, as "pwmWrite 21 75", without time stamps.
std::vector<std::string> trace_calls(const std::string& trace_path, size_t from = 0)
{
	std::vector<std::string> out;
	std::vector<std::string> lines = read_lines(trace_path);
	for (size_t i = from; i < lines.size(); i++) {
		size_t space = lines[i].find(' ');
		if (space != std::string::npos)
			out.push_back(lines[i].substr(space + 1));
	}
	return out;
}

long last_index_of(const std::vector<std::string>& calls, const std::string& prefix)
{
	for (long i = static_cast<long>(calls.size()) - 1; i >= 0; i--)
		if (calls[static_cast<size_t>(i)].rfind(prefix, 0) == 0)
			return i;
	return -1;
}

std::string drive_command(int mode, int val)
{
	long expiry = static_cast<long>(time(nullptr)) + 3600;
	return R"({"head":{"message_type":3},"body":{"token":"e2e-token","token_time":")" +
	       std::to_string(expiry) + R"(","pwm_ctrl":{"type":1,"mode":)" + std::to_string(mode) +
	       R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

class LifecycleE2ETest : public VehicleE2ETest {
protected:
	void SetUp() override { prepare("vehicled-lifecycle-e2e", DEVICE_ID, "1.0.0\n"); }
	std::string subdir(const char* name) const
	{
		std::string d = work_ + "/" + name;
		mkdir(d.c_str(), 0755);
		return d;
	}
};

TEST_F(LifecycleE2ETest, CarKilledMidDriveIsPutIntoNeutralByVehicledNeutral)
{
	Broker broker;
	start(broker.port());
	std::string topic = std::string("app2dev/") + DEVICE_ID;
	ASSERT_TRUE(broker.wait_log(topic, 90s)) << broker.log();
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());

	// Forward at step 200 (channel 21 at 55) every 100 ms; killed while the stream runs.
	bool driving = false;
	for (int i = 0; i < 50 && !driving; i++) {
		ASSERT_TRUE(app.publish(topic, drive_command(1, 200)));
		std::this_thread::sleep_for(100ms);
		auto calls = trace_calls(trace_);
		driving = last_index_of(calls, "pwmWrite 21 ") >= 0 &&
			  calls[static_cast<size_t>(last_index_of(calls, "pwmWrite 21 "))] == "pwmWrite 21 55";
	}
	ASSERT_TRUE(driving) << "the drive stream never reached channel 21";
	ASSERT_TRUE(app.publish(topic, drive_command(1, 200)));
	std::this_thread::sleep_for(50ms);
	proc_->kill_now();
	std::this_thread::sleep_for(700ms); // longer than the watchdog: nothing stops the car now
	auto before = trace_calls(trace_);
	ASSERT_EQ(before[static_cast<size_t>(last_index_of(before, "pwmWrite 21 "))], "pwmWrite 21 55")
		<< "the car was not left driving";

	// The service's ExecStopPost: the same settings, tools on PATH that record into a
	// directory of their own, so that any tool it ran would show there.
	const std::string log_before = log();
	const int clients_before = broker.log_count("New client connected");
	const std::string tool_records = subdir("neutral-tools");
	auto env = controller_env(broker.port(), {{"FAKE_TOOLS_DIR", tool_records}});
	VehicledProcess neutral(env, subdir("neutral"), VEHICLED_NEUTRAL_BINARY);
	ASSERT_GT(neutral.pid(), 0);
	ASSERT_EQ(neutral.wait_exit(10s), 0) << neutral.err();
	EXPECT_EQ(neutral.err(), "");
	EXPECT_EQ(neutral.out(), "");

	// The stop's writes for the 0101 car: channel 21 at 75 and the steering centred (channel 2
	// at 75), then every plain pin low but the alarm outputs 16, 20 and 22.
	auto calls = trace_calls(trace_, before.size());
	long ch21 = -1, ch2 = -1;
	for (size_t i = 0; i < calls.size(); i++) {
		if (calls[i] == "pwmWrite 21 75")
			ch21 = static_cast<long>(i);
		if (calls[i] == "pwmWrite 2 75")
			ch2 = static_cast<long>(i);
	}
	ASSERT_GE(ch21, 0) << "no neutral write on channel 21";
	EXPECT_GT(ch2, ch21);
	for (int pin : {5, 6, 7, 10, 23, 24, 25, 26, 27})
		EXPECT_NE(std::find(calls.begin(), calls.end(), "digitalWrite " + std::to_string(pin) + " 0"), calls.end())
			<< "pin " << pin;
	for (const std::string& c : calls) {
		for (int alarm : {16, 20, 22})
			EXPECT_NE(c.rfind("digitalWrite " + std::to_string(alarm) + " ", 0), 0u) << c;
		EXPECT_FALSE(c.rfind("pwmWrite 21 ", 0) == 0 && c != "pwmWrite 21 75") << c;
		EXPECT_NE(c.rfind("softPwmCreate", 0), 0u) << c;
	}
	// Nothing else: no log record, no broker client, no tool.
	EXPECT_EQ(log(), log_before);
	EXPECT_EQ(broker.log_count("New client connected"), clients_before);
	std::vector<std::string> recorded;
	for (const std::string& tool : FakeTools::default_tools())
		if (file_exists(tool_records + "/" + tool + ".calls"))
			recorded.push_back(tool);
	EXPECT_TRUE(recorded.empty()) << recorded.front() << " was run";
}

TEST_F(LifecycleE2ETest, SecondControllerOnTheSameHomeStopsBeforeAnyPin)
{
	Broker broker;
	start(broker.port());
	ASSERT_TRUE(wait_log("simulated board")) << proc_->err();
	// This build links the simulated board and says so at once, after the log's first line.
	auto lines = read_lines(home_ + "/log/log.log");
	ASSERT_GE(lines.size(), 2u);
	EXPECT_NE(lines[0].find("[INFO] 日志初始化成功"), std::string::npos);
	EXPECT_NE(lines[1].find("[WARN] simulated board: this build drives no real pins; it is not for a vehicle"),
		  std::string::npos) << lines[1];

	const std::string second_trace = work_ + "/trace-second";
	auto env = controller_env(broker.port(), {{"VEHICLED_SIM_TRACE", second_trace}});
	{
		VehicledProcess second(env, subdir("second"));
		ASSERT_GT(second.pid(), 0);
		EXPECT_EQ(second.wait_exit(5s), 248); // -8
		EXPECT_EQ(second.err(), "vehicled: another vehicled is running on " + home_ + " (pid " +
						std::to_string(proc_->pid()) + "); this one stops\n");
		EXPECT_EQ(second.out(), "");
	}
	EXPECT_FALSE(file_exists(second_trace)) << "the second controller reached the GPIO library";
	std::string log_now = log();
	size_t first = log_now.find("日志初始化成功");
	EXPECT_EQ(log_now.find("日志初始化成功", first + 1), std::string::npos) << "the second controller logged";
	EXPECT_TRUE(proc_->running());

	// The kernel drops the lock with its holder, however it ended.
	proc_->kill_now();
	VehicledProcess third(env, subdir("third"));
	ASSERT_GT(third.pid(), 0);
	EXPECT_TRUE(wait_until([&] { return file_exists(second_trace); }, 10s)) << third.err();
	EXPECT_TRUE(third.running()) << third.err();
}

} // namespace
