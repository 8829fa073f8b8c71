// Tank 0202: drive on hardware PWM channel 2 and steering on channel 21 with the direction
// memory g_modecount_tank0202 (MQTT thread); the firing hook of pin commands and its firing
// watcher, one endless task on the one-thread pool pool_tank that holds channel 2 at neutral
// from the 11th to the 25th 5 ms tick (g_device_delay_count) after a trigger press on pin 27
// and sleeps between presses; the end-of-run close (main thread), which ends the watcher
// through the pool's shutdown.
#pragma once

#include <atomic>
#include <cstdint>

struct thread_pool;

extern int32_t g_modecount_tank0202;			// 1 after a reverse command with val > 0, else 0
extern std::atomic<int64_t> shot_device_time_start;	// ms, on entry to every firing-hook call
extern std::atomic<int64_t> shot_device_time_end;	// ms, on exit of every hook call for pin 27
extern thread_pool* pool_tank;				// the watcher's pool; null until the first press

void tank0202_change(const uint8_t* triple);
void tank0202_middle();
void mode_right_flont(uint8_t val);
void mode_right_back(uint8_t val);
void mode_lift_flont(uint8_t val);
void mode_lift_back(uint8_t val);

// Firing hook of the pin command on the tank: status 0 release, any other press.
void tank_shot_back_stop(int pin, int status);
void tank_shot_pthrpoll_task_init();
void tank_shot_back_stop_task_function(void* arg);

// End of run: shuts the watcher's pool down and waits for it. Afterwards the firing state is
// back to never pressed.
void tank0202_thread_close();

// Wall-clock milliseconds, or -1 when the time cannot be read.
int64_t get_current_time_millis();
