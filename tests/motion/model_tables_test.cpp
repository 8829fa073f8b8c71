// The model tables and their entry points: what device_init sets up per model, what a stop
// leaves (neutral channels, plain pins low but the alarm outputs 16, 20 and 22, soft-PWM
// duties 0), the lookups that miss, and the watchdog stopping the vehicle. Pin lists, ranges
// and neutral values come from the model table and the models' neutral operations.
#include "app/threads.h"
#include "motion/pin_driver.h"
#include "motion_fixture.h"
#include "test_support.h"
#include "transcript.h"

#include <algorithm>

using namespace motiontest;
using namespace testsupport;

namespace {

// Compares the simulated board with one row of expectations per model after each entry point runs.
// Two kinds of evidence are used: pin state shows where an output ended up, and the recorded call
// history shows order, repetition or that nothing was called at all. The model lists and counters
// are globals, so tests that check pin state row by row start each row with fresh_board, and init
// drops the set-up calls so that later history belongs to the call under test.
struct ModelSetup {
	int32_t model;
	const char* name;
	std::vector<int> plain;
	std::vector<int> soft;
	unsigned range;
	int neutral_21, neutral_2;
};

// Channels 21 and 2 stay out of both lists because they are checked separately as PWM outputs. A
// pin belongs in one list only: plain expects mode 1, soft expects no mode at all.
const ModelSetup model_setups[] = {
	{101, "car0101", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 75, 75},
	{102, "car0102", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 0, 75},
	{103, "car0103", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 75, 75},
	{104, "car0104", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 75, 75},
	{202, "tank0202", {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, 1000, 75, 75},
	{401, "ptz0401", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, 1024, 59, 59},
};

bool contains(const std::vector<int>& list, int pin)
{
	return std::find(list.begin(), list.end(), pin) != list.end();
}

class ModelTablesTest : public MotionTest {
protected:
	void SetUp() override
	{
		MotionTest::SetUp();
		home_.open_log();
	}
	TempHome home_;
};

TEST_F(ModelTablesTest, InitSetsUpEachModelsOutputsAndNeutral)
{
	for (const ModelSetup& m : model_setups) {
		SCOPED_TRACE(m.name);
		fresh_board();
		device_init(m.model);
		// Walks every pin number, so set-up of a pin the row does not list fails too.
		for (int pin = 0; pin < simboard::PIN_COUNT; pin++) {
			simboard::PinState p = simboard::pin(pin);
			if (pin == 21 || pin == 2)
				continue;
			if (contains(m.plain, pin)) {
				EXPECT_EQ(p.mode, 1) << "pin " << pin;
				EXPECT_EQ(p.digital_writes, 1) << "pin " << pin;
				EXPECT_EQ(p.level, 0) << "pin " << pin;
			} else {
				// Soft-PWM pins come through here as well: tank pin 5 must show mode -1 while
				// soft_pwm is true.
				EXPECT_EQ(p.mode, -1) << "pin " << pin;
			}
			EXPECT_EQ(p.soft_pwm, contains(m.soft, pin)) << "pin " << pin;
			if (p.soft_pwm) {
				EXPECT_EQ(p.soft_range, 100);
				EXPECT_EQ(p.soft_duty, 0);
			}
		}
		for (int ch : {21, 2}) {
			simboard::PinState p = simboard::pin(ch);
			EXPECT_EQ(p.mode, 2) << "channel " << ch;
			EXPECT_EQ(p.pwm_clock, 480) << "channel " << ch;
			EXPECT_EQ(p.pwm_range, m.range) << "channel " << ch;
		}
		EXPECT_EQ(simboard::pin(21).pwm_value, m.neutral_21);
		EXPECT_EQ(simboard::pin(2).pwm_value, m.neutral_2);
		EXPECT_EQ(g_device_type.load(), m.model);
		// The log grows over all rows; the distinct model name keeps an earlier row's line from
		// matching.
		EXPECT_NE(home_.log().find(std::string("[DEBUG] ") + m.name + " initialized successfully!"),
			  std::string::npos);
	}
}

TEST_F(ModelTablesTest, InitOfACar0101InCallOrder)
{
	device_init(101);
	std::vector<std::string> expected;
	for (int pin : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}) {
		expected.push_back("pinMode " + std::to_string(pin) + " 1");
		expected.push_back("digitalWrite " + std::to_string(pin) + " 0");
	}
	for (const char* c : {"pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480", "pwmSetRange 21 1000",
			      "pwmSetClock 2 480", "pwmSetRange 2 1000", "pwmWrite 21 75", "pwmWrite 2 75"})
		expected.push_back(c);
	// softPwmCreate is asked for although none is expected, so a stray generator would appear as
	// an extra entry.
	EXPECT_EQ(calls({"pinMode", "digitalWrite", "pwmSetClock", "pwmSetRange", "pwmWrite", "softPwmCreate"}),
		  expected);
}

TEST_F(ModelTablesTest, UnknownModelChangesNothingAndEveryEntryLogsItsMiss)
{
	LogTail tail(home_);
	device_init(999);
	EXPECT_TRUE(simboard::history().empty());
	EXPECT_EQ(g_device_type.load(), 0);
	EXPECT_EQ(g_gpiocount, 0);

	uint8_t triple[4] = {1, 1, 100, 0};
	device_walk_control(0, triple);
	device_stop(0);
	device_end_close(0);
	EXPECT_TRUE(simboard::history().empty());
	// Each miss in call order; the drive entry shares the close entry's text, two blanks and
	// the line end included.
	EXPECT_TRUE(same_transcript({{"ERROR", "Error: Device ID 999 not found!"},
				     {"ERROR", "Error: Device close  ID 0 not found!\n"},
				     {"ERROR", "Error: Device stop ID 0 not found!\n"},
				     {"ERROR", "Error: Device close  ID 0 not found!\n"}},
				    tail.take()));
}

TEST_F(ModelTablesTest, StopReturnsEachModelToNeutralAndSparesTheAlarmPins)
{
	for (const ModelSetup& m : model_setups) {
		SCOPED_TRACE(m.name);
		fresh_board();
		init(m.model);
		// Everything away from rest: channels, every listed pin high, every duty on.
		pwmWrite(21, 90);
		pwmWrite(2, 90);
		for (int pin : m.plain)
			digitalWrite(pin, 1);
		for (int pin : m.soft)
			softPwmWrite(pin, 50);
		device_stop(m.model);
		// The 90 written before the stop differs from every neutral value in the table (0, 59,
		// 75), so a match proves the stop wrote the channel.
		EXPECT_EQ(simboard::pin(21).pwm_value, m.neutral_21);
		EXPECT_EQ(simboard::pin(2).pwm_value, m.neutral_2);
		for (int pin : m.plain) {
			// All plain pins were raised first; an alarm pin still at 1 shows the stop left it
			// alone.
			bool alarm = pin == 16 || pin == 20 || pin == 22;
			EXPECT_EQ(simboard::pin(pin).level, alarm ? 1 : 0) << "pin " << pin;
		}
		for (int pin : m.soft)
			EXPECT_EQ(simboard::pin(pin).soft_duty, 0) << "pin " << pin;
	}
}

TEST_F(ModelTablesTest, StopRunsMiddleThenPinsThenDuties)
{
	init(202);
	device_stop(202);
	// Within each group the order is that of the table row; alarm pins 16, 20 and 22 are missing
	// from the writes.
	EXPECT_EQ(writes(), (std::vector<std::string>{
		"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 23 0",
		"softPwmWrite 5 0", "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0",
		"softPwmWrite 27 0"}));
}

TEST_F(ModelTablesTest, EndCloseDoesNothingForModelsWithoutThreads)
{
	// The tank fits here too, as its watcher starts only with a press on pin 27.
	for (const ModelSetup& m : model_setups) {
		init(m.model);
		device_end_close(m.model);
		EXPECT_TRUE(simboard::history().empty()) << m.name;
	}
	EXPECT_EQ(home_.log().find("not found"), std::string::npos);
}

TEST(ArrayLengthTest, TrueOnlyForANonEmptyList)
{
	// The leading -1 ends the list, so the 5 behind it does not count. A 0 is an ordinary entry.
	const int32_t empty[] = {-1, 5};
	const int32_t one[] = {5, -1};
	const int32_t zero[] = {0, -1};
	EXPECT_FALSE(get_array_length(empty));
	EXPECT_TRUE(get_array_length(one));
	EXPECT_TRUE(get_array_length(zero));
	EXPECT_FALSE(get_array_length(nullptr));
}

// The watchdog thread's cycle stops the real model: 100 ms cycles through the sleep seam.
class WatchdogTest : public MotionTest {
protected:
	SleepRecorder sleeps_;
};

TEST_F(WatchdogTest, FifthQuietCycleStopsTheCarAndEveryCycleAfter)
{
	init(101);
	// fresh_board does not reset this counter, so a value left by an earlier test would bring the
	// stop forward.
	g_devcontrol_exit_count = 0;
	drive(101, {1, 1, 200});
	drive(101, {1, 3, 120});
	digitalWrite(5, 1);
	digitalWrite(16, 1);
	simboard::clear_history();
	for (int i = 0; i < 4; i++)
		exit_time_cycle();
	EXPECT_TRUE(writes().empty()) << "stopped before 500 ms";
	EXPECT_EQ(simboard::pin(21).pwm_value, 55);

	exit_time_cycle();
	EXPECT_EQ(simboard::pin(21).pwm_value, 75);
	EXPECT_EQ(simboard::pin(2).pwm_value, 75);
	EXPECT_EQ(simboard::pin(5).level, 0);
	EXPECT_EQ(simboard::pin(16).level, 1);

	// The outputs already rest at neutral, so only new history can show that the sixth cycle stops
	// the car again.
	simboard::clear_history();
	exit_time_cycle();
	auto w = writes();
	ASSERT_GE(w.size(), 2u);
	EXPECT_EQ(w[0], "pwmWrite 21 75");
	EXPECT_EQ(w[1], "pwmWrite 2 75");
	// Six cycles ran (4 + 1 + 1), each asking for one sleep of 100,000,000 ns.
	EXPECT_EQ(sleeps_.requests(), std::vector<int64_t>(6, 100000000));
}

// The watchdog's log, cycle by cycle: nothing for the four quiet cycles after a command, then
// one stop per cycle, which without a model is its miss line every 100 ms and with a model
// leaves no line of its own; the operator's line says once that the vehicle went to neutral.
TEST_F(WatchdogTest, Transcript)
{
	TempHome home;
	home.open_log();
	const LogRecord neutral = {"INFO", "Watchdog: no command for 500 ms, vehicle set to neutral"};
	const LogRecord miss = {"ERROR", "Error: Device stop ID 0 not found!\n"};
	for (int32_t model : {0, 101}) {
		SCOPED_TRACE(model);
		fresh_board();
		if (model)
			init(model);
		g_devcontrol_exit_count = 6;
		exit_time_cycle();            // standing: the watchdog has seen the count
		g_devcontrol_exit_count = 0;  // a command comes in
		for (int cycle = 1; cycle <= 7; cycle++) {
			SCOPED_TRACE(cycle);
			LogTail tail(home);
			exit_time_cycle();
			Transcript expected;
			if (cycle >= 5 && model == 0)
				expected.push_back(miss);
			if (cycle == 5)
				expected.push_back(neutral);
			EXPECT_TRUE(same_transcript(expected, tail.take()));
		}
	}
	g_device_type = 0;
}

// A command that lands while the watchdog is stopping the standing vehicle (the MQTT thread
// resets the count between the cycle's increment and its parking of the count) keeps its reset:
// the car drives on it until the fifth quiet cycle, not only until the next one.
TEST_F(WatchdogTest, ACommandDuringAStopIsNotUndoneByTheNextCycle)
{
	// Stands in for the MQTT thread: at the stop's first pin write, a forward command comes in.
	struct CommandDuringStop : simboard::Device {
		bool armed = false;
		void on_pin(int, int, int) override
		{
			if (!armed)
				return;
			armed = false;
			g_devcontrol_exit_count.store(0);
		}
		int drive(int) override { return -1; }
	};
	init(101);
	auto command = std::make_shared<CommandDuringStop>();
	simboard::attach(command);
	g_devcontrol_exit_count = 6; // standing
	command->armed = true;
	exit_time_cycle();
	ASSERT_FALSE(command->armed) << "the stop wrote no pin";
	EXPECT_EQ(g_devcontrol_exit_count.load(), 0) << "the command's reset was overwritten";
	drive(101, {1, 1, 200}); // the command's own write, after the stop's
	for (int i = 0; i < 4; i++)
		exit_time_cycle();
	EXPECT_EQ(simboard::pin(21).pwm_value, 55) << "stopped before 500 ms";
	exit_time_cycle();
	EXPECT_EQ(simboard::pin(21).pwm_value, 75);
	simboard::detach_all();
}

TEST_F(WatchdogTest, UnknownModeStillHoldsOffTheStop)
{
	init(104);
	drive(104, {1, 1, 120});
	// Resets fall at i = 0, 4 and 8, so at most four quiet cycles follow one another, one short of
	// the stop. The modes sent are 0, 5 and 0.
	for (int i = 0; i < 12; i++) {
		if (i % 4 == 0) {
			// A drive command with mode 0 or 5 changes nothing but still resets the
			// watchdog, as the drive handler does for every command.
			g_devcontrol_exit_count = 0;
			drive(104, {1, static_cast<uint8_t>(i % 8 ? 5 : 0), 100});
		}
		exit_time_cycle();
	}
	// 64 is still the value from the first drive; a stop would have left 75.
	EXPECT_EQ(simboard::pin(21).pwm_value, 64);
}

} // namespace
