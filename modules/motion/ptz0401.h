// Pan-tilt head 0401: pan servo on hardware PWM channel 2, tilt servo on channel 21 (range
// 1024), moved 3 degrees per command within 30..150 (pan) and 70..110 (tilt). Keeps the
// stored angles between commands (MQTT thread); centring runs on the watchdog thread and
// leaves the stored angles alone. Every step prints its channel value on standard output.
#pragma once

#include <cstdint>

extern float Initial_value;	// centre angle of both servos, degrees
extern int32_t val_change;	// pan angle, degrees
extern int32_t val_up_down;	// tilt angle, degrees

void pwm_PTZ_hz();
float calculate_pulse_width(int32_t angle);
int32_t calculate_duty_cycle(float pulse);
void PTZ_pwm_init();
void PTZ_pwm_left();
void PTZ_pwm_right();
void PTZ_pwm_up();
void PTZ_pwm_down();
void PTZ_pwm_change(const uint8_t* triple);
