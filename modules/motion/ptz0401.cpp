// Pan-tilt head 0401: angle arithmetic, steps and limits.
#include "motion/ptz0401.h"

#include "core/gpio.h"
#include "motion/pin_driver.h"

#include <cstdio>

// Moves two servos in fixed steps: a command's mode picks the axis and direction, the step changes
// and limits the stored angle, and the angle becomes a pulse width and then a channel count.
// Centring writes the channels without touching the stored angles, so the next step starts from
// the last commanded angle: with pan stored at 120, a right step after centring goes to 123.
float Initial_value = 90.0f;
int32_t val_change = 90;
int32_t val_up_down = 90;

namespace {

constexpr int PAN_CHANNEL = PWM_CHANNEL_2;
constexpr int TILT_CHANNEL = PWM_CHANNEL_21;
constexpr int PWM_CLOCK_DIVISOR = 480;
constexpr unsigned PTZ_PWM_RANGE = 1024;
constexpr int32_t STEP_DEGREES = 3;
constexpr int32_t PAN_MIN = 30;
constexpr int32_t PAN_MAX = 150;
constexpr int32_t TILT_MIN = 70;
constexpr int32_t TILT_MAX = 110;
constexpr int32_t SERVO_MAX_ANGLE = 270;

void write_angle(int channel, int32_t angle)
{
	int32_t value = calculate_duty_cycle(calculate_pulse_width(angle));
	std::printf("%d\n", value);
	std::fflush(stdout);
	pwmWrite(channel, value);
}

} // namespace

void pwm_PTZ_hz()
{
	pinMode(TILT_CHANNEL, GPIO_PWM_OUTPUT);
	pinMode(PAN_CHANNEL, GPIO_PWM_OUTPUT);
	pwmSetClock(TILT_CHANNEL, PWM_CLOCK_DIVISOR);
	pwmSetRange(TILT_CHANNEL, PTZ_PWM_RANGE);
	pwmSetClock(PAN_CHANNEL, PWM_CLOCK_DIVISOR);
	pwmSetRange(PAN_CHANNEL, PTZ_PWM_RANGE);
}

// 0.5 ms at 0 degrees to 2.5 ms at 270: worked in double, narrowed to single precision.
float calculate_pulse_width(int32_t angle)
{
	if (angle < 0)
		angle = 0;
	if (angle > SERVO_MAX_ANGLE)
		angle = SERVO_MAX_ANGLE;
	return static_cast<float>(angle * 0.007407407407407408 + 0.5);
}

// Counts of a 20 ms period of 1024, in single precision and truncated: the tabled servo
// values depend on it.
int32_t calculate_duty_cycle(float pulse)
{
	// A 3 degree step is about 1.14 counts, so truncation still leaves every full step a change of
	// one or two: 90 degrees gives 59, 93 gives 60.
	return static_cast<int32_t>(pulse / 20.0f * 1024.0f);
}

void PTZ_pwm_init()
{
	// 90 degrees is about 1.167 ms, or 59.7 counts, written as 59.
	int32_t value = calculate_duty_cycle(calculate_pulse_width(static_cast<int32_t>(Initial_value)));
	pwmWrite(TILT_CHANNEL, value);
	pwmWrite(PAN_CHANNEL, value);
}

void PTZ_pwm_left()
{
	val_change -= STEP_DEGREES;
	// The limit itself is stored, so repeated commands at the stop do not pile up: from 30, the
	// first step right gives 33 at once.
	if (val_change <= PAN_MIN)
		val_change = PAN_MIN;
	write_angle(PAN_CHANNEL, val_change);
}

void PTZ_pwm_right()
{
	val_change += STEP_DEGREES;
	if (val_change >= PAN_MAX)
		val_change = PAN_MAX;
	write_angle(PAN_CHANNEL, val_change);
}

void PTZ_pwm_up()
{
	val_up_down += STEP_DEGREES;
	if (val_up_down >= TILT_MAX)
		val_up_down = TILT_MAX;
	write_angle(TILT_CHANNEL, val_up_down);
}

void PTZ_pwm_down()
{
	val_up_down -= STEP_DEGREES;
	if (val_up_down <= TILT_MIN)
		val_up_down = TILT_MIN;
	write_angle(TILT_CHANNEL, val_up_down);
}

void PTZ_pwm_change(const uint8_t* triple)
{
	// val only gates the step and does not scale it: 1 and 200 both move 3 degrees, 0 moves
	// nothing.
	if (triple[2] == 0)
		return;
	switch (triple[1]) {
	case 1:
		PTZ_pwm_up();
		break;
	case 2:
		PTZ_pwm_down();
		break;
	case 3:
		PTZ_pwm_right();
		break;
	case 4:
		PTZ_pwm_left();
		break;
	default:
		break;
	}
}
