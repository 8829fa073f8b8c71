// The TI ADS1115 four-channel converter at 0x48 on the software I2C bus, read single-ended
// in single-shot mode at the 6.144 V range: by the heartbeat (channels 0 and 1, when no power
// monitor answers) and by the tank's turret angle (channel 2), both on the status thread.
#pragma once

#include <cstdint>

constexpr uint8_t ADS1115_ADDRESS = 0x48;
constexpr uint8_t ADS1115_REG_CONVERSION = 0x00;
constexpr uint8_t ADS1115_REG_CONFIG = 0x01;

// The config word that converts channel 0 to 3 against GND once: start bit, multiplexer
// 4 + channel, gain 6.144 V, single-shot, 128 samples per second, comparator off.
uint16_t ads1115_config_word(int channel);

void ads1115_write_register(uint8_t reg, uint16_t value);
int16_t ads1115_read_conversion();
// Volts of one conversion of channel 0 to 3: writes the configuration, waits 10 ms with
// delay(10), reads the result. -1.0 without touching the bus for any other channel.
float ads1115_read_channel(int channel);
