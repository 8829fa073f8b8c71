// Pin and PWM driver: plain and soft-PWM outputs of the running model (pin commands on the
// MQTT thread, the battery alarm on the status thread, stops on the watchdog thread).
#pragma once

void pin_value(int pin, int status);
void pwm_value(int pin, int status);
