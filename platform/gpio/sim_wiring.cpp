// Names of the simulated vehicle's pins.
#include "sim_wiring.h"

#include <array>
#include <cstdlib>

namespace simboard {
namespace {

struct Named {
	int pin;
	const char* name;
};

// Every model: the bit-banged I2C bus, the infrared emitter and receiver, the alarm outputs.
constexpr Named SHARED[] = {
	{0, "i2c-sda"}, {1, "i2c-scl"}, {6, "ir-receiver"}, {25, "ir-emitter"},
	{16, "warning-light"}, {20, "critical-light"}, {22, "buzzer"},
};

struct ModelWiring {
	const char* model;
	Named pins[3];
};

// What the two hardware PWM channels (wiringPi 2 and 21) and the special pins drive per model:
// the cars 0101/0102 throttle on 21 and steer a servo on 2 (0102 with a direction pin on 26),
// car 0103 and the tank drive on 2 and steer on 21, car 0104 the other way round, the tank
// fires with the soft-PWM motor on 27, the head pans on 2 and tilts on 21.
constexpr ModelWiring MODELS[] = {
	{"0101", {{21, "throttle"}, {2, "steering"}, {-1, nullptr}}},
	{"0102", {{21, "throttle"}, {2, "steering"}, {26, "direction"}}},
	{"0103", {{2, "throttle"}, {21, "steering"}, {-1, nullptr}}},
	{"0104", {{21, "throttle"}, {2, "steering"}, {-1, nullptr}}},
	{"0202", {{2, "drive"}, {21, "turn"}, {27, "fire"}}},
	{"0401", {{2, "pan"}, {21, "tilt"}, {-1, nullptr}}},
};

} // namespace

std::string wiring_model_from_env()
{
	const char* value = std::getenv("VEHICLED_SIM_MODEL");
	if (!value)
		return "";
	for (const auto& m : MODELS)
		if (std::string(value) == m.model)
			return value;
	return "";
}

const char* pin_name(const std::string& model, int pin)
{
	for (const auto& m : MODELS) {
		if (model != m.model)
			continue;
		for (const auto& p : m.pins)
			if (p.name && p.pin == pin)
				return p.name;
	}
	for (const auto& p : SHARED)
		if (p.pin == pin)
			return p.name;
	static const auto generic = [] {
		std::array<std::string, 64> names;
		for (int n = 0; n < 64; n++)
			names[n] = (n == 2 || n == 21 ? "pwm" : "gpio") + std::to_string(n);
		return names;
	}();
	return pin >= 0 && pin < 64 ? generic[pin].c_str() : "gpio?";
}

} // namespace simboard
