// Every band of the two cars' steering and throttle, at both of its edges: car 0101 and 0102
// steering to the left and right (the two sides are no mirror images), car 0101's reverse and
// car 0102's forward and reverse with the direction pin. Band edges, angles and channel values
// are typed from the cars' band tables and the angle-to-value table, not from the code's tables.
#include "motion_fixture.h"

using namespace motiontest;

namespace {

struct Band {
	uint8_t low, high;
	int value; // -1: the band writes nothing
};

// Steering bands of both cars: the servo value on channel 2 of the band's left and right angle
// (left 110 degrees -> 86, right 70 degrees -> 63, ...).
struct SteerBand {
	uint8_t low, high;
	int left, right;
};
const SteerBand steer_bands[] = {
	{0, 44, 75, 75},     // 90 / 90 degrees
	{45, 51, 86, 63},    // 110 / 70
	{52, 57, 91, 61},    // 120 / 66
	{58, 63, 97, 59},    // 130 / 62
	{64, 69, 97, 55},    // 130 / 55
	{70, 75, 102, 50},   // 140 / 45
	{76, 81, 105, 47},   // 145 / 40
	{82, 87, 108, 41},   // 150 / 30
	{88, 93, 108, 41},   // 150 / 30
	{94, 100, 113, 36},  // 160 / 20
	{101, 107, 119, 30}, // 170 / 10
	{108, 120, 125, 25}, // 180 / 0
	{121, 255, -1, -1},  // no write
};

// Car 0101 reverse on channel 21 (101-110 has no value of its own; ours is 80).
const Band car0101_reverse[] = {
	{0, 49, 75},    {50, 55, 76},   {56, 60, 77},   {61, 65, 77},   {66, 70, 78},
	{71, 75, 78},   {76, 90, 79},   {91, 100, 80},  {101, 110, 80}, {111, 120, 81},
	{121, 130, 82}, {131, 140, 83}, {141, 150, 84}, {151, 160, 85}, {161, 170, 86},
	{171, 180, 87}, {181, 190, 88}, {191, 200, 89}, {201, 255, -1},
};

// Car 0102 forward (direction pin 26 high first) and reverse (pin 26 low first), duty of 1000.
const Band car0102_forward[] = {
	{1, 49, 1000},  {50, 60, 450},  {61, 70, 400},  {71, 90, 350},  {91, 110, 300},
	{111, 130, 250}, {131, 150, 200}, {151, 160, 150}, {161, 170, 100}, {171, 190, 50},
	{191, 200, 0},  {201, 255, -1},
};
const Band car0102_reverse[] = {
	{0, 49, 0},      {50, 110, 300},  {111, 120, 325}, {121, 130, 350}, {131, 140, 375},
	{141, 160, 400}, {161, 170, 425}, {171, 180, 450}, {181, 190, 475}, {191, 200, 600},
	{201, 255, -1},
};

std::vector<std::string> expect_write(const char* prefix, int value)
{
	if (value < 0)
		return {};
	return {std::string(prefix) + std::to_string(value)};
}

class CarBandsTest : public MotionTest {
protected:
	std::vector<std::string> writes_of(int32_t model, uint8_t mode, uint8_t val)
	{
		fresh_board();
		init(model);
		drive(model, {1, mode, val});
		return writes();
	}
};

TEST_F(CarBandsTest, SteeringBandEdgesOfBothCars)
{
	for (int32_t model : {101, 102}) {
		for (const SteerBand& b : steer_bands) {
			for (uint8_t val : {b.low, b.high}) {
				SCOPED_TRACE("model " + std::to_string(model) + " val " + std::to_string(val));
				EXPECT_EQ(writes_of(model, 3, val), expect_write("pwmWrite 2 ", b.left)) << "left";
				EXPECT_EQ(writes_of(model, 4, val), expect_write("pwmWrite 2 ", b.right)) << "right";
			}
		}
	}
}

TEST_F(CarBandsTest, Car0101ReverseBandEdges)
{
	for (const Band& b : car0101_reverse) {
		for (uint8_t val : {b.low, b.high}) {
			SCOPED_TRACE("val " + std::to_string(val));
			EXPECT_EQ(writes_of(101, 2, val), expect_write("pwmWrite 21 ", b.value));
		}
	}
}

TEST_F(CarBandsTest, Car0102ThrottleBandEdgesWithTheDirectionPin)
{
	struct {
		uint8_t mode;
		const char* pin;
		const Band* bands;
		size_t count;
	} sides[] = {
		{1, "digitalWrite 26 1", car0102_forward, std::size(car0102_forward)},
		{2, "digitalWrite 26 0", car0102_reverse, std::size(car0102_reverse)},
	};
	for (const auto& side : sides) {
		for (size_t i = 0; i < side.count; i++) {
			const Band& b = side.bands[i];
			for (uint8_t val : {b.low, b.high}) {
				SCOPED_TRACE("mode " + std::to_string(side.mode) + " val " + std::to_string(val));
				std::vector<std::string> expected{side.pin};
				for (const std::string& w : expect_write("pwmWrite 21 ", b.value))
					expected.push_back(w);
				EXPECT_EQ(writes_of(102, side.mode, val), expected);
			}
		}
	}
	// Forward with val 0 stops: pin high, then low, then duty 0.
	EXPECT_EQ(writes_of(102, 1, 0),
		  (std::vector<std::string>{"digitalWrite 26 1", "digitalWrite 26 0", "pwmWrite 21 0"}));
}

} // namespace
