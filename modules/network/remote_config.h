// The one-shot remote configuration fetch of start-up (request_date, called by main) and the
// values it sets: battery thresholds, buzzer switch and firing speed, read by motion and the
// battery alarm afterwards.
#pragma once

extern double g_warn_voltage_value;   // warning threshold, volts
extern double g_err_voltage_value;    // critical threshold, volts
extern int g_enable_buzzer_value;     // 1: the buzzer sounds at the critical level
extern double g_shot_speed_value;     // soft-PWM duty fraction of the firing motor, 0 to 1

int request_date();
