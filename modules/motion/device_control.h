// The model tables and the four entry points of motion control: device_init (start-up, main
// thread), device_walk_control (MQTT thread, drive commands), device_stop (watchdog thread)
// and device_end_close (end of main). Owns g_device_type, g_valt and g_devcontrol_exit_count.
// Every model-specific operation is reached through the three tables below, searched in row
// order up to their -1 end row.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_device_type;            // running model id; 0 when none was set up
extern uint8_t g_valt[4];                             // last command triple: type, mode, val (byte 3 unused)
extern std::atomic<int32_t> g_devcontrol_exit_count;  // 100 ms watchdog cycles since the last command

constexpr int MODEL_NAME_SIZE = 20;
constexpr int MODEL_PIN_SLOTS = 20;

using model_op = void (*)();
using model_change_op = void (*)(const uint8_t* triple);

struct device_config {
	int32_t id;
	char name[MODEL_NAME_SIZE];
	int32_t gpio_pins[MODEL_PIN_SLOTS];	// plain outputs, ended by -1
	int32_t pwm_pins[MODEL_PIN_SLOTS];	// soft-PWM outputs, ended by -1
	model_op pwm_init;			// sets up the two hardware PWM channels
	model_op middle;			// neutral state of the model's channels
	int32_t type;				// stored into g_device_type
};

struct devcontrol_config {
	int32_t id;
	model_op middle;
	model_op pin_default;
	model_op pwm_default;
	model_op thread_close;			// may be null
};

struct didrive_control_config {
	int32_t id;
	model_change_op change;
};

extern const device_config device_configs[];
extern const devcontrol_config devcontrol_config_t[];
extern const didrive_control_config device_didrive_control_config_t[];

void device_init(int32_t id);
void device_walk_control(int32_t id, const uint8_t* triple);
void device_stop(int32_t id);
void device_end_close(int32_t id);

// The model's neutral state set from a fresh process after the controller ended
// (vehicled-neutral): the channels set up as at start, then the stop's writes (the model's
// middle, plain pins but the alarm outputs low) and the soft-PWM pins low. 0, or -1 when
// no model has that id.
int device_neutral(int32_t id);

// True when the -1-terminated pin list is not empty (despite its name, no length).
bool get_array_length(const int32_t* list);
