// The board's GPIO library (wiringPi, the variant whose pwmSetClock and pwmSetRange take
// the pin first), declared with its real signatures. Two backends in platform/gpio serve
// these calls: the simulated board linked in (developer builds, tests, the simulation), or
// the board loader, which opens the board's own library at wiringPiSetup and forwards each
// call to it (the packaged controller). Vehicle code includes only this header and never
// knows which one it runs on. Called from start-up, the MQTT, watchdog and status threads
// and the tank's firing watcher, without a lock.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { GPIO_INPUT = 0, GPIO_OUTPUT = 1, GPIO_PWM_OUTPUT = 2 };

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void pwmWrite(int pin, int value);
int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);
void delay(unsigned int howLong);
void delayMicroseconds(unsigned int howLong);

// Not the board library's own: what the backend says of itself, for start-up's log lines.
// Why the last wiringPiSetup returned -1 when the board's library could not be opened or lacks
// one of the calls above: one line naming the file(s) tried with the reason; null otherwise.
const char* gpio_backend_error(void);
// Nonzero when the calls above drive the simulated board linked into this program.
int gpio_backend_simulated(void);

#ifdef __cplusplus
}
#endif
