// The simulated board behind the GPIO library's calls on a PC: per-pin mode, level,
// hardware-PWM clock, range and value, soft-PWM range and duty. Thread-safe. Tests query it
// here; black-box tests read the trace file named by VEHICLED_SIM_TRACE (one line per call:
// monotonic nanoseconds, the call's name, its integer arguments). Devices (I2C chips, an
// infrared source) attach to pins and react to them as real parts would; wiringPiSetup
// attaches the vehicle's I2C chips (sim_i2c.h) when no device is attached yet. Calls on a
// device's pins, and the waits of the same thread that follow them, are left out of the trace
// (the I2C chips write one line per register access instead). delay and delayMicroseconds
// sleep for real, but waits under a millisecond are gathered per thread and slept together.
// With VEHICLED_SIM_TRACE_MODE=changes the trace holds only the calls that change a pin or
// channel, each with the local wall-clock time and the pin's name (sim_wiring.h), for example
// "2026-12-21 14:03:12.345 pwmWrite 21 throttle 80". Either trace is bounded: past
// VEHICLED_SIM_TRACE_MAX_KB (default 64 MiB, 0 for no bound) it becomes "<trace>.1" and a new
// one begins. With VEHICLED_SIM_VIEW_SOCKET the board
// also sends its pins and their changes to a live viewer (sim_live.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simboard {

constexpr int PIN_COUNT = 64;

struct PinState {
	int mode = -1;          // -1 until pinMode; then 0 input, 1 output, 2 hardware PWM
	int level = 0;          // last digitalWrite
	int input_level = 1;    // level outside sources drive on the pin (pull-up: 1)
	int pwm_clock = 0;      // last pwmSetClock divisor
	unsigned pwm_range = 0; // last pwmSetRange
	int pwm_value = 0;      // last pwmWrite
	int pwm_writes = 0;     // number of pwmWrite calls
	bool soft_pwm = false;  // softPwmCreate was called
	int soft_range = 0;
	int soft_duty = 0;      // initial duty or last softPwmWrite
	int soft_writes = 0;    // number of softPwmWrite calls
	int digital_writes = 0; // number of digitalWrite calls
};

// One recorded call (kept only while recording is on).
struct Call {
	int64_t ns;
	std::string name;
	std::vector<long> args;
};

// A part wired to the board's pins.
class Device {
public:
	virtual ~Device() = default;
	// The board changed pin's output level or mode.
	virtual void on_pin(int pin, int level, int mode) = 0;
	// The level this device pulls pin to, or -1 when it does not drive it.
	virtual int drive(int pin) = 0;
	// True when calls on pin are this device's own traffic and stay out of the trace.
	// Called under the board's lock; a device may call trace_line() from its callbacks.
	virtual bool owns_trace(int pin) const { (void)pin; return false; }
};

PinState pin(int number);
bool setup_done();

// Back to power-on: all pins reset, devices detached, history cleared, automatic devices on;
// the trace file is opened again from VEHICLED_SIM_TRACE at the next wiringPiSetup.
void reset();

// Whether wiringPiSetup attaches the vehicle's I2C chips to a board without devices.
void set_auto_devices(bool on);

// Level an outside source drives on an input pin.
void set_input(int number, int level);

void attach(std::shared_ptr<Device> device);
void detach_all();

// Appends one line (monotonic nanoseconds, a space, text) to the trace file, if one is open.
void trace_line(const std::string& text);
// Whether trace_line() writes anything: devices build their lines only then.
bool tracing();

// Monotonic nanoseconds, the clock of the trace.
int64_t now_ns();

// The live link to a viewer (sim_live.h): connected now, connections made, connections dropped
// because the viewer fell behind or went away.
struct LiveStats {
	bool connected;
	long connects;
	long drops;
};
LiveStats live_stats();

// In-memory record of the calls, for tests.
void record(bool on);
std::vector<Call> history();
void clear_history();

} // namespace simboard
