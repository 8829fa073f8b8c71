// Placeholder of the pin and PWM driver until the motion issue lands it.
#include "motion/pin_driver.h"

void pin_value(int, int) {}

void pwm_value(int, int) {}
