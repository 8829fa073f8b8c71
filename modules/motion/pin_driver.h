// Pin and PWM driver: the running model's plain outputs (g_gpiowpi) and soft-PWM outputs
// (g_gpioPwm), their set-up at start-up (device_init, main thread), their rest state on a
// stop (watchdog thread), the two hardware PWM channels 21 and 2 of the cars and the tank,
// and the pin command (MQTT thread; pin_value also from the battery alarm on the status
// thread). The alarm outputs 16, 20 and 22 are left alone by a stop.
#pragma once

#include <cstdint>

// Written once at start-up by the remote configuration fetch, read by the firing output.
extern double g_shot_speed_value;     // soft-PWM duty fraction of the firing motor, 0 to 1 (default 0.5)

constexpr int GPIO_LIST_SLOTS = 40;
constexpr int SOFTPWM_LIST_SLOTS = 30;
constexpr int PWM_CHANNEL_21 = 21;	// the two hardware PWM channels, by their wiringPi pins
constexpr int PWM_CHANNEL_2 = 2;

extern int32_t g_gpiowpi[GPIO_LIST_SLOTS];	// the model's plain output pins, in list order
extern int32_t g_gpiocount;			// valid entries of g_gpiowpi
extern int32_t g_gpioPwm[SOFTPWM_LIST_SLOTS];	// the model's soft-PWM pins, in list order
extern int32_t g_gpio_softpwmcount;		// valid entries of g_gpioPwm

// Take -1-terminated pin lists. Meant to run once per process, before the worker threads.
void init_gpiowpi(const int32_t* list);
void init_gpiopwm(const int32_t* list);
void physics_pwm_init();

void pin_all_default();
void pwm_all_default();

// For a process that finds the pins as an earlier one left them (vehicled-neutral): takes the
// model's lists without writing any pin, and drives the soft-PWM pins low as plain outputs,
// since their generators ended with the process that created them.
void pin_lists_adopt(const int32_t* gpio_list, const int32_t* pwm_list);
void softpwm_pins_low();

// status 1 on, 0 off; any other status and any pin the model does not list do nothing.
void pin_value(int pin, int status);
void pwm_value(int pin, int status);
