// Progress of the threads that must keep moving for the controller to be alive: the MQTT thread
// (while it handles a message) and the status thread (its Wi-Fi check at start, then its
// heartbeat cycle). A watched thread's current step carries the time by which it must have
// ended: a tool run or its own work the thread's allowance from its start, a sleep its length
// and the allowance. Core's sleep functions and command runner mark their steps on the calling
// thread when it is watched (a no-op elsewhere); the MQTT thread marks the start and end of each
// message, and is not watched while it waits in the library's loop for the next one. Read by the
// drive watchdog thread, which feeds systemd's watchdog only while no watched thread is late.
#pragma once

#include <cstdint>

// What a watched thread's own work between two steps may take beyond its allowance: parsing,
// logging and publishing take microseconds; 10 s is a board under full load.
constexpr int64_t PROGRESS_MARGIN_US = 10 * 1000000LL;

enum progress_thread {
	PROGRESS_MQTT,      // thread_mqtt_reconnect, inside a message
	PROGRESS_STATUS,    // thread_mqtt_beat
	PROGRESS_THREADS
};

// Watches the calling thread as `which` under `name` (a static text), each step allowed
// allowance_us beyond its own length. busy: watched from now on (the status thread); otherwise
// only from its next progress_busy(). A thread watched again only changes its allowance and name.
// The watch ends with the thread.
void progress_watch(progress_thread which, const char* name, int64_t allowance_us, bool busy);

// The calling thread, if watched, begins its own work (a received message): it must reach its
// next step within its allowance.
void progress_busy();
// The calling thread, if watched, waits on its event (the MQTT thread back in the library's
// loop): not watched until its next progress_busy().
void progress_idle();

// A step of the calling thread that can take long: a sleep of length_us, or a tool run
// (length 0: the allowance covers the tool's bound). Returns what progress_step_end needs.
enum progress_kind { PROGRESS_SLEEP, PROGRESS_TOOL };
bool progress_step_begin(progress_kind kind, int64_t length_us);
// The step ended: the thread is back to its own work, or back to idle when it was idle before
// (a sleep of the MQTT thread between two connection attempts).
void progress_step_end(bool was_busy);

// The first watched thread whose current step should have ended before now_us (CLOCK_MONOTONIC
// microseconds): true, with its name, what it was doing, and how long that step has lasted.
struct progress_stall {
	const char* name;
	const char* doing;      // "a tool run", "a sleep", "its own work"
	int64_t step_us;        // how long the step has lasted
	int64_t allowed_us;     // what it was allowed
};
bool progress_stalled(int64_t now_us, progress_stall* stall);
// The same for one thread: true when `which` is watched and its current step is late.
bool progress_thread_stalled(progress_thread which, int64_t now_us, progress_stall* stall);

// Ends every watch. For tests only.
void progress_reset();
