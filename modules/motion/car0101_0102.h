// Cars 0101 and 0102: steering servo on hardware PWM channel 2 set by an angle, throttle on
// channel 21 (0101: servo pulses around the 75 neutral; 0102: a duty out of 1000 with the
// direction pin 26). Stateless. The change operations run on the MQTT thread, the middle
// operations on the watchdog thread; reached only through the model tables.
#pragma once

#include <cstdint>

void car0101_control_change(const uint8_t* triple);
void car0101_middle_pwm();
void car0101_mode_1_flont(uint8_t val);
void car0101_mode_2_back(uint8_t val);
void car0101_mode_3_left(uint8_t val);
void car0101_mode_4_right(uint8_t val);
void car_calculate_L_R(int32_t angle);

void car0102_speed_change(const uint8_t* triple);
void car0102_speed_stop();
void car0102_mode_1_flont(uint8_t val);
void car0102_mode_2_back(uint8_t val);
void car0102_mode_3_left(uint8_t val);
void car0102_mode_4_right(uint8_t val);
void car0102_calculate_L_R(int32_t angle);

// Channel value of a steering angle (clamped to 0..180), as both cars compute it.
int car_steer_value(int32_t angle);
