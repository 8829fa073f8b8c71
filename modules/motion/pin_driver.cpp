// Pin and PWM driver over the GPIO library.
#include "motion/pin_driver.h"

#include "core/gpio.h"
#include "logger/mylog.h"
#include "motion/device_control.h"

int32_t g_gpiowpi[GPIO_LIST_SLOTS];
int32_t g_gpiocount = 0;
int32_t g_gpioPwm[SOFTPWM_LIST_SLOTS];
int32_t g_gpio_softpwmcount = 0;
double g_shot_speed_value = 0.5;

namespace {

constexpr int PWM_CLOCK_DIVISOR = 480;
constexpr unsigned PWM_RANGE = 1000;	// one 20 ms period: 20 us per count
constexpr int SOFTPWM_RANGE = 100;	// duties are percentages
constexpr int TANK_MODEL = 202;
constexpr int TANK_FIRE_PIN = 27;	// the tank's fire motor
constexpr int TANK_FIRE_DUTY = 40;
constexpr int TANK_OUTPUT_DUTY = 30;	// the tank's other soft-PWM outputs
constexpr int LOGGED_SOFTPWM_PIN = 27;

// Alarm outputs driven by the battery alarm; a vehicle stop must not clear them.
bool is_alarm_pin(int32_t pin)
{
	return pin == 16 || pin == 20 || pin == 22;
}

// Copies a -1-terminated list into slots (at most capacity entries); returns the count.
int32_t copy_pin_list(const int32_t* list, int32_t* slots, int capacity)
{
	int32_t n = 0;
	if (!list)
		return 0;
	while (n < capacity && list[n] != -1) {
		slots[n] = list[n];
		n++;
	}
	return n;
}

bool listed(const int32_t* slots, int32_t count, int pin)
{
	for (int32_t i = 0; i < count; i++)
		if (slots[i] == pin)
			return true;
	return false;
}

// g_shot_speed_value (0 to 1) as a soft-PWM duty, truncated toward zero. A fraction
// outside 0..1 from the configuration service is limited to the generator's range.
int shot_speed_duty()
{
	double duty = g_shot_speed_value * 100.0;
	if (!(duty > 0.0))	// also NaN
		return 0;
	if (duty >= SOFTPWM_RANGE)
		return SOFTPWM_RANGE;
	return static_cast<int>(duty);
}

} // namespace

void init_gpiowpi(const int32_t* list)
{
	g_gpiocount = copy_pin_list(list, g_gpiowpi, GPIO_LIST_SLOTS);
	for (int32_t i = 0; i < g_gpiocount; i++) {
		pinMode(g_gpiowpi[i], GPIO_OUTPUT);
		digitalWrite(g_gpiowpi[i], 0);
	}
}

void init_gpiopwm(const int32_t* list)
{
	g_gpio_softpwmcount = copy_pin_list(list, g_gpioPwm, SOFTPWM_LIST_SLOTS);
	for (int32_t i = 0; i < g_gpio_softpwmcount; i++)
		softPwmCreate(g_gpioPwm[i], 0, SOFTPWM_RANGE);
}

void physics_pwm_init()
{
	pinMode(PWM_CHANNEL_21, GPIO_PWM_OUTPUT);
	pinMode(PWM_CHANNEL_2, GPIO_PWM_OUTPUT);
	pwmSetClock(PWM_CHANNEL_21, PWM_CLOCK_DIVISOR);
	pwmSetRange(PWM_CHANNEL_21, PWM_RANGE);
	pwmSetClock(PWM_CHANNEL_2, PWM_CLOCK_DIVISOR);
	pwmSetRange(PWM_CHANNEL_2, PWM_RANGE);
}

void pin_all_default()
{
	for (int32_t i = 0; i < g_gpiocount; i++) {
		if (is_alarm_pin(g_gpiowpi[i]))
			continue;
		digitalWrite(g_gpiowpi[i], 0);
	}
}

void pwm_all_default()
{
	for (int32_t i = 0; i < g_gpio_softpwmcount; i++)
		softPwmWrite(g_gpioPwm[i], 0);
}

void pin_lists_adopt(const int32_t* gpio_list, const int32_t* pwm_list)
{
	g_gpiocount = copy_pin_list(gpio_list, g_gpiowpi, GPIO_LIST_SLOTS);
	g_gpio_softpwmcount = copy_pin_list(pwm_list, g_gpioPwm, SOFTPWM_LIST_SLOTS);
}

void softpwm_pins_low()
{
	for (int32_t i = 0; i < g_gpio_softpwmcount; i++) {
		pinMode(g_gpioPwm[i], GPIO_OUTPUT);
		digitalWrite(g_gpioPwm[i], 0);
	}
}

void pin_value(int pin, int status)
{
	if (!listed(g_gpiowpi, g_gpiocount, pin))
		return;
	if (status != 0 && status != 1)
		return;
	digitalWrite(pin, status);
	my_zlog_debug("pin:%d,%d", pin, status);
}

void pwm_value(int pin, int status)
{
	if (!listed(g_gpioPwm, g_gpio_softpwmcount, pin))
		return;
	if (status == 1) {
		if (g_device_type.load(std::memory_order_relaxed) == TANK_MODEL) {
			softPwmWrite(pin, pin == TANK_FIRE_PIN ? TANK_FIRE_DUTY : TANK_OUTPUT_DUTY);
			return;
		}
		int duty = shot_speed_duty();
		softPwmWrite(pin, duty);
		if (pin == LOGGED_SOFTPWM_PIN)
			my_zlog_debug("pin:%d,%d", pin, duty);
		return;
	}
	if (status == 0) {
		softPwmWrite(pin, 0);
		my_zlog_debug("pin:%d,0", pin);
	}
}
