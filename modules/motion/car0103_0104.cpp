// Cars 0103 and 0104: drive, steering offset and car 0103's direction memory.
#include "motion/car0103_0104.h"

#include "core/gpio.h"
#include "motion/pin_driver.h"
#include "motion/step_tables.h"

// Turns a triple, with the mode in byte 1 and val in byte 2, into table-driven PWM writes on
// channels 2 and 21. car0103_change serves modes 1 and 2 on channel 2 and steers on 21;
// car0104_change does the reverse. This variable is 1 after a mode 2 triple with a non-zero val
// and 0 after any other mode 1 or 2 triple; car 0103's steering reads it.
int32_t modecount_car0103 = 0;

namespace {

// Steering val is offset into the speed bands in 8-bit arithmetic, so the top of the
// range wraps round to the neutral band.
constexpr uint8_t CAR0103_STEER_OFFSET = 25;
constexpr uint8_t CAR0104_STEER_OFFSET = 20;

} // namespace

void mode_car0103_right_back(uint8_t val)
{
	step_write(PWM_CHANNEL_2, deep_fall_table, val);
}

void mode_car0103_right_flont(uint8_t val)
{
	step_write(PWM_CHANNEL_2, rise_table, val);
}

void mode_car0103_lift_back(uint8_t val)
{
	step_write(PWM_CHANNEL_21, fall_table, val);
}

void mode_car0103_lift_flont(uint8_t val)
{
	step_write(PWM_CHANNEL_21, rise_table, val);
}

void car0103_middle()
{
	pwmWrite(PWM_CHANNEL_21, NEUTRAL_PWM);
	pwmWrite(PWM_CHANNEL_2, NEUTRAL_PWM);
}

void car0103_change(const uint8_t* triple)
{
	uint8_t mode = triple[1];
	uint8_t val = triple[2];

	if (mode == 1 || mode == 2) {
		if (mode == 1) {
			mode_car0103_right_back(val);
			modecount_car0103 = 0;
		} else {
			mode_car0103_right_flont(val);
			modecount_car0103 = 1;
		}
		// A zero val clears the memory in mode 2 as well.
		if (val == 0)
			modecount_car0103 = 0;
	}
	uint8_t s = static_cast<uint8_t>(val + CAR0103_STEER_OFFSET);
	if (mode == 3) {
		// Mode 4 mirrors this choice, so the same steering mode takes the opposite table once the
		// memory is 1.
		if (modecount_car0103 == 0)
			mode_car0103_lift_back(s);
		else
			mode_car0103_lift_flont(s);
	} else if (mode == 4) {
		if (modecount_car0103 == 0)
			mode_car0103_lift_flont(s);
		else
			mode_car0103_lift_back(s);
	}
}

void car0104_flont(uint8_t val)
{
	step_write(PWM_CHANNEL_21, fall_table, val);
}

void car0104_back(uint8_t val)
{
	step_write(PWM_CHANNEL_21, rise_table, val);
}

void car0104_lift(uint8_t val)
{
	step_write(PWM_CHANNEL_2, deep_fall_table, val);
}

void car0104_right(uint8_t val)
{
	step_write(PWM_CHANNEL_2, rise_table, val);
}

void car0104_stop()
{
	pwmWrite(PWM_CHANNEL_21, NEUTRAL_PWM);
	pwmWrite(PWM_CHANNEL_2, NEUTRAL_PWM);
}

void car0104_change(const uint8_t* triple)
{
	uint8_t mode = triple[1];
	uint8_t val = triple[2];

	switch (mode) {
	case 1:
		car0104_flont(val);
		break;
	case 2:
		car0104_back(val);
		break;
	case 3:
		// The cast keeps the sum in 8 bits: val 100 becomes 120, 235 becomes 255 and 236 becomes
		// 0.
		car0104_lift(static_cast<uint8_t>(val + CAR0104_STEER_OFFSET));
		break;
	case 4:
		car0104_right(static_cast<uint8_t>(val + CAR0104_STEER_OFFSET));
		break;
	default:
		break;
	}
}
