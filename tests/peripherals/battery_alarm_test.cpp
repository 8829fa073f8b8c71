// The battery alarm's three levels on pins 16, 20 and 22, with the default and with remote
// thresholds, through the real pin driver on the simulated board.
#include "gpio/sim_board.h"
#include "motion/pin_driver.h"
#include "network/remote_config.h"
#include "peripherals/battery_alarm.h"
#include "test_support.h"
#include "transcript.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using namespace testsupport;

namespace {

constexpr int UNTOUCHED = -1;

class BatteryAlarmTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_warn_ = g_warn_voltage_value;
		saved_err_ = g_err_voltage_value;
		saved_buzzer_ = g_enable_buzzer_value;
		home_.open_log();
		power_on();
	}
	void TearDown() override
	{
		g_warn_voltage_value = saved_warn_;
		g_err_voltage_value = saved_err_;
		g_enable_buzzer_value = saved_buzzer_;
		g_gpiocount = 0;
		simboard::reset();
	}
	// A model whose plain outputs include the three alarm pins, all low.
	void power_on()
	{
		simboard::reset();
		g_gpiocount = 0;
		const int32_t pins[] = {6, 16, 20, 22, 23, -1};
		init_gpiowpi(pins);
	}
	std::string new_log()
	{
		std::string log = home_.log();
		std::string fresh = log.substr(std::min(mark_, log.size()));
		mark_ = log.size();
		return fresh;
	}

	TempHome home_;
	size_t mark_ = 0;
	double saved_warn_ = 0;
	double saved_err_ = 0;
	int saved_buzzer_ = 0;
};

struct Row {
	double warn, err;
	int buzzer;
	float volts;
	int pin16, pin20, pin22;   // level after the call, or UNTOUCHED (no write at all)
	const char* log;           // warning line, or "" for none
};

TEST_F(BatteryAlarmTest, LevelsByThresholds)
{
	const Row rows[] = {
		// defaults 10.7 / 9.7
		{10.7, 9.7, 0, 10.75f, 0, 0, 0, ""},
		{10.7, 9.7, 0, 10.7f, 1, 0, 0, "电压警告"},   // 10.7f is just below the double 10.7
		{10.7, 9.7, 0, 10.5f, 1, 0, 0, "电压警告"},
		{10.7, 9.7, 0, 9.75f, 1, 0, 0, "电压警告"},
		{10.7, 9.7, 0, 9.7f, 1, 1, UNTOUCHED, "换电警告"},   // just below 9.7: critical
		{10.7, 9.7, 0, 9.5f, 1, 1, UNTOUCHED, "换电警告"},
		{10.7, 9.7, 1, 9.5f, 1, 1, 1, "换电警告"},
		{10.7, 9.7, 1, 10.5f, 1, 0, 0, "电压警告"},
		{10.7, 9.7, 1, 12.0f, 0, 0, 0, ""},
		// remote thresholds; exactly representable values sit on the boundaries
		{12.0, 11.0, 1, 12.0f, 0, 0, 0, ""},           // equal to the warning threshold: healthy
		{12.0, 11.0, 1, 11.0f, 1, 0, 0, "电压警告"},   // equal to the critical one: warning
		{12.0, 11.0, 1, 10.9f, 1, 1, 1, "换电警告"},
		{12.0, 11.0, 0, 11.5f, 1, 0, 0, "电压警告"},
	};
	for (const Row& row : rows) {
		power_on();
		g_warn_voltage_value = row.warn;
		g_err_voltage_value = row.err;
		g_enable_buzzer_value = row.buzzer;
		new_log();
		int writes22 = simboard::pin(22).digital_writes;
		EXPECT_EQ(alarm_control(row.volts), 0);
		std::string where = std::to_string(row.volts) + " V, thresholds " + std::to_string(row.warn) +
				    "/" + std::to_string(row.err) + ", buzzer " + std::to_string(row.buzzer);
		EXPECT_EQ(simboard::pin(16).level, row.pin16) << where;
		EXPECT_EQ(simboard::pin(20).level, row.pin20) << where;
		if (row.pin22 == UNTOUCHED)
			EXPECT_EQ(simboard::pin(22).digital_writes, writes22) << where;
		else
			EXPECT_EQ(simboard::pin(22).level, row.pin22) << where;
		// The whole log: the mode line, each pin write of the level's calls in order (the pin
		// driver logs them), then the level's warning.
		Transcript expected = {{"INFO", "Mode 1: 执行代码A"}};
		const std::string level = row.log;
		if (level.empty()) {
			expected.insert(expected.end(), {{"DEBUG", "pin:20,0"}, {"DEBUG", "pin:22,0"}, {"DEBUG", "pin:16,0"}});
		} else if (level == "电压警告") {
			expected.insert(expected.end(), {{"DEBUG", "pin:16,1"}, {"DEBUG", "pin:20,0"}, {"DEBUG", "pin:22,0"}});
		} else {
			expected.push_back({"DEBUG", "pin:20,1"});
			if (row.buzzer)
				expected.push_back({"DEBUG", "pin:22,1"});
			expected.push_back({"DEBUG", "pin:16,1"});
		}
		if (!level.empty())
			expected.push_back({"WARN", level});
		EXPECT_TRUE(same_transcript(expected, parse_log(new_log()))) << where;
	}
}

// The order of the pin writes of each level: the critical switch (pins 20 and 22) and the
// warning switch (pin 16) in the order each level calls them.
TEST_F(BatteryAlarmTest, EachLevelWritesItsPinsInOrder)
{
	const struct {
		float volts;
		int buzzer;
		std::vector<std::string> writes;
	} rows[] = {
		{11.0f, 1, {"digitalWrite 20 0", "digitalWrite 22 0", "digitalWrite 16 0"}},   // off, then off
		{10.0f, 1, {"digitalWrite 16 1", "digitalWrite 20 0", "digitalWrite 22 0"}},   // warning on, critical off
		{9.0f, 1, {"digitalWrite 20 1", "digitalWrite 22 1", "digitalWrite 16 1"}},    // critical on, warning on
		{9.0f, 0, {"digitalWrite 20 1", "digitalWrite 16 1"}},                         // no buzzer
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(std::to_string(r.volts) + " V, buzzer " + std::to_string(r.buzzer));
		g_enable_buzzer_value = r.buzzer;
		simboard::record(true);
		simboard::clear_history();
		alarm_control(r.volts);
		std::vector<std::string> seen;
		for (const simboard::Call& c : simboard::history())
			if (c.name == "digitalWrite")
				seen.push_back(c.name + " " + std::to_string(c.args[0]) + " " + std::to_string(c.args[1]));
		simboard::record(false);
		EXPECT_EQ(seen, r.writes);
	}
}

TEST_F(BatteryAlarmTest, CriticalWithoutBuzzerLeavesItsPinAsItWas)
{
	g_enable_buzzer_value = 1;
	alarm_control(9.0f);
	ASSERT_EQ(simboard::pin(22).level, 1);
	g_enable_buzzer_value = 0;
	alarm_control(9.0f);
	EXPECT_EQ(simboard::pin(22).level, 1);
	alarm_control(10.0f);   // warning: buzzer off
	EXPECT_EQ(simboard::pin(22).level, 0);
}

TEST_F(BatteryAlarmTest, NotANumberChangesNothing)
{
	alarm_control(9.0f);
	int writes = simboard::pin(16).digital_writes + simboard::pin(20).digital_writes +
		     simboard::pin(22).digital_writes;
	new_log();
	alarm_control(std::nanf(""));
	EXPECT_EQ(simboard::pin(16).digital_writes + simboard::pin(20).digital_writes +
			  simboard::pin(22).digital_writes,
		  writes);
	EXPECT_EQ(new_log().find("[WARN]"), std::string::npos);
}

TEST_F(BatteryAlarmTest, PinsOutsideTheModelAreNotDriven)
{
	simboard::reset();
	g_gpiocount = 0;
	const int32_t pins[] = {6, 23, -1};
	init_gpiowpi(pins);
	g_enable_buzzer_value = 1;
	alarm_control(5.0f);
	EXPECT_EQ(simboard::pin(16).digital_writes, 0);
	EXPECT_EQ(simboard::pin(20).digital_writes, 0);
	EXPECT_EQ(simboard::pin(22).digital_writes, 0);
}

TEST_F(BatteryAlarmTest, SwitchesTakeOnlyOnAndOff)
{
	EXPECT_EQ(alarm_highest(2), 2);
	EXPECT_EQ(alarm_low(-1), -1);
	EXPECT_EQ(simboard::pin(16).digital_writes + simboard::pin(20).digital_writes, 2);   // set-up only
	new_log();
	EXPECT_EQ(alarm_control_close(9.25f), 0);
	EXPECT_NE(new_log().find("[DEBUG] 未开启警报，读取电压：9.25"), std::string::npos);
}

} // namespace
