// The model tables and the four entry points of motion control: device_init (start-up),
// device_walk_control (MQTT thread, drive commands), device_stop (watchdog thread) and
// device_end_close (end of main). Owns g_device_type, g_valt and g_devcontrol_exit_count.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_device_type;            // running model id; 0 when none was set up
extern uint8_t g_valt[4];                             // last command triple: type, mode, val (byte 3 unused)
extern std::atomic<int32_t> g_devcontrol_exit_count;  // 100 ms watchdog cycles since the last command

void device_init(int32_t id);
void device_walk_control(int32_t id, const uint8_t* triple);
void device_stop(int32_t id);
void device_end_close(int32_t id);
