// The model tables and their four entry points.
#include "motion/device_control.h"

#include "logger/mylog.h"
#include "motion/car0101_0102.h"
#include "motion/car0103_0104.h"
#include "motion/pin_driver.h"
#include "motion/ptz0401.h"
#include "motion/tank0202.h"

// Runs every model through function pointers: an entry point looks the id up in one of the three
// tables and calls the operations of the row it finds. Start-up takes the pins, then sets up the
// PWM channels, writes neutral and stores the running model's type; drive commands and stops
// afterwards use the pin lists and channels it left. An unknown id is logged, or answered with -1
// by device_neutral, and no pin is touched.
std::atomic<int32_t> g_device_type{0};
uint8_t g_valt[4];
std::atomic<int32_t> g_devcontrol_exit_count{0};

// Pins 16, 20 and 22 in every list are the battery alarm's outputs (left alone by a stop).
const device_config device_configs[] = {
	{101, "car0101", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
	 physics_pwm_init, car0101_middle_pwm, 101},
	{102, "car0102", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
	 physics_pwm_init, car0102_speed_stop, 102},
	{103, "car0103", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
	 physics_pwm_init, car0103_middle, 103},
	{104, "car0104", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1}, {-1},
	 physics_pwm_init, car0104_stop, 104},
	{202, "tank0202", {6, 16, 20, 22, 23, -1}, {5, 7, 24, 26, 27, -1},
	 physics_pwm_init, tank0202_middle, 202},
	{401, "ptz0401", {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1}, {27, -1},
	 pwm_PTZ_hz, PTZ_pwm_init, 401},
	{-1, "", {}, {}, nullptr, nullptr, 0},
};

// device_neutral needs a row for its id both here and in device_configs, so a model must be
// entered in both.
const devcontrol_config devcontrol_config_t[] = {
	{101, car0101_middle_pwm, pin_all_default, pwm_all_default, nullptr},
	{102, car0102_speed_stop, pin_all_default, pwm_all_default, nullptr},
	{103, car0103_middle, pin_all_default, pwm_all_default, nullptr},
	{104, car0104_stop, pin_all_default, pwm_all_default, nullptr},
	{202, tank0202_middle, pin_all_default, pwm_all_default, tank0202_thread_close},
	{401, PTZ_pwm_init, pin_all_default, pwm_all_default, nullptr},
	{-1, nullptr, nullptr, nullptr, nullptr},
};

const didrive_control_config device_didrive_control_config_t[] = {
	{101, car0101_control_change},
	{102, car0102_speed_change},
	{103, car0103_change},
	{104, car0104_change},
	{202, tank0202_change},
	{401, PTZ_pwm_change},
	{-1, nullptr},
};

namespace {

// First row with this id, or null at the -1 end row.
template <typename Row>
const Row* find_row(const Row* table, int32_t id)
{
	// The end test comes before the comparison, so a search for -1 itself gives null and not the
	// end row with its null pointers.
	for (const Row* row = table; row->id != -1; row++)
		if (row->id == id)
			return row;
	return nullptr;
}

} // namespace

bool get_array_length(const int32_t* list)
{
	return list && list[0] != -1;
}

void device_init(int32_t id)
{
	const device_config* row = find_row(device_configs, id);
	if (!row) {
		my_zlog_error("Error: Device ID %d not found!", id);
		return;
	}
	if (get_array_length(row->gpio_pins))
		init_gpiowpi(row->gpio_pins);
	// The cars' list holds only -1, so this is skipped for them and the soft-PWM count stays 0.
	if (get_array_length(row->pwm_pins))
		init_gpiopwm(row->pwm_pins);
	// Mode, clock and range must stand before the neutral count is written, since a count is a
	// pulse length only relative to the range: 75 of 1000 is 1.5 ms of the 20 ms period.
	row->pwm_init();
	row->middle();
	g_device_type.store(row->type, std::memory_order_relaxed);
	my_zlog_debug("%s initialized successfully!", row->name);
}

void device_walk_control(int32_t id, const uint8_t* triple)
{
	const didrive_control_config* row = find_row(device_didrive_control_config_t, id);
	if (!row) {
		my_zlog_error("Error: Device close  ID %d not found!\n", id);
		return;
	}
	row->change(triple);
}

void device_stop(int32_t id)
{
	const devcontrol_config* row = find_row(devcontrol_config_t, id);
	if (!row) {
		my_zlog_error("Error: Device stop ID %d not found!\n", id);
		return;
	}
	row->middle();
	row->pin_default();
	row->pwm_default();
}

int device_neutral(int32_t id)
{
	const device_config* row = find_row(device_configs, id);
	const devcontrol_config* stop = find_row(devcontrol_config_t, id);
	// Both rows are checked before the first write, so an id found in only one table changes
	// nothing.
	if (!row || !stop)
		return -1;
	// The pin loops below walk these lists, which are empty in a fresh process; without this step
	// they would write nothing.
	pin_lists_adopt(row->gpio_pins, row->pwm_pins);
	// A fresh process first sets the channels up, with the clock and range they had, so
	// that the neutral values reach them.
	row->pwm_init();
	stop->middle();
	stop->pin_default();
	softpwm_pins_low();
	return 0;
}

void device_end_close(int32_t id)
{
	const devcontrol_config* row = find_row(devcontrol_config_t, id);
	if (!row) {
		my_zlog_error("Error: Device close  ID %d not found!\n", id);
		return;
	}
	// Only the tank's row has a close operation; for the other models there is nothing to end.
	if (row->thread_close)
		row->thread_close();
}
