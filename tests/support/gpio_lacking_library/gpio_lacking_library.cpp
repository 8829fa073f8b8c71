// A GPIO library for the board loader's tests with ten of the eleven calls the controller makes:
// softPwmWrite is missing, as in a wiringPi built without its soft-PWM part. Doing nothing.
extern "C" {

int wiringPiSetup(void) { return 0; }
void pinMode(int, int) {}
void digitalWrite(int, int) {}
int digitalRead(int) { return 0; }
void pwmSetClock(int, int) {}
void pwmSetRange(int, unsigned int) {}
void pwmWrite(int, int) {}
int softPwmCreate(int, int, int) { return 0; }
void delay(unsigned int) {}
void delayMicroseconds(unsigned int) {}

} // extern "C"
