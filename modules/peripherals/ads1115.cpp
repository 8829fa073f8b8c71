// The ADS1115 converter: one single-shot conversion per channel reading.
#include "peripherals/ads1115.h"

#include "core/gpio.h"
#include "peripherals/softiic.h"

namespace {

constexpr unsigned CONVERSION_WAIT_MS = 10;   // one sample at 128 per second takes 7.8 ms
constexpr float FULL_SCALE_VOLTS = 6.144f;

} // namespace

uint16_t ads1115_config_word(int channel)
{
	return static_cast<uint16_t>(0x8000 | (channel + 4) << 12 | 0x0100 | 0x0080 | 0x0003);
}

void ads1115_write_register(uint8_t reg, uint16_t value)
{
	i2c_write_register(ADS1115_ADDRESS, reg, value);
}

int16_t ads1115_read_conversion()
{
	return i2c_read_register(ADS1115_ADDRESS, ADS1115_REG_CONVERSION);
}

float ads1115_read_channel(int channel)
{
	if (channel < 0 || channel > 3)
		return -1.0f;
	ads1115_write_register(ADS1115_REG_CONFIG, ads1115_config_word(channel));
	delay(CONVERSION_WAIT_MS);
	int16_t raw = ads1115_read_conversion();
	return static_cast<float>(raw) * FULL_SCALE_VOLTS / 32768.0f;
}
