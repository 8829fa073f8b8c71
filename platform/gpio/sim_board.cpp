// The simulated board: wiringPi's calls served from per-pin state under one lock.
#include "sim_board.h"

#include "gpio.h"
#include "sim_i2c.h"
#include "sim_live.h"
#include "sim_wiring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simboard {
namespace {

// Recursive, so that a device may write its own trace lines from inside its callbacks.
using BoardLock = std::recursive_mutex;
using Guard = std::lock_guard<BoardLock>;

struct Board {
	BoardLock lock;
	PinState pins[PIN_COUNT];
	std::vector<std::shared_ptr<Device>> devices;
	bool setup = false;
	int trace_fd = -1;
	std::string trace_path;		// VEHICLED_SIM_TRACE
	off_t trace_bytes = 0;		// its size as this process last knew it
	off_t trace_max = 0;		// VEHICLED_SIM_TRACE_MAX_KB in bytes
	bool recording = false;
	std::vector<Call> calls;
	bool auto_devices = true;
	bool changes_only = false;	// VEHICLED_SIM_TRACE_MODE=changes
	std::string model;		// VEHICLED_SIM_MODEL, for the pins' names
	const char* names[PIN_COUNT] = {};	// the pins' names on that model
	LiveLink live;			// VEHICLED_SIM_VIEW_SOCKET
};

constexpr int NO_PIN = -1;     // a call without a pin argument
constexpr int WAIT_CALL = -2;  // delay and delayMicroseconds

// True while this thread's last traced call was a device's own traffic: waits that follow it
// belong to that traffic (the bit-banged bus's clock waits) and stay out of the trace too.
thread_local bool t_device_traffic = false;

Board& board()
{
	static Board s_board;
	return s_board;
}

bool valid(int number)
{
	return number >= 0 && number < PIN_COUNT;
}

// An idle tank writes about 3.4 KB a second into the full trace, some 290 MB a day. At the
// bound the trace is renamed to "<trace>.1" (the one before is replaced) and begun anew, so
// that the two files stay within twice the bound.
constexpr long TRACE_MAX_KB_DEFAULT = 64 * 1024;

// VEHICLED_SIM_TRACE_MAX_KB: the trace's bound in KiB, 0 for none.
long trace_max_from_env()
{
	const char* text = std::getenv("VEHICLED_SIM_TRACE_MAX_KB");
	if (!text || !*text)
		return TRACE_MAX_KB_DEFAULT;
	char* end = nullptr;
	errno = 0;
	long kb = std::strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || kb < 0 || kb > 64L * 1024 * 1024) {
		std::fprintf(stderr, "simulated board: VEHICLED_SIM_TRACE_MAX_KB '%s' is not a size in KiB "
				     "(0 to 67108864); keeping %ld\n", text, TRACE_MAX_KB_DEFAULT);
		return TRACE_MAX_KB_DEFAULT;
	}
	return kb;
}

void open_trace_locked(Board& b)
{
	b.trace_fd = open(b.trace_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	struct stat st;
	b.trace_bytes = b.trace_fd >= 0 && fstat(b.trace_fd, &st) == 0 ? st.st_size : 0;
}

void rotate_trace_locked(Board& b)
{
	struct stat open_file, named;
	if (fstat(b.trace_fd, &open_file) != 0)
		return;
	// Another process on the same trace (vehicled-neutral beside the controller) may have
	// rotated it already: then only this one's descriptor moves to the new file.
	bool same = stat(b.trace_path.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
		    named.st_ino == open_file.st_ino;
	if (same && open_file.st_size < b.trace_max) {
		b.trace_bytes = open_file.st_size;
		return;
	}
	if (same)
		rename(b.trace_path.c_str(), (b.trace_path + ".1").c_str());
	close(b.trace_fd);
	open_trace_locked(b);
}

void write_trace_locked(Board& b, const std::string& line)
{
	if (b.trace_fd < 0)
		return;
	ssize_t written = write(b.trace_fd, line.data(), line.size());
	if (written > 0)
		b.trace_bytes += written;
	if (b.trace_max > 0 && b.trace_bytes >= b.trace_max)
		rotate_trace_locked(b);
}

bool device_owns_locked(const Board& b, int pin)
{
	for (auto& d : b.devices)
		if (d->owns_trace(pin))
			return true;
	return false;
}

// The live link's first lines: who is talking, then every pin that was set up or named.
std::string snapshot_locked(const Board& b)
{
	std::string text = "hello " + std::to_string(getpid()) + " " + (b.model.empty() ? "-" : b.model) + "\n";
	for (int n = 0; n < PIN_COUNT; n++) {
		const PinState& p = b.pins[n];
		if ((p.mode < 0 && !p.soft_pwm) || device_owns_locked(b, n))
			continue;
		text += "pin " + std::to_string(n) + " " + pin_name(b.model, n) + " " + std::to_string(p.mode) + " " +
			std::to_string(p.level) + " " + std::to_string(p.pwm_range) + " " + std::to_string(p.pwm_value) + " " +
			(p.soft_pwm ? "1 " : "0 ") + std::to_string(p.soft_range) + " " + std::to_string(p.soft_duty) + "\n";
	}
	return text + "ready\n";
}

// Local date and time with milliseconds, as the controller's log writes them.
std::string wall_text()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	struct tm local;
	localtime_r(&ts.tv_sec, &local);
	char text[40];
	size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
	snprintf(text + n, sizeof text - n, ".%03ld", ts.tv_nsec / 1000000);
	return text;
}

// A line built on the stack without the C library's printf: a change on the drive path (and
// the benchmarks' instrument on it) costs a few dozen instructions here, not two vsnprintf.
class LineText {
public:
	void text(const char* s)
	{
		while (*s && len_ < sizeof buf_ - 1)
			buf_[len_++] = *s++;
	}
	void number(long long v)
	{
		char digits[24];
		size_t n = 0;
		unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
		do {
			digits[n++] = static_cast<char>('0' + m % 10);
			m /= 10;
		} while (m != 0);
		if (v < 0)
			digits[n++] = '-';
		while (n > 0 && len_ < sizeof buf_ - 1)
			buf_[len_++] = digits[--n];
	}
	// False when the line did not fit (it is then dropped whole).
	bool fits() const { return len_ < sizeof buf_ - 1; }
	const char* data() const { return buf_; }
	size_t size() const { return len_; }
	const char* c_str()
	{
		buf_[len_] = '\0';
		return buf_;
	}

private:
	char buf_[160];
	size_t len_ = 0;
};

// A call changed pin: one line in the changes-only trace, one line to the live viewer. The
// I2C chips' lines are their own traffic and stay out of both.
void note_change_locked(Board& b, const char* name, int pin, std::initializer_list<long> args)
{
	bool trace = b.changes_only && b.trace_fd >= 0;
	if (!trace && !b.live.connected())
		return;
	if (device_owns_locked(b, pin))
		return;
	LineText what;
	what.text(name);
	what.text(" ");
	what.number(pin);
	what.text(" ");
	what.text(b.names[pin] ? b.names[pin] : pin_name(b.model, pin));
	for (long a : args) {
		what.text(" ");
		what.number(a);
	}
	if (!what.fits())
		return;
	const char* change = what.c_str();
	if (trace)
		write_trace_locked(b, wall_text() + " " + change + "\n");
	if (b.live.connected()) {
		LineText line;
		line.text("c ");
		line.number(wall_us());
		line.text(" ");
		line.text(change);
		line.text("\n");
		if (line.fits())
			b.live.send(line.data(), line.size());
	}
}

// Records one call: in memory when recording, in the trace unless a device owns the pin or the
// call is a wait within that device's traffic.
void log_call_locked(Board& b, const char* name, std::initializer_list<long> args, int pin_arg)
{
	if (b.live.enabled())
		b.live.poll([&b] { return snapshot_locked(b); });
	if (!b.recording && (b.trace_fd < 0 || b.changes_only))
		return;
	int64_t ns = now_ns();
	if (b.recording)
		b.calls.push_back(Call{ns, name, std::vector<long>(args)});
	if (b.trace_fd < 0 || b.changes_only)
		return;
	if (pin_arg >= 0) {
		for (auto& d : b.devices) {
			if (d->owns_trace(pin_arg)) {
				t_device_traffic = true;
				return;
			}
		}
	}
	if (pin_arg == WAIT_CALL && t_device_traffic)
		return;
	t_device_traffic = false;
	std::string line = std::to_string(ns) + " " + name;
	for (long a : args)
		line += " " + std::to_string(a);
	line += "\n";
	write_trace_locked(b, line);
}

// Waits below a millisecond are owed and slept together once they add up to one: a
// bit-banged bus then keeps its average clock, while a wake-up for each 5 us wait would cost
// the processor more than the wait itself. What is owed is paid before any longer sleep.
thread_local int64_t t_owed_us = 0;
constexpr int64_t GATHER_US = 1000;

// VEHICLED_SIM_SLEEP_COUNTER: a file whose first 8 bytes count the sleeps that short waits
// add up to, shared with whoever measures the controller's wake-ups, so that the board's own
// part can be told apart (on the board itself wiringPi spins such waits, without a sleep).
// The next 8 bytes count the pwmWrite calls that changed a channel's value: a benchmark that
// drives a controller without the live link or the trace sees from them when its commands are
// applied (the watchdog's repeated neutral is no change), for one relaxed addition.
uint64_t* s_sleep_counter = nullptr;
constexpr size_t COUNTER_BYTES = 2 * sizeof(uint64_t);

void map_sleep_counter(const char* path)
{
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	    (st.st_size >= static_cast<off_t>(COUNTER_BYTES) || ftruncate(fd, COUNTER_BYTES) == 0)) {
		void* p = mmap(nullptr, COUNTER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (p != MAP_FAILED)
			__atomic_store_n(&s_sleep_counter, static_cast<uint64_t*>(p), __ATOMIC_RELEASE);
	}
	close(fd);
}

// gathered: a sleep that only short waits made (counted), not a delay() of milliseconds.
void sleep_us(int64_t us, bool gathered)
{
	t_owed_us += us;
	if (t_owed_us < GATHER_US)
		return;
	struct timespec ts{static_cast<time_t>(t_owed_us / 1000000), static_cast<long>(t_owed_us % 1000000) * 1000L};
	t_owed_us = 0;
	if (uint64_t* counter = gathered ? __atomic_load_n(&s_sleep_counter, __ATOMIC_ACQUIRE) : nullptr)
		__atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
	nanosleep(&ts, nullptr);
}

void notify_locked(Board& b, int number)
{
	const PinState& p = b.pins[number];
	for (auto& d : b.devices)
		d->on_pin(number, p.level, p.mode);
}

} // namespace

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

PinState pin(int number)
{
	Board& b = board();
	Guard guard(b.lock);
	return valid(number) ? b.pins[number] : PinState{};
}

bool setup_done()
{
	Board& b = board();
	Guard guard(b.lock);
	return b.setup;
}

void reset()
{
	Board& b = board();
	Guard guard(b.lock);
	for (auto& p : b.pins)
		p = PinState{};
	b.devices.clear();
	b.setup = false;
	if (b.trace_fd >= 0)
		close(b.trace_fd);
	b.trace_fd = -1;
	b.trace_path.clear();
	b.trace_bytes = 0;
	b.trace_max = 0;
	b.calls.clear();
	b.auto_devices = true;
	b.changes_only = false;
	b.model.clear();
	for (auto& name : b.names)
		name = nullptr;
	b.live.configure("");
}

void set_auto_devices(bool on)
{
	Board& b = board();
	Guard guard(b.lock);
	b.auto_devices = on;
}

void set_input(int number, int level)
{
	Board& b = board();
	Guard guard(b.lock);
	if (valid(number))
		b.pins[number].input_level = level ? 1 : 0;
}

void attach(std::shared_ptr<Device> device)
{
	Board& b = board();
	Guard guard(b.lock);
	b.devices.push_back(std::move(device));
}

void detach_all()
{
	Board& b = board();
	Guard guard(b.lock);
	b.devices.clear();
}

void trace_line(const std::string& text)
{
	Board& b = board();
	Guard guard(b.lock);
	if (!b.changes_only)
		write_trace_locked(b, std::to_string(now_ns()) + " " + text + "\n");
}

bool tracing()
{
	Board& b = board();
	Guard guard(b.lock);
	return b.trace_fd >= 0 && !b.changes_only;
}

LiveStats live_stats()
{
	Board& b = board();
	Guard guard(b.lock);
	return LiveStats{b.live.connected(), b.live.connects(), b.live.drops()};
}

void record(bool on)
{
	Board& b = board();
	Guard guard(b.lock);
	b.recording = on;
}

std::vector<Call> history()
{
	Board& b = board();
	Guard guard(b.lock);
	return b.calls;
}

void clear_history()
{
	Board& b = board();
	Guard guard(b.lock);
	b.calls.clear();
}

} // namespace simboard

extern "C" {

int wiringPiSetup(void)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	if (b.trace_fd < 0) {
		const char* trace = std::getenv("VEHICLED_SIM_TRACE");
		b.trace_max = simboard::trace_max_from_env() * 1024;
		if (trace && *trace) {
			b.trace_path = trace;
			simboard::open_trace_locked(b);
		}
		const char* mode = std::getenv("VEHICLED_SIM_TRACE_MODE");
		std::string trace_mode = mode ? mode : "";
		b.changes_only = trace_mode == "changes";
		if (!trace_mode.empty() && trace_mode != "changes" && trace_mode != "full")
			std::fprintf(stderr, "simulated board: VEHICLED_SIM_TRACE_MODE '%s' is neither 'full' nor 'changes'; "
					     "writing the full trace\n", trace_mode.c_str());
		b.model = simboard::wiring_model_from_env();
		for (int n = 0; n < simboard::PIN_COUNT; n++)
			b.names[n] = simboard::pin_name(b.model, n);
	}
	if (!__atomic_load_n(&simboard::s_sleep_counter, __ATOMIC_ACQUIRE)) {
		const char* counter = std::getenv("VEHICLED_SIM_SLEEP_COUNTER");
		if (counter && *counter)
			simboard::map_sleep_counter(counter);
	}
	if (!b.live.enabled()) {
		const char* view = std::getenv("VEHICLED_SIM_VIEW_SOCKET");
		if (view && *view)
			b.live.configure(view);
	}
	b.setup = true;
	simboard::log_call_locked(b, "wiringPiSetup", {}, simboard::NO_PIN);
	// The vehicle's I2C chips come with the board, so the controller finds them without any
	// test code; a test that attached its own parts first keeps just those.
	if (b.auto_devices && b.devices.empty())
		simboard::attach_i2c_chips();
	return 0;
}

void pinMode(int pin, int mode)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "pinMode", {pin, mode}, pin);
	if (!simboard::valid(pin))
		return;
	bool changed = b.pins[pin].mode != mode;
	b.pins[pin].mode = mode;
	simboard::notify_locked(b, pin);
	if (changed)
		simboard::note_change_locked(b, "pinMode", pin, {mode});
}

void digitalWrite(int pin, int value)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "digitalWrite", {pin, value}, pin);
	if (!simboard::valid(pin))
		return;
	int level = value ? 1 : 0;
	bool changed = b.pins[pin].level != level;
	b.pins[pin].level = level;
	b.pins[pin].digital_writes++;
	simboard::notify_locked(b, pin);
	if (changed)
		simboard::note_change_locked(b, "digitalWrite", pin, {level});
}

int digitalRead(int pin)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "digitalRead", {pin}, pin);
	if (!simboard::valid(pin))
		return 0;
	const simboard::PinState& p = b.pins[pin];
	int level = p.mode == GPIO_OUTPUT ? p.level : p.input_level;
	for (auto& d : b.devices) {
		int driven = d->drive(pin);
		if (driven == 0)
			level = 0;
	}
	return level;
}

void pwmSetClock(int pin, int divisor)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "pwmSetClock", {pin, divisor}, pin);
	if (!simboard::valid(pin) || b.pins[pin].pwm_clock == divisor)
		return;
	b.pins[pin].pwm_clock = divisor;
	simboard::note_change_locked(b, "pwmSetClock", pin, {divisor});
}

void pwmSetRange(int pin, unsigned int range)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "pwmSetRange", {pin, static_cast<long>(range)}, pin);
	if (!simboard::valid(pin) || b.pins[pin].pwm_range == range)
		return;
	b.pins[pin].pwm_range = range;
	simboard::note_change_locked(b, "pwmSetRange", pin, {static_cast<long>(range)});
}

void pwmWrite(int pin, int value)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "pwmWrite", {pin, value}, pin);
	if (!simboard::valid(pin))
		return;
	bool changed = b.pins[pin].pwm_value != value;
	b.pins[pin].pwm_value = value;
	b.pins[pin].pwm_writes++;
	if (!changed)
		return;
	if (uint64_t* counter = __atomic_load_n(&simboard::s_sleep_counter, __ATOMIC_ACQUIRE))
		__atomic_fetch_add(&counter[1], 1, __ATOMIC_RELAXED);
	simboard::note_change_locked(b, "pwmWrite", pin, {value});
}

int softPwmCreate(int pin, int initialValue, int pwmRange)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "softPwmCreate", {pin, initialValue, pwmRange}, pin);
	if (!simboard::valid(pin))
		return -1;
	simboard::PinState& p = b.pins[pin];
	bool changed = !p.soft_pwm || p.soft_range != pwmRange || p.soft_duty != initialValue;
	p.soft_pwm = true;
	p.soft_range = pwmRange;
	p.soft_duty = initialValue;
	if (changed)
		simboard::note_change_locked(b, "softPwmCreate", pin, {initialValue, pwmRange});
	return 0;
}

void softPwmWrite(int pin, int value)
{
	auto& b = simboard::board();
	simboard::Guard guard(b.lock);
	simboard::log_call_locked(b, "softPwmWrite", {pin, value}, pin);
	if (!simboard::valid(pin))
		return;
	bool changed = b.pins[pin].soft_duty != value;
	b.pins[pin].soft_duty = value;
	b.pins[pin].soft_writes++;
	if (changed)
		simboard::note_change_locked(b, "softPwmWrite", pin, {value});
}

void delay(unsigned int howLong)
{
	{
		auto& b = simboard::board();
		simboard::Guard guard(b.lock);
		simboard::log_call_locked(b, "delay", {static_cast<long>(howLong)}, simboard::WAIT_CALL);
	}
	simboard::sleep_us(static_cast<int64_t>(howLong) * 1000, false);
}

void delayMicroseconds(unsigned int howLong)
{
	{
		auto& b = simboard::board();
		simboard::Guard guard(b.lock);
		simboard::log_call_locked(b, "delayMicroseconds", {static_cast<long>(howLong)}, simboard::WAIT_CALL);
	}
	simboard::sleep_us(howLong, howLong < simboard::GATHER_US);
}

const char* gpio_backend_error(void)
{
	return nullptr;
}

int gpio_backend_simulated(void)
{
	return 1;
}

} // extern "C"
