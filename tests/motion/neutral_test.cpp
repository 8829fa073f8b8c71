// The neutral state set from a fresh process (vehicled-neutral): the pins as a killed
// controller left them, the model's lists unknown to this process, and afterwards the stop's
// neutral channels, every plain pin low but the alarm outputs, the soft-PWM pins low.
// Neutral values and pin lists come from the model table and the stop's effect by model.
#include "motion/pin_driver.h"
#include "motion_fixture.h"

#include <algorithm>
#include <sstream>

using namespace motiontest;

namespace {

struct NeutralCase {
	int32_t model;
	std::vector<int> plain;
	std::vector<int> soft;
	unsigned range;
	int neutral_21, neutral_2;
};

const NeutralCase neutral_cases[] = {
	{101, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 75, 75},
	{102, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 0, 75},
	{103, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 75, 75},
	{104, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, 75, 75},
	{202, {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, 1000, 75, 75},
	{401, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, 1024, 59, 59},
};

} // namespace

TEST_F(MotionTest, NeutralFromAFreshProcessStopsEveryModel)
{
	for (const NeutralCase& m : neutral_cases) {
		SCOPED_TRACE(m.model);
		fresh_board();
		// As the killed controller left the board: channels driving, every pin high (a
		// soft-PWM generator killed in its high phase leaves its pin high).
		pwmWrite(21, 90);
		pwmWrite(2, 90);
		for (int pin : m.plain)
			digitalWrite(pin, 1);
		for (int pin : m.soft)
			digitalWrite(pin, 1);
		simboard::clear_history();

		ASSERT_EQ(device_neutral(m.model), 0);
		EXPECT_EQ(simboard::pin(21).pwm_value, m.neutral_21);
		EXPECT_EQ(simboard::pin(2).pwm_value, m.neutral_2);
		EXPECT_EQ(simboard::pin(21).pwm_range, m.range);
		EXPECT_EQ(simboard::pin(2).pwm_range, m.range);
		for (int pin : m.plain) {
			bool alarm = pin == 16 || pin == 20 || pin == 22;
			EXPECT_EQ(simboard::pin(pin).level, alarm ? 1 : 0) << "pin " << pin;
		}
		for (int pin : m.soft) {
			EXPECT_EQ(simboard::pin(pin).level, 0) << "pin " << pin;
			EXPECT_FALSE(simboard::pin(pin).soft_pwm) << "a generator would end with the program";
		}
		for (const std::string& c : calls({"digitalWrite", "pinMode"})) {
			std::istringstream in(c);
			std::string name;
			int pin = -1;
			in >> name >> pin;
			EXPECT_TRUE(pin != 16 && pin != 20 && pin != 22) << c;
		}
		EXPECT_EQ(g_device_type.load(), 0) << "nothing else of the controller's state is set up";
	}
}

TEST_F(MotionTest, NeutralOfAnUnknownModelWritesNothing)
{
	EXPECT_EQ(device_neutral(999), -1);
	EXPECT_EQ(device_neutral(0), -1);
	EXPECT_TRUE(writes().empty());
}
