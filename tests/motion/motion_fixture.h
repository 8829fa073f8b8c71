// Fixture of the motion tests: a fresh simulated board, a model set up through device_init,
// the model state back at its start values, and the board's calls read back as short texts
// ("pwmWrite 21 75") for comparison with the tables.
#pragma once

#include "core/gpio.h"
#include "motion/car0103_0104.h"
#include "motion/device_control.h"
#include "motion/pin_driver.h"
#include "motion/ptz0401.h"
#include "motion/tank0202.h"
#include "network/remote_config.h"
#include "sim_board.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace motiontest {

struct Triple {
	uint8_t type, mode, val;
};

// The board's recorded calls of the given names, as "name arg arg".
inline std::vector<std::string> calls(std::initializer_list<const char*> names)
{
	std::vector<std::string> out;
	for (const simboard::Call& c : simboard::history()) {
		bool wanted = false;
		for (const char* n : names)
			wanted = wanted || c.name == n;
		if (!wanted)
			continue;
		std::string line = c.name;
		for (long a : c.args)
			line += " " + std::to_string(a);
		out.push_back(line);
	}
	return out;
}

inline std::vector<std::string> writes()
{
	return calls({"pwmWrite", "digitalWrite", "softPwmWrite"});
}

inline void drive(int32_t model, Triple t)
{
	uint8_t triple[4] = {t.type, t.mode, t.val, 0};
	device_walk_control(model, triple);
}

class MotionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_shot_speed_ = g_shot_speed_value;
		fresh_board();
	}
	void TearDown() override
	{
		tank0202_thread_close();
		g_shot_speed_value = saved_shot_speed_;
		g_device_type = 0;
		simboard::record(false);
		simboard::reset();
	}
	// Power-on: a fresh board recording its calls, no model set up, model state at its
	// start values. Tests that walk a table call it per row.
	void fresh_board()
	{
		tank0202_thread_close();
		simboard::reset();
		simboard::record(true);
		g_device_type = 0;
		g_gpiocount = 0;
		g_gpio_softpwmcount = 0;
		modecount_car0103 = 0;
		g_modecount_tank0202 = 0;
		val_change = 90;
		val_up_down = 90;
		g_shot_speed_value = saved_shot_speed_;
	}
	// Sets the model up and forgets the calls that took.
	void init(int32_t model)
	{
		device_init(model);
		simboard::clear_history();
	}

private:
	double saved_shot_speed_ = 0.5;
};

} // namespace motiontest
