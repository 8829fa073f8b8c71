// Opening the board's GPIO library (wiringPi) and resolving the eleven calls the controller
// makes of it: the file names the library is installed under, tried in order unless the setting
// VEHICLED_WIRINGPI_LIB names one file, and the one error line when none of them opens or the
// one that opened lacks a call. Used by the board loader (board_loader.cpp) at wiringPiSetup, on
// the start-up thread before any other thread exists, and by tests.
#pragma once

#include <string>
#include <vector>

namespace boardlib {

// The library's calls, with the signatures of modules/core/gpio.h.
struct Calls {
	int (*wiringPiSetup)(void);
	void (*pinMode)(int, int);
	void (*digitalWrite)(int, int);
	int (*digitalRead)(int);
	void (*pwmSetClock)(int, int);
	void (*pwmSetRange)(int, unsigned int);
	void (*pwmWrite)(int, int);
	int (*softPwmCreate)(int, int, int);
	void (*softPwmWrite)(int, int);
	void (*delay)(unsigned int);
	void (*delayMicroseconds)(unsigned int);
};

// The files tried: the one the setting names (setting: its value; null or empty means unset),
// else the names the board's library is installed under, in order.
std::vector<std::string> library_names(const char* setting);

// Opens the first of names that the dynamic loader can load and resolves every call of Calls
// in it. On success fills *calls and *path (the file the loader found), keeps the library for
// the life of the process and returns "". Otherwise returns the error line (every file tried
// with the loader's reason, or the file that opened and the calls it lacks) and leaves *calls
// as it was. Only the first file that opens is used: one without all the calls is an error,
// not a reason to try the next.
std::string open_library(const std::vector<std::string>& names, Calls* calls, std::string* path);

} // namespace boardlib
