// Names of the simulated vehicle's pins, for the changes-only trace and the live view: the
// wiring every model shares (the I2C bus on 0 and 1, the infrared pair 25 and 6, the battery
// alarm's lights and buzzer on 16, 20 and 22) and, when VEHICLED_SIM_MODEL names the model the
// board is fitted in, what its two hardware PWM channels and its special pins drive. Pure
// functions; called by the simulated board under its lock and by tests.
#pragma once

#include <string>

namespace simboard {

// "0101", "0102", "0103", "0104", "0202" or "0401" from VEHICLED_SIM_MODEL; empty when unset
// or not one of these.
std::string wiring_model_from_env();

// One word naming what pin (0 to 63) drives on model (empty model: the shared wiring only),
// for example "throttle", "warning-light", "gpio23" for a pin without a special role. The text
// lives as long as the process.
const char* pin_name(const std::string& model, int pin);

} // namespace simboard
