// The model table of vehiclectl.
#include "models.h"

#include <cctype>

namespace vctl {

namespace {

// Throttle values where the shared step tables change band (0-49 is neutral, 201 and above is
// never written).
const std::vector<int> THROTTLE_STEPS = {0, 50, 56, 61, 66, 71, 76, 91, 101, 111, 121, 131, 141, 151,
					 161, 171, 181, 191, 200};
// The 0101 and 0102 steering bands: 0-44 straight, 108-120 full lock, 121 and above not written.
const std::vector<int> CAR_STEER_STEPS = {0, 45, 52, 58, 64, 70, 76, 82, 94, 101, 108, 120};

// Steering through the throttle tables after an offset added in 8-bit arithmetic (25 on the
// 0103 and the tank, 20 on the 0104): the bands move down by the offset, and past 200 - offset
// nothing is written.
std::vector<int> offset_steps(int offset)
{
	std::vector<int> out = {0};
	for (int v : THROTTLE_STEPS)
		if (v - offset > 0)
			out.push_back(v - offset);
	return out;
}

const std::vector<int> CAR_PINS = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> TANK_PINS = {5, 6, 7, 23, 24, 26, 27};   // plain 6, 23; soft-PWM 5, 7, 24, 26, 27
const std::vector<int> HEAD_PINS = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};

} // namespace

bool identifier_form(const std::string& id)
{
	if (id.size() != 14)
		return false;
	for (unsigned char c : id)
		if (!std::isalnum(c))
			return false;
	return true;
}

Model model_of(const std::string& id)
{
	Model m;
	if (id.size() < 6)
		return m;
	m.code = id.substr(2, 4);
	const std::string& c = m.code;
	if (c == "0101" || c == "0102") {
		m.name = c == "0101" ? "car0101" : "car0102";
		m.family = Family::car;
		m.throttle_max = 200;
		m.steer_max = 120;
		m.throttle_steps = THROTTLE_STEPS;
		m.steer_steps = CAR_STEER_STEPS;
		m.pins = CAR_PINS;
	} else if (c == "0103" || c == "0104") {
		int offset = c == "0103" ? 25 : 20;
		m.name = c == "0103" ? "car0103" : "car0104";
		m.family = Family::car;
		m.throttle_max = 200;
		m.steer_max = 200 - offset;
		m.throttle_steps = THROTTLE_STEPS;
		m.steer_steps = offset_steps(offset);
		m.pins = CAR_PINS;
	} else if (c == "0202") {
		m.name = "tank0202";
		m.family = Family::tank;
		m.throttle_max = 200;
		m.steer_max = 175;
		m.throttle_steps = THROTTLE_STEPS;
		m.steer_steps = offset_steps(25);
		m.pins = TANK_PINS;
		m.fire_pin = 27;
	} else if (c == "0401") {
		m.name = "ptz0401";
		m.family = Family::head;
		m.pins = HEAD_PINS;
		m.pan_steps = (150 - 30) / HEAD_STEP_DEGREES;
		m.tilt_steps = (110 - 70) / HEAD_STEP_DEGREES + 1;  // 70..110 is not a whole number of steps
	}
	return m;
}

std::string model_text(const Model& m)
{
	if (m.name)
		return m.name;
	if (m.code.size() == 4)
		return "no model (code " + m.code + ")";
	return "no model";
}

std::string pin_list(const std::vector<int>& pins)
{
	std::string out;
	for (int p : pins)
		out += (out.empty() ? "" : ", ") + std::to_string(p);
	return out;
}

} // namespace vctl
