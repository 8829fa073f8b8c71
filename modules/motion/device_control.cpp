// Placeholder of the model tables until the motion subsystem lands: every lookup misses.
#include "motion/device_control.h"

#include "logger/mylog.h"

std::atomic<int32_t> g_device_type{0};
uint8_t g_valt[4];
std::atomic<int32_t> g_devcontrol_exit_count{0};

void device_init(int32_t id)
{
	my_zlog_error("Error: Device ID %d not found!", id);
}

void device_walk_control(int32_t id, const uint8_t*)
{
	my_zlog_error("Error: Device close  ID %d not found!\n", id);
}

void device_stop(int32_t id)
{
	my_zlog_error("Error: Device stop ID %d not found!\n", id);
}

void device_end_close(int32_t id)
{
	my_zlog_error("Error: Device close  ID %d not found!\n", id);
}
