// Cars 0101 and 0102: steering bands, throttle bands and the angle-to-pulse arithmetic.
#include "motion/car0101_0102.h"

#include "core/gpio.h"
#include "motion/pin_driver.h"
#include "motion/step_tables.h"

namespace {

constexpr int THROTTLE_CHANNEL = PWM_CHANNEL_21;
constexpr int STEER_CHANNEL = PWM_CHANNEL_2;
constexpr int32_t STRAIGHT_AHEAD = 90;
constexpr int DIRECTION_PIN = 26;	// car 0102: high forward, low reverse

// Steering bands of val: highest val of each band and the servo angle to each side
// (90 ahead, above 90 left). The two sides are deliberately not mirror images.
constexpr int STEER_BAND_COUNT = 12;
const uint8_t steer_bands[STEER_BAND_COUNT] = {44, 51, 57, 63, 69, 75, 81, 87, 93, 100, 107, 120};
const int32_t steer_left_angle[STEER_BAND_COUNT] = {90, 110, 120, 130, 130, 140, 145, 150, 150, 160, 170, 180};
const int32_t steer_right_angle[STEER_BAND_COUNT] = {90, 70, 66, 62, 55, 45, 40, 30, 30, 20, 10, 0};

// Car 0101 reverse over the speed bands. The 101-110 band takes 80, the value of the band
// below it: the slower of its two neighbours.
const int car0101_back_table[SPEED_BAND_COUNT] = {
	75, 76, 77, 77, 78, 78, 79, 80, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89,
};

// Car 0102 forward (val 1 upward; val 0 stops) and reverse duties out of 1000.
constexpr int CAR0102_FLONT_COUNT = 11;
const uint8_t car0102_flont_bands[CAR0102_FLONT_COUNT] = {49, 60, 70, 90, 110, 130, 150, 160, 170, 190, 200};
const int car0102_flont_duty[CAR0102_FLONT_COUNT] = {1000, 450, 400, 350, 300, 250, 200, 150, 100, 50, 0};
constexpr int CAR0102_BACK_COUNT = 10;
const uint8_t car0102_back_bands[CAR0102_BACK_COUNT] = {49, 110, 120, 130, 140, 160, 170, 180, 190, 200};
const int car0102_back_duty[CAR0102_BACK_COUNT] = {0, 300, 325, 350, 375, 400, 425, 450, 475, 600};

void band_write(int channel, const uint8_t* highs, const int* values, int count, uint8_t val)
{
	int band = band_index(highs, count, val);
	if (band >= 0)
		pwmWrite(channel, values[band]);
}

// Angle of val's steering band on one side, or -1 above the last band (no write).
int32_t steer_angle(const int32_t* side, uint8_t val)
{
	int band = band_index(steer_bands, STEER_BAND_COUNT, val);
	return band < 0 ? -1 : side[band];
}

} // namespace

int car_steer_value(int32_t angle)
{
	if (angle < 0)
		angle = 0;
	if (angle > 180)
		angle = 180;
	// 0.5 ms at 0 degrees to 2.5 ms at 180: worked in double, then narrowed, and the
	// conversion to counts kept in single precision; the tabled servo values depend on it.
	float pulse = static_cast<float>(angle * 0.011111111111111112 + 0.5);
	return static_cast<int>(pulse / 20.0f * 1000.0f);
}

void car_calculate_L_R(int32_t angle)
{
	pwmWrite(STEER_CHANNEL, car_steer_value(angle));
}

void car0102_calculate_L_R(int32_t angle)
{
	pwmWrite(STEER_CHANNEL, car_steer_value(angle));
}

void car0101_mode_1_flont(uint8_t val)
{
	step_write(THROTTLE_CHANNEL, deep_fall_table, val);
}

void car0101_mode_2_back(uint8_t val)
{
	step_write(THROTTLE_CHANNEL, car0101_back_table, val);
}

void car0101_mode_3_left(uint8_t val)
{
	int32_t angle = steer_angle(steer_left_angle, val);
	if (angle >= 0)
		car_calculate_L_R(angle);
}

void car0101_mode_4_right(uint8_t val)
{
	int32_t angle = steer_angle(steer_right_angle, val);
	if (angle >= 0)
		car_calculate_L_R(angle);
}

void car0101_middle_pwm()
{
	pwmWrite(THROTTLE_CHANNEL, NEUTRAL_PWM);
	car_calculate_L_R(STRAIGHT_AHEAD);
}

void car0101_control_change(const uint8_t* triple)
{
	uint8_t val = triple[2];
	switch (triple[1]) {
	case 1:
		car0101_mode_1_flont(val);
		break;
	case 2:
		car0101_mode_2_back(val);
		break;
	case 3:
		car0101_mode_3_left(val);
		break;
	case 4:
		car0101_mode_4_right(val);
		break;
	default:
		break;
	}
}

void car0102_mode_1_flont(uint8_t val)
{
	pin_value(DIRECTION_PIN, 1);
	if (val == 0) {
		pin_value(DIRECTION_PIN, 0);
		pwmWrite(THROTTLE_CHANNEL, 0);
		return;
	}
	band_write(THROTTLE_CHANNEL, car0102_flont_bands, car0102_flont_duty, CAR0102_FLONT_COUNT, val);
}

void car0102_mode_2_back(uint8_t val)
{
	pin_value(DIRECTION_PIN, 0);
	band_write(THROTTLE_CHANNEL, car0102_back_bands, car0102_back_duty, CAR0102_BACK_COUNT, val);
}

void car0102_mode_3_left(uint8_t val)
{
	int32_t angle = steer_angle(steer_left_angle, val);
	if (angle >= 0)
		car0102_calculate_L_R(angle);
}

void car0102_mode_4_right(uint8_t val)
{
	int32_t angle = steer_angle(steer_right_angle, val);
	if (angle >= 0)
		car0102_calculate_L_R(angle);
}

void car0102_speed_stop()
{
	pwmWrite(THROTTLE_CHANNEL, 0);
	car0102_calculate_L_R(STRAIGHT_AHEAD);
}

void car0102_speed_change(const uint8_t* triple)
{
	uint8_t val = triple[2];
	switch (triple[1]) {
	case 1:
		car0102_mode_1_flont(val);
		break;
	case 2:
		car0102_mode_2_back(val);
		break;
	case 3:
		car0102_mode_3_left(val);
		break;
	case 4:
		car0102_mode_4_right(val);
		break;
	default:
		break;
	}
}
