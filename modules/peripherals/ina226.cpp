// The INA226 power monitor: configuration, calibration and readings.
#include "peripherals/ina226.h"

float currentLSB = 0;

bool ina226_configure()
{
	i2c_write_register(INA226_ADDRESS, INA226_REG_CONFIG, INA226_CONFIG_WORD);
	return true;
}

bool ina226_calibrate(float shunt_ohms, float max_current)
{
	// The current register's full scale is 2^15 counts of currentLSB; the chip's scaling
	// constant 0.00512 over currentLSB times the shunt gives the calibration value
	// (0.01 ohm and 5 A: 3355).
	currentLSB = max_current / 32767.0f;
	float product = currentLSB * shunt_ohms;
	auto calibration = static_cast<uint16_t>(0.00512 / product);
	i2c_write_register(INA226_ADDRESS, INA226_REG_CALIBRATION, calibration);
	return true;
}

int ina225_init()
{
	ina226_configure();
	ina226_calibrate(0.01f, 5.0f);
	return 0;
}

float ina226_readbusvoltage()
{
	int16_t raw = i2c_read_register(INA226_ADDRESS, INA226_REG_BUS_VOLTAGE);
	return static_cast<float>(raw) * 0.00125f;
}

float ina226_readcurrent()
{
	// The sign is turned: a current the chip counts as negative is reported as positive.
	// Negated in 32 bits, so -32768 becomes +32768.
	int32_t raw = i2c_read_register(INA226_ADDRESS, INA226_REG_CURRENT);
	return static_cast<float>(-raw) * currentLSB;
}
