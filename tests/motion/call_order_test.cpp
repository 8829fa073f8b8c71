// The order of the board calls that each model's set-up and stop make: plain pins, soft-PWM
// pins, the channel set-up (range 1024 for the head, 1000 otherwise) and the model's neutral
// writes, then on a stop the neutral writes, the plain pins low (the alarm outputs 16, 20 and 22
// left alone) and the soft-PWM duties 0. Sequences typed from the model rows and the channel
// set-up and neutral operations of each model.
#include "motion_fixture.h"

using namespace motiontest;

namespace {

struct OrderCase {
	int32_t model;
	std::vector<int> plain;
	std::vector<int> soft;
	int range;
	std::vector<std::string> middle; // the model's neutral writes, in order
};

const OrderCase order_cases[] = {
	{101, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
	{102, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, {"pwmWrite 21 0", "pwmWrite 2 75"}},
	{103, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
	{104, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
	{202, {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, 1000, {"pwmWrite 21 75", "pwmWrite 2 75"}},
	{401, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, 1024, {"pwmWrite 21 59", "pwmWrite 2 59"}},
};

std::string call(const char* name, std::initializer_list<int> args)
{
	std::string s = name;
	for (int a : args)
		s += " " + std::to_string(a);
	return s;
}

class CallOrderTest : public MotionTest {};

TEST_F(CallOrderTest, InitOfEveryModelInCallOrder)
{
	for (const OrderCase& c : order_cases) {
		SCOPED_TRACE("model " + std::to_string(c.model));
		fresh_board();
		device_init(c.model);
		std::vector<std::string> expected;
		for (int pin : c.plain) {
			expected.push_back(call("pinMode", {pin, 1}));
			expected.push_back(call("digitalWrite", {pin, 0}));
		}
		for (int pin : c.soft)
			expected.push_back(call("softPwmCreate", {pin, 0, 100}));
		for (const std::string& s : {call("pinMode", {21, 2}), call("pinMode", {2, 2}),
					     call("pwmSetClock", {21, 480}), call("pwmSetRange", {21, c.range}),
					     call("pwmSetClock", {2, 480}), call("pwmSetRange", {2, c.range})})
			expected.push_back(s);
		for (const std::string& s : c.middle)
			expected.push_back(s);
		EXPECT_EQ(calls({"pinMode", "digitalWrite", "softPwmCreate", "pwmSetClock", "pwmSetRange",
				 "pwmWrite", "softPwmWrite"}),
			  expected);
	}
}

TEST_F(CallOrderTest, StopOfEveryModelInCallOrder)
{
	for (const OrderCase& c : order_cases) {
		SCOPED_TRACE("model " + std::to_string(c.model));
		fresh_board();
		init(c.model);
		device_stop(c.model);
		std::vector<std::string> expected = c.middle;
		for (int pin : c.plain)
			if (pin != 16 && pin != 20 && pin != 22)
				expected.push_back(call("digitalWrite", {pin, 0}));
		for (int pin : c.soft)
			expected.push_back(call("softPwmWrite", {pin, 0}));
		EXPECT_EQ(calls({"pinMode", "digitalWrite", "softPwmCreate", "pwmSetClock", "pwmSetRange",
				 "pwmWrite", "softPwmWrite"}),
			  expected);
	}
}

} // namespace
