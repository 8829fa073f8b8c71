// The pan-tilt head: 3-degree steps within 30..150 (pan, channel 2) and 70..110 (tilt,
// channel 21), the value printed on standard output at every step, and the stored angles
// surviving the watchdog's centring. Values from the head's angle table and edge cases.
#include "motion_fixture.h"

#include <sstream>

using namespace motiontest;

namespace {

class HeadTest : public MotionTest {
protected:
	// Runs commands and returns what they printed, one value per line.
	std::vector<int> printed_by(const std::vector<Triple>& commands)
	{
		testing::internal::CaptureStdout();
		for (const Triple& t : commands)
			drive(401, t);
		std::istringstream out(testing::internal::GetCapturedStdout());
		std::vector<int> values;
		for (int v; out >> v;)
			values.push_back(v);
		return values;
	}
	std::vector<int> channel_values(int channel)
	{
		std::vector<int> values;
		for (const simboard::Call& c : simboard::history())
			if (c.name == "pwmWrite" && c.args[0] == channel)
				values.push_back(static_cast<int>(c.args[1]));
		return values;
	}
};

TEST_F(HeadTest, PanLeftStopsAt30AndPrintsEveryStep)
{
	init(401);
	std::vector<Triple> commands(21, Triple{1, 4, 50});
	std::vector<int> printed = printed_by(commands);
	EXPECT_EQ(val_change, 30);
	std::vector<int> written = channel_values(2);
	ASSERT_EQ(written.size(), 21u);
	EXPECT_EQ(printed, written);
	EXPECT_EQ(written[19], 36);	// the twentieth step reaches 30 degrees
	EXPECT_EQ(written[20], 36);	// at the limit: same value, still written and printed
	EXPECT_TRUE(channel_values(21).empty());
}

TEST_F(HeadTest, TiltUpStopsAt110ThenStepsDown)
{
	init(401);
	printed_by(std::vector<Triple>(7, Triple{1, 1, 1}));	// 93 .. 108, then 110
	EXPECT_EQ(val_up_down, 110);
	EXPECT_EQ(simboard::pin(21).pwm_value, 67);
	EXPECT_EQ(printed_by({{1, 1, 1}}), std::vector<int>{67});
	EXPECT_EQ(val_up_down, 110);
	EXPECT_EQ(printed_by({{1, 2, 1}}), std::vector<int>{66});
	EXPECT_EQ(val_up_down, 107);
	// On down: 104, 101, 98 (62), ... 80 (55), 77, 74 (53), 71, then 70 and no lower.
	printed_by(std::vector<Triple>(3, Triple{1, 2, 1}));
	EXPECT_EQ(simboard::pin(21).pwm_value, 62);
	printed_by(std::vector<Triple>(6, Triple{1, 2, 1}));
	EXPECT_EQ(simboard::pin(21).pwm_value, 55);
	printed_by(std::vector<Triple>(2, Triple{1, 2, 1}));
	EXPECT_EQ(simboard::pin(21).pwm_value, 53);
	printed_by(std::vector<Triple>(3, Triple{1, 2, 1}));
	EXPECT_EQ(val_up_down, 70);
	EXPECT_EQ(simboard::pin(21).pwm_value, 52);
}

TEST_F(HeadTest, PanRightStopsAt150)
{
	init(401);
	printed_by(std::vector<Triple>(25, Triple{1, 3, 9}));
	EXPECT_EQ(val_change, 150);
	EXPECT_EQ(simboard::pin(2).pwm_value, 82);
}

TEST_F(HeadTest, AnyNonZeroValIsOneStepAndZeroIsNone)
{
	init(401);
	EXPECT_TRUE(printed_by({{1, 1, 0}, {1, 3, 0}}).empty());
	EXPECT_EQ(val_up_down, 90);
	printed_by({{1, 1, 1}});
	EXPECT_EQ(val_up_down, 93);
	printed_by({{1, 1, 200}});
	EXPECT_EQ(val_up_down, 96);
}

TEST_F(HeadTest, StopCentresButTheStoredAnglesStay)
{
	init(401);
	printed_by(std::vector<Triple>(10, Triple{1, 3, 1}));	// pan to 120
	ASSERT_EQ(val_change, 120);
	device_stop(401);
	EXPECT_EQ(simboard::pin(21).pwm_value, 59);
	EXPECT_EQ(simboard::pin(2).pwm_value, 59);
	EXPECT_EQ(val_change, 120);
	EXPECT_EQ(printed_by({{1, 3, 1}}), std::vector<int>{72});	// 123 degrees
	EXPECT_EQ(simboard::pin(2).pwm_value, 72);
}

} // namespace
