// Tank 0202: drive and steering, the firing hook and the firing watcher.
#include "motion/tank0202.h"

#include "core/delay.h"
#include "core/gpio.h"
#include "core/thread_pool.h"
#include "core/worker_counters.h"
#include "logger/mylog.h"
#include "motion/pin_driver.h"
#include "motion/step_tables.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/time.h>

int32_t g_modecount_tank0202 = 0;
std::atomic<int64_t> shot_device_time_start{0};
std::atomic<int64_t> shot_device_time_end{0};
thread_pool* pool_tank = nullptr;

namespace {

constexpr int DRIVE_CHANNEL = PWM_CHANNEL_2;	// forward and reverse
constexpr int STEER_CHANNEL = PWM_CHANNEL_21;
constexpr uint8_t TANK_STEER_OFFSET = 25;
constexpr int FIRE_PIN = 27;

// The firing window in 5 ms ticks after a press: the recoil of the shot would jolt the
// drive, so channel 2 is held at neutral from about 55 ms to 130 ms. g_device_delay_count,
// read against these, follows the monotonic clock (tick_counter.h): 5 ms ticks since the
// press, without a sleep loop's drift; the same window, pins and lines, only never late.
constexpr int32_t HOLD_FIRST_TICK = 11;
constexpr int32_t HOLD_LAST_TICK = 25;
// Pause between watcher passes while a window is due or open: well inside one 5 ms tick.
constexpr int WATCHER_PAUSE_US = 1000;
// Past the window only a press brings the counter back; the watcher then sleeps until one
// wakes it, and looks at the pool's shutdown at least once a second (the end of the run
// waits at most that long for it).
constexpr std::chrono::milliseconds WATCHER_IDLE_CHECK{1000};

enum shot_state : int32_t { SHOT_NEVER = 0, SHOT_PRESSED = 1, SHOT_RELEASED = 2 };

int32_t s_shot_count = SHOT_NEVER;	// firing state, MQTT thread only

// Wakes an idle watcher at a press. A press stores the counter before it takes the lock, so a
// watcher that found the counter past the window under the lock is already waiting when the
// signal comes.
std::mutex s_watch_lock;
std::condition_variable s_watch_cond;	// waits on the monotonic clock

bool window_over()
{
	return g_device_delay_count.load(std::memory_order_relaxed) > HOLD_LAST_TICK;
}

void wait_for_press()
{
	std::unique_lock<std::mutex> guard(s_watch_lock);
	if (window_over())
		s_watch_cond.wait_for(guard, WATCHER_IDLE_CHECK);
}

void wake_watcher()
{
	std::lock_guard<std::mutex> guard(s_watch_lock);
	s_watch_cond.notify_one();
}

} // namespace

void mode_right_flont(uint8_t val)
{
	step_write(DRIVE_CHANNEL, rise_table, val);
}

void mode_right_back(uint8_t val)
{
	step_write(DRIVE_CHANNEL, deep_fall_table, val);
}

void mode_lift_flont(uint8_t val)
{
	step_write(STEER_CHANNEL, rise_table, val);
}

void mode_lift_back(uint8_t val)
{
	step_write(STEER_CHANNEL, fall_table, val);
}

void tank0202_middle()
{
	pwmWrite(STEER_CHANNEL, NEUTRAL_PWM);
	pwmWrite(DRIVE_CHANNEL, NEUTRAL_PWM);
}

void tank0202_change(const uint8_t* triple)
{
	uint8_t mode = triple[1];
	uint8_t val = triple[2];

	if (mode == 1 || mode == 2) {
		if (mode == 1) {
			mode_right_flont(val);
			g_modecount_tank0202 = 0;
		} else {
			mode_right_back(val);
			g_modecount_tank0202 = 1;
		}
		if (val == 0)
			g_modecount_tank0202 = 0;
	}
	uint8_t s = static_cast<uint8_t>(val + TANK_STEER_OFFSET);
	if (mode == 3) {
		if (g_modecount_tank0202 == 0)
			mode_lift_back(s);
		else
			mode_lift_flont(s);
	} else if (mode == 4) {
		if (g_modecount_tank0202 == 0)
			mode_lift_flont(s);
		else
			mode_lift_back(s);
	}
}

int64_t get_current_time_millis()
{
	struct timeval tv;
	if (gettimeofday(&tv, nullptr) != 0) {
		std::fprintf(stderr, "gettimeofday error: %s\n", std::strerror(errno));
		return -1;
	}
	return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The watcher holds the drive at neutral while the tick counter is inside the firing window,
// passing every millisecond while a window is due or open and sleeping until the next press
// once it is over. pool_tank is set before the watcher is queued and cleared only after the
// pool has joined it; the pool's shutdown ends the loop.
void tank_shot_back_stop_task_function(void*)
{
	while (!thread_pool_is_shutdown(pool_tank)) {
		int32_t ticks = g_device_delay_count.load(std::memory_order_relaxed);
		if (ticks >= HOLD_FIRST_TICK && ticks <= HOLD_LAST_TICK)
			mode_right_back(0);
		if (ticks > HOLD_LAST_TICK)
			wait_for_press();
		else
			delay_us(WATCHER_PAUSE_US);
	}
}

void tank_shot_pthrpoll_task_init()
{
	int32_t argument = 1;	// the watcher does not read it; the pool keeps its own copy

	pool_tank = thread_pool_init(1, 1);
	thread_pool_add_task(pool_tank, tank_shot_back_stop_task_function, &argument);
	my_zlog_debug("线程池打开");
}

void tank_shot_back_stop(int pin, int status)
{
	shot_device_time_start.store(get_current_time_millis(), std::memory_order_relaxed);
	if (pin != FIRE_PIN) {
		my_zlog_debug("非27引脚");
		return;
	}
	if (status == 0) {
		mode_right_back(0);
		s_shot_count = SHOT_RELEASED;
	} else {
		if (s_shot_count == SHOT_NEVER)
			tank_shot_pthrpoll_task_init();
		s_shot_count = SHOT_PRESSED;
		g_device_delay_count.store(0, std::memory_order_relaxed);
		wake_watcher();
	}
	shot_device_time_end.store(get_current_time_millis(), std::memory_order_relaxed);
}

void tank0202_thread_close()
{
	thread_pool_destroy(pool_tank);
	pool_tank = nullptr;
	s_shot_count = SHOT_NEVER;
}
