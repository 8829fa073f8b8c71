// The drive commands of the five driving models as a table: model, the commands before it,
// one command triple, and the channel and pin writes it must make. Values come from the
// speed, steering and throttle bands of the cars, the tank and their edge cases, worked by
// hand from those tables (not from the code).
#include "motion/car0101_0102.h"
#include "motion/ptz0401.h"
#include "motion_fixture.h"

using namespace motiontest;

namespace {

struct DriveCase {
	int32_t model;
	std::vector<Triple> before;		// commands run first (direction memory)
	Triple command;
	std::vector<std::string> expected;	// writes of command, in order
	const char* note;
};

const DriveCase drive_cases[] = {
	// Car 0101 forward: deep_fall_table on channel 21; above 200 no write.
	{101, {}, {1, 1, 0}, {"pwmWrite 21 75"}, "0101 forward, val 0"},
	{101, {}, {1, 1, 120}, {"pwmWrite 21 65"}, "0101 forward, band 111-120"},
	{101, {}, {1, 1, 200}, {"pwmWrite 21 55"}, "0101 forward, top band"},
	{101, {}, {1, 1, 201}, {}, "0101 forward, no-write band"},
	// Car 0101 reverse: its own table; 101-110 is our choice of 80.
	{101, {}, {1, 2, 49}, {"pwmWrite 21 75"}, "0101 reverse, neutral band"},
	{101, {}, {1, 2, 50}, {"pwmWrite 21 76"}, "0101 reverse, 50-55"},
	{101, {}, {1, 2, 100}, {"pwmWrite 21 80"}, "0101 reverse, 91-100"},
	{101, {}, {1, 2, 105}, {"pwmWrite 21 80"}, "0101 reverse, 101-110 (chosen: 80)"},
	{101, {}, {1, 2, 111}, {"pwmWrite 21 81"}, "0101 reverse, 111-120"},
	{101, {}, {1, 2, 200}, {"pwmWrite 21 89"}, "0101 reverse, top band"},
	{101, {}, {1, 2, 201}, {}, "0101 reverse, no-write band"},
	// Steering bands: left angle / right angle, then the angle's servo value on channel 2.
	{101, {}, {1, 3, 44}, {"pwmWrite 2 75"}, "0101 left, 0-44: 90 degrees"},
	{101, {}, {1, 3, 45}, {"pwmWrite 2 86"}, "0101 left, 45-51: 110 degrees"},
	{101, {}, {1, 3, 58}, {"pwmWrite 2 97"}, "0101 left, 58-63: 130 degrees"},
	{101, {}, {1, 4, 58}, {"pwmWrite 2 59"}, "0101 right, 58-63: 62 degrees (not a mirror)"},
	{101, {}, {1, 4, 64}, {"pwmWrite 2 55"}, "0101 right, 64-69: 55 degrees"},
	{101, {}, {1, 3, 120}, {"pwmWrite 2 125"}, "0101 left, 108-120: 180 degrees"},
	{101, {}, {1, 4, 120}, {"pwmWrite 2 25"}, "0101 right, 108-120: 0 degrees"},
	{101, {}, {1, 3, 121}, {}, "0101 left, no-write band"},
	{101, {}, {1, 4, 255}, {}, "0101 right, no-write band"},
	{101, {}, {1, 0, 100}, {}, "0101 mode 0"},
	{101, {}, {1, 5, 100}, {}, "0101 mode 5"},

	// Car 0102: direction pin 26 through the pin driver, duty out of 1000 on channel 21.
	{102, {}, {1, 1, 30}, {"digitalWrite 26 1", "pwmWrite 21 1000"}, "0102 forward, 1-49"},
	{102, {}, {1, 1, 0}, {"digitalWrite 26 1", "digitalWrite 26 0", "pwmWrite 21 0"}, "0102 forward, val 0 stops"},
	{102, {}, {1, 1, 50}, {"digitalWrite 26 1", "pwmWrite 21 450"}, "0102 forward, 50-60"},
	{102, {}, {1, 1, 200}, {"digitalWrite 26 1", "pwmWrite 21 0"}, "0102 forward, 191-200"},
	{102, {}, {1, 1, 201}, {"digitalWrite 26 1"}, "0102 forward, no throttle write"},
	{102, {}, {1, 2, 49}, {"digitalWrite 26 0", "pwmWrite 21 0"}, "0102 reverse, 0-49"},
	{102, {}, {1, 2, 110}, {"digitalWrite 26 0", "pwmWrite 21 300"}, "0102 reverse, 50-110"},
	{102, {}, {1, 2, 111}, {"digitalWrite 26 0", "pwmWrite 21 325"}, "0102 reverse, 111-120"},
	{102, {}, {1, 2, 200}, {"digitalWrite 26 0", "pwmWrite 21 600"}, "0102 reverse, top band"},
	{102, {}, {1, 2, 220}, {"digitalWrite 26 0"}, "0102 reverse, no throttle write"},
	{102, {}, {1, 3, 45}, {"pwmWrite 2 86"}, "0102 left, as 0101"},
	{102, {}, {1, 4, 120}, {"pwmWrite 2 25"}, "0102 right, as 0101"},
	{102, {}, {1, 5, 30}, {}, "0102 mode 5"},

	// Car 0103: drive on channel 2, steering on 21 with val + 25; reverse flips the sense.
	{103, {}, {1, 1, 200}, {"pwmWrite 2 55"}, "0103 forward, deep_fall_table"},
	{103, {}, {1, 2, 60}, {"pwmWrite 2 79"}, "0103 reverse, rise_table"},
	{103, {}, {1, 2, 0}, {"pwmWrite 2 75"}, "0103 reverse, val 0"},
	{103, {}, {1, 3, 100}, {"pwmWrite 21 63"}, "0103 left, forward sense: fall_table of 125"},
	{103, {}, {1, 4, 100}, {"pwmWrite 21 87"}, "0103 right, forward sense: rise_table of 125"},
	{103, {{1, 2, 60}}, {1, 3, 100}, {"pwmWrite 21 87"}, "0103 left after reverse: rise_table"},
	{103, {{1, 2, 60}}, {1, 4, 100}, {"pwmWrite 21 63"}, "0103 right after reverse: fall_table"},
	{103, {{1, 2, 0}}, {1, 3, 100}, {"pwmWrite 21 63"}, "0103 reverse with val 0 keeps forward sense"},
	{103, {{1, 2, 60}, {1, 1, 50}}, {1, 3, 100}, {"pwmWrite 21 63"}, "0103 forward clears the memory"},
	{103, {{1, 2, 60}, {1, 3, 10}}, {1, 3, 100}, {"pwmWrite 21 87"}, "0103 steering leaves the memory"},
	{103, {}, {1, 3, 24}, {"pwmWrite 21 75"}, "0103 steering 24: band 0-49"},
	{103, {}, {1, 3, 25}, {"pwmWrite 21 72"}, "0103 steering 25: band 50-55"},
	{103, {}, {1, 3, 175}, {"pwmWrite 21 56"}, "0103 steering 175: band 191-200"},
	{103, {}, {1, 3, 176}, {}, "0103 steering 176: over 200"},
	{103, {}, {1, 3, 230}, {}, "0103 steering 230: 255, over 200"},
	{103, {}, {1, 3, 231}, {"pwmWrite 21 75"}, "0103 steering 231 wraps to 0"},
	{103, {}, {1, 1, 201}, {}, "0103 drive, no-write band"},
	{103, {}, {1, 0, 50}, {}, "0103 mode 0"},

	// Car 0104: drive on 21, steering on 2 with val + 20, no memory.
	{104, {}, {1, 1, 120}, {"pwmWrite 21 64"}, "0104 forward, fall_table"},
	{104, {}, {1, 2, 120}, {"pwmWrite 21 86"}, "0104 reverse, rise_table"},
	{104, {}, {1, 3, 100}, {"pwmWrite 2 65"}, "0104 left, deep_fall_table of 120"},
	{104, {}, {1, 4, 100}, {"pwmWrite 2 86"}, "0104 right, rise_table of 120"},
	{104, {{1, 2, 120}}, {1, 3, 100}, {"pwmWrite 2 65"}, "0104 keeps no direction memory"},
	{104, {}, {1, 3, 200}, {}, "0104 steering 200: 220, over 200"},
	{104, {}, {1, 4, 235}, {}, "0104 steering 235: 255, over 200"},
	{104, {}, {1, 3, 240}, {"pwmWrite 2 75"}, "0104 steering 240 wraps to 4"},
	{104, {}, {1, 2, 201}, {}, "0104 drive, no-write band"},
	{104, {}, {1, 5, 100}, {}, "0104 mode 5"},

	// Tank 0202: drive on 2, steering on 21 with val + 25 and the direction memory.
	{202, {}, {1, 1, 50}, {"pwmWrite 2 78"}, "tank forward, rise_table"},
	{202, {}, {1, 2, 120}, {"pwmWrite 2 65"}, "tank reverse, deep_fall_table"},
	{202, {}, {1, 2, 0}, {"pwmWrite 2 75"}, "tank reverse, val 0"},
	{202, {{1, 2, 120}}, {1, 3, 100}, {"pwmWrite 21 87"}, "tank left while reversing: rise_table of 125"},
	{202, {{1, 2, 120}, {1, 1, 50}}, {1, 3, 100}, {"pwmWrite 21 63"}, "tank left going forward: fall_table"},
	{202, {{1, 2, 120}}, {1, 4, 100}, {"pwmWrite 21 63"}, "tank right while reversing: fall_table"},
	{202, {{1, 2, 0}}, {1, 4, 100}, {"pwmWrite 21 87"}, "tank reverse val 0 keeps forward sense"},
	{202, {}, {1, 3, 180}, {}, "tank steering 180: 205, over 200"},
	{202, {}, {1, 3, 240}, {"pwmWrite 21 75"}, "tank steering 240 wraps to 9"},
	{202, {}, {1, 1, 255}, {}, "tank drive, no-write band"},
	{202, {}, {1, 7, 50}, {}, "tank mode 7"},

	// Head 0401: val 0 and unknown modes move nothing.
	{401, {}, {1, 1, 0}, {}, "head, val 0"},
	{401, {}, {1, 5, 1}, {}, "head mode 5"},
};

class DriveTableTest : public MotionTest {};

TEST_F(DriveTableTest, EachCommandMakesTheTabledWrites)
{
	for (const DriveCase& c : drive_cases) {
		SCOPED_TRACE(c.note);
		fresh_board();
		init(c.model);
		for (const Triple& t : c.before)
			drive(c.model, t);
		simboard::clear_history();
		drive(c.model, c.command);
		EXPECT_EQ(writes(), c.expected);
	}
}

// The three shared columns, band by band at both ends of each band, through handlers that
// write them unchanged: car 0104 reverse (rise), car 0104 forward (fall), car 0101 forward
// (deep fall), all on channel 21.
TEST_F(DriveTableTest, SharedStepTablesBandByBand)
{
	struct Band {
		uint8_t low, high;
		int rise, fall, deep_fall;
	} bands[] = {
		{0, 49, 75, 75, 75},      {50, 55, 78, 72, 71},     {56, 60, 79, 71, 70},
		{61, 65, 80, 70, 70},     {66, 70, 81, 69, 70},     {71, 75, 82, 68, 69},
		{76, 90, 83, 67, 68},     {91, 100, 84, 66, 68},    {101, 110, 85, 65, 66},
		{111, 120, 86, 64, 65},   {121, 130, 87, 63, 64},   {131, 140, 88, 62, 62},
		{141, 150, 89, 61, 60},   {151, 160, 90, 60, 59},   {161, 170, 91, 59, 58},
		{171, 180, 92, 58, 57},   {181, 190, 93, 57, 56},   {191, 200, 94, 56, 55},
	};
	auto channel_21_after = [this](int32_t model, uint8_t mode, uint8_t val) {
		init(model);
		drive(model, {1, mode, val});
		return simboard::pin(21).pwm_value;
	};
	for (const Band& b : bands) {
		for (uint8_t val : {b.low, b.high}) {
			SCOPED_TRACE("val " + std::to_string(val));
			EXPECT_EQ(channel_21_after(104, 2, val), b.rise);
			EXPECT_EQ(channel_21_after(104, 1, val), b.fall);
			EXPECT_EQ(channel_21_after(101, 1, val), b.deep_fall);
		}
	}
}

// Servo values of the steering angles of cars 0101 and 0102 (double product narrowed to
// float, float conversion to counts); angles outside 0..180 are clamped.
TEST(SteerAngleTest, AnglesGiveTheTabledServoValues)
{
	struct {
		int32_t angle;
		int value;
	} cases[] = {
		{0, 25},   {10, 30},  {20, 36},  {30, 41},  {40, 47},  {45, 50},  {55, 55},
		{62, 59},  {66, 61},  {70, 63},  {90, 75},  {110, 86}, {120, 91}, {130, 97},
		{140, 102}, {145, 105}, {150, 108}, {160, 113}, {170, 119}, {180, 125},
		{-5, 25},  {200, 125},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(car_steer_value(c.angle), c.value) << "angle " << c.angle;
		simboard::reset();
		simboard::record(true);
		car_calculate_L_R(c.angle);
		car0102_calculate_L_R(c.angle);
		std::string w = "pwmWrite 2 " + std::to_string(c.value);
		EXPECT_EQ(writes(), (std::vector<std::string>{w, w})) << "angle " << c.angle;
	}
	simboard::record(false);
	simboard::reset();
}

// Channel values of the head's servo angles over 0..270 in a period of 1024 counts.
TEST(HeadAngleTest, AnglesGiveTheTabledChannelValues)
{
	struct {
		int32_t angle;
		int32_t value;
	} cases[] = {
		{0, 25},  {30, 36},  {70, 52},  {74, 53},  {80, 55},  {90, 59},  {98, 62},
		{104, 65}, {107, 66}, {110, 67}, {150, 82}, {270, 128}, {-10, 25}, {300, 128},
	};
	for (const auto& c : cases)
		EXPECT_EQ(calculate_duty_cycle(calculate_pulse_width(c.angle)), c.value) << "angle " << c.angle;
}

} // namespace
