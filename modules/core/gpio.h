// The board's GPIO library (wiringPi, the variant whose pwmSetClock and pwmSetRange take
// the pin first), declared with its real signatures. On a PC the simulated board in
// platform/gpio serves these calls; on the board the real library does. Vehicle code
// includes only this header and never knows which one it runs on.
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

#ifdef __cplusplus
}
#endif
