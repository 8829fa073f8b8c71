// The board loader, the GPIO backend of the packaged controller: wiringPiSetup opens the board's
// own wiringPi (board_library.h; VEHICLED_WIRINGPI_LIB or the names it is installed under) and
// every call of modules/core/gpio.h is forwarded to it through one function pointer, with no
// lock: the pointers are written once, on the start-up thread before any other thread exists,
// and only read afterwards. Until the library is open, and when it cannot be opened, the calls
// do nothing and wiringPiSetup returns -1, with the reason in gpio_backend_error().
#include "board_library.h"
#include "gpio.h"

#include <cstdlib>
#include <string>

namespace {

int not_open_setup() { return -1; }
void not_open_pin(int, int) {}
int not_open_read(int) { return 0; }
void not_open_range(int, unsigned int) {}
int not_open_soft_create(int, int, int) { return -1; }
void not_open_delay(unsigned int) {}

boardlib::Calls s_calls = {
	not_open_setup, not_open_pin, not_open_pin, not_open_read, not_open_pin, not_open_range,
	not_open_pin, not_open_soft_create, not_open_pin, not_open_delay, not_open_delay,
};
bool s_open = false;
std::string s_error;

} // namespace

extern "C" {

int wiringPiSetup(void)
{
	if (!s_open) {
		boardlib::Calls calls;
		std::string path;
		s_error = boardlib::open_library(boardlib::library_names(std::getenv("VEHICLED_WIRINGPI_LIB")), &calls, &path);
		if (!s_error.empty())
			return -1;
		s_calls = calls;
		s_open = true;
	}
	return s_calls.wiringPiSetup();
}

void pinMode(int pin, int mode) { s_calls.pinMode(pin, mode); }
void digitalWrite(int pin, int value) { s_calls.digitalWrite(pin, value); }
int digitalRead(int pin) { return s_calls.digitalRead(pin); }
void pwmSetClock(int pin, int divisor) { s_calls.pwmSetClock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { s_calls.pwmSetRange(pin, range); }
void pwmWrite(int pin, int value) { s_calls.pwmWrite(pin, value); }
int softPwmCreate(int pin, int initialValue, int pwmRange) { return s_calls.softPwmCreate(pin, initialValue, pwmRange); }
void softPwmWrite(int pin, int value) { s_calls.softPwmWrite(pin, value); }
void delay(unsigned int howLong) { s_calls.delay(howLong); }
void delayMicroseconds(unsigned int howLong) { s_calls.delayMicroseconds(howLong); }

const char* gpio_backend_error(void)
{
	return s_error.empty() ? nullptr : s_error.c_str();
}

int gpio_backend_simulated(void)
{
	return 0;
}

} // extern "C"
