// The counters and the flag that the worker threads keep and the subsystems read or reset:
// the camera flag (set by the status thread, read by the camera thread), the status cycle
// count (status thread, heartbeat), and the two 5 ms tick counters of the time base (token
// re-verification in messaging, the tank's firing window in motion). They live here, below
// every subsystem, so that a subsystem can read them without knowing the spine that runs them.
#pragma once

#include "core/tick_counter.h"

#include <atomic>
#include <cstdint>

constexpr int32_t DELAY_COUNT_CAP = 5000;   // 25 s of 5 ms ticks
constexpr int32_t VERIFY_COUNT_CAP = 20000; // 100 s of 5 ms ticks

extern std::atomic<int32_t> g_webrtc_index;            // 1: the camera thread keeps the page open
extern std::atomic<int32_t> g_heartbeat_count;         // status cycles since the last heartbeat
extern TickCounter g_device_delay_count;                // 5 ms ticks, capped at 5000 (tank firing)
extern TickCounter g_verify_count;                      // 5 ms ticks since the last token check, capped at 20000
