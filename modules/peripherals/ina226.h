// The TI INA226 power monitor at 0x40 on the software I2C bus: configured and calibrated once
// at start-up (ina225_init, main thread), then read by the heartbeat on the status thread.
// Owns currentLSB. Readings are single precision, as the chip's counts are scaled.
#pragma once

#include "peripherals/softiic.h"

#include <cstdint>

constexpr uint8_t INA226_ADDRESS = 0x40;
constexpr uint8_t INA226_REG_CONFIG = 0x00;
constexpr uint8_t INA226_REG_BUS_VOLTAGE = 0x02;
constexpr uint8_t INA226_REG_CURRENT = 0x04;
constexpr uint8_t INA226_REG_CALIBRATION = 0x05;
// One sample, 1.1 ms bus and shunt conversions, shunt and bus continuous.
constexpr uint16_t INA226_CONFIG_WORD = 0x4127;

extern float currentLSB;   // amperes per count of the current register; 0 until calibrated

// Write the configuration / calibration register; no acknowledge is checked, so always true.
bool ina226_configure();
bool ina226_calibrate(float shunt_ohms, float max_current);

// Volts: the bus voltage register at 1.25 mV per count (an absent chip: -0.00125).
float ina226_readbusvoltage();
// Amperes: the current register negated, times currentLSB.
float ina226_readcurrent();
