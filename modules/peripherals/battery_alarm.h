// The battery alarm: the warning light (pin 16), the critical light (pin 20) and the buzzer
// (pin 22), driven through pin_value by the thresholds of the remote configuration
// (g_warn_voltage_value, g_err_voltage_value, g_enable_buzzer_value). Called by the heartbeat
// on the status thread while the vehicle stands.
#pragma once

#include <cstdint>

// Written once at start-up by the remote configuration fetch, read here afterwards.
extern double g_warn_voltage_value;   // warning threshold, volts (default 10.7)
extern double g_err_voltage_value;    // critical threshold, volts (default 9.7)
extern uint8_t g_enable_buzzer_value; // one byte, 1: the buzzer sounds at the critical level

constexpr int ALARM_WARN_PIN = 16;
constexpr int ALARM_CRITICAL_PIN = 20;
constexpr int ALARM_BUZZER_PIN = 22;

// Logs the mode line, then alarm_control_open. Always 0.
int alarm_control(float voltage);
// Decides the level from the voltage (widened to double) and sets the outputs. Always 0.
int alarm_control_open(float voltage);
// Only logs the voltage. Always 0.
int alarm_control_close(float voltage);
// state 1: critical light on (and the buzzer, when enabled); 0: both off; others: nothing.
// Returns state.
int alarm_highest(int state);
// state 1: warning light on; 0: off; others: nothing. Returns state.
int alarm_low(int state);
