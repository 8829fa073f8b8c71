// What vehiclectl knows of each vehicle model, told by the device identifier alone: the form of
// an identifier, its model code (characters 3 to 6) and whether that code names a model, and per
// model the commands that move it: drive modes and the values that the model's step tables act
// on, steering limits, the pins its pin command reaches, the tank's firing pin, the head's pan and
// tilt. The figures are the controller's own tables (a value past them is ignored by the board).
// Used by the command line checks, drive, pin, fire, pan, tilt, teleop and rename.
#pragma once

#include <string>
#include <vector>

namespace vctl {

enum class Family { none, car, tank, head };

struct Model {
	std::string code;             // "0101"; the code found even when it names no model
	const char* name = nullptr;   // "car0101"; nullptr: the code names no model
	Family family = Family::none;
	int throttle_max = 0;         // forward and back: 0 to this value act (higher ones: no write)
	int steer_max = 0;            // left and right: 0 to this value act
	std::vector<int> throttle_steps; // the values where the step tables change, for teleop
	std::vector<int> steer_steps;
	std::vector<int> pins;        // pins the pin command switches on this model
	int fire_pin = -1;            // the tank's firing output
	int pan_steps = 0, tilt_steps = 0; // the head: 3-degree steps from one limit to the other
};

// A device whose identifier names no model answers under this identifier (its topics are
// formed from it), where a rename can give it another identifier.
constexpr const char* RESCUE_ID = "00000000000000";

// The identifier's form: 14 characters, letters and digits.
bool identifier_form(const std::string& id);

// The model an identifier names; family none and name nullptr when its code is unregistered or
// registered without a model (0201, 0301), or when the identifier is too short to hold a code.
Model model_of(const std::string& id);

// "car0101", "tank0202", ... or "no model (code 0201)".
std::string model_text(const Model& m);

// Pin list for a message: "5, 6, 7, 10".
std::string pin_list(const std::vector<int>& pins);

// The head's geometry: pan 30 to 150 degrees, tilt 70 to 110, 3 degrees a step, from 90.
constexpr int HEAD_STEP_DEGREES = 3;

} // namespace vctl
