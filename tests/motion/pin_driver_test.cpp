// The pin command's two operations and the stop's pin rest on the models that list the pins:
// plain outputs switched high or low, soft-PWM duties from the firing speed (fixed 40 and 30
// on the tank), pins of other models ignored. Cases from the pin driver's rules.
#include "motion/pin_driver.h"
#include "motion_fixture.h"
#include "test_support.h"
#include "transcript.h"

#include <cmath>

using namespace motiontest;
using namespace testsupport;

namespace {

class PinDriverTest : public MotionTest {
protected:
	void SetUp() override
	{
		MotionTest::SetUp();
		home_.open_log();
	}
	bool logged(const std::string& line) const
	{
		return home_.log().find("[DEBUG] " + line + "\n") != std::string::npos;
	}
	TempHome home_;
};

struct PinCase {
	int32_t model;
	double shot_speed;
	int pin, status;
	std::vector<std::string> expected;	// board writes
	const char* log_line;			// expected debug line, or null for none
};

TEST_F(PinDriverTest, PinCommandOnEachModel)
{
	const double nan = std::nan("");
	const PinCase cases[] = {
		// Plain outputs: high and low, logged with the level.
		{101, 0.5, 27, 1, {"digitalWrite 27 1"}, "pin:27,1"},
		{101, 0.5, 27, 0, {"digitalWrite 27 0"}, "pin:27,0"},
		{202, 0.5, 6, 1, {"digitalWrite 6 1"}, "pin:6,1"},
		// The alarm pins are listed outputs too: a pin command switches them.
		{101, 0.5, 16, 1, {"digitalWrite 16 1"}, "pin:16,1"},
		// Soft-PWM on the tank: fixed duties, not logged when on; the firing speed is unused.
		{202, 0.9, 27, 1, {"softPwmWrite 27 40"}, nullptr},
		{202, 0.9, 5, 1, {"softPwmWrite 5 30"}, nullptr},
		{202, 0.9, 26, 1, {"softPwmWrite 26 30"}, nullptr},
		{202, 0.9, 5, 0, {"softPwmWrite 5 0"}, "pin:5,0"},
		// Soft-PWM elsewhere: the firing speed as a duty, truncated; pin 27 logged.
		{401, 0.77, 27, 1, {"softPwmWrite 27 77"}, "pin:27,77"},
		{401, 0.29, 27, 1, {"softPwmWrite 27 28"}, "pin:27,28"},
		{401, 0.5, 27, 0, {"softPwmWrite 27 0"}, "pin:27,0"},
		// Out-of-range fractions are limited to the generator's 0..100.
		{401, 1.5, 27, 1, {"softPwmWrite 27 100"}, "pin:27,100"},
		{401, -0.2, 27, 1, {"softPwmWrite 27 0"}, "pin:27,0"},
		{401, nan, 27, 1, {"softPwmWrite 27 0"}, "pin:27,0"},
		{401, 1e300, 27, 1, {"softPwmWrite 27 100"}, "pin:27,100"},
		// Pins the model does not list, pin 0, and statuses other than 0 and 1: nothing.
		{101, 0.5, 0, 1, {}, nullptr},
		{101, 0.5, 21, 1, {}, nullptr},
		{202, 0.5, 10, 1, {}, nullptr},
		{401, 0.5, 27, 2, {}, nullptr},
		{101, 0.5, 27, 2, {}, nullptr},
		{0, 0.5, 27, 1, {}, nullptr},
	};
	for (const PinCase& c : cases) {
		SCOPED_TRACE("model " + std::to_string(c.model) + " pin " + std::to_string(c.pin) +
			     " status " + std::to_string(c.status) + " speed " + std::to_string(c.shot_speed));
		fresh_board();
		if (c.model)
			init(c.model);
		g_shot_speed_value = c.shot_speed;
		std::string before = home_.log();
		pin_value(c.pin, c.status);
		pwm_value(c.pin, c.status);
		EXPECT_EQ(writes(), c.expected);
		// The command's whole log: its one line, or none.
		testsupport::Transcript expected;
		if (c.log_line)
			expected.push_back({"DEBUG", c.log_line});
		EXPECT_TRUE(testsupport::same_transcript(expected, testsupport::parse_log(home_.log().substr(before.size()))));
	}
}

TEST_F(PinDriverTest, TankStopDrivesOnlyItsOwnPlainPins)
{
	init(202);
	pin_all_default();
	EXPECT_EQ(writes(), (std::vector<std::string>{"digitalWrite 6 0", "digitalWrite 23 0"}));
}

TEST_F(PinDriverTest, Car0102DirectionPinLogsEachSwitch)
{
	init(102);
	drive(102, {1, 1, 0});
	EXPECT_TRUE(logged("pin:26,1"));
	EXPECT_TRUE(logged("pin:26,0"));
	EXPECT_LT(home_.log().find("pin:26,1"), home_.log().find("pin:26,0"));
}

TEST_F(PinDriverTest, ListsHoldWhatTheModelListsAndNoMore)
{
	const int32_t long_list[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
				     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
				     39, 40, 41, 42, 43, 44, 45, -1};
	// A list longer than the slots is cut at the slots, never written past them.
	init_gpiopwm(long_list);
	EXPECT_EQ(g_gpio_softpwmcount, SOFTPWM_LIST_SLOTS);
	init_gpiowpi(long_list);
	EXPECT_EQ(g_gpiocount, GPIO_LIST_SLOTS);
	const int32_t empty[] = {-1};
	init_gpiowpi(empty);
	EXPECT_EQ(g_gpiocount, 0);
}

} // namespace
