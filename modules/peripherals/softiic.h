// The bit-banged I2C bus on two GPIO pins, wiringPi 0 (SDA) and 1 (SCL): start, stop, byte
// transfers and the 16-bit register transfers of the TI chips on it, with every wait one
// delayMicroseconds(5) so the clock stays below 100 kHz. Acknowledge bits are clocked but never
// evaluated, so nothing here can tell whether a chip answered; an absent chip reads as all
// ones. softiic_init and ina225_init (ina226.cpp) are start-up stages 6 and 7 of main; after
// that only the status thread (heartbeat and turret angle) uses the bus, which has no lock.
#pragma once

#include <cstdint>

extern int sda_pin;   // wiringPi pin of the data line
extern int scl_pin;   // wiringPi pin of the clock line

// Both pins outputs, driven high (idle bus). Always 0.
int softiic_init();
// INA226 configuration and calibration (0.01 ohm shunt, 5 A). Always 0.
int ina225_init();

void i2c_delay();
void i2c_start();     // also the repeated start
void i2c_stop();
void i2c_write_byte(uint8_t byte);
// ack 1: acknowledge (SDA low on the ninth clock), 0: not acknowledge.
uint8_t i2c_read_byte(int ack);

// Start, address byte for writing, register pointer, value high byte, low byte, stop.
void i2c_write_register(uint8_t address, uint8_t reg, uint16_t value);
// Start, address for writing, pointer, repeated start, address for reading, high byte with
// acknowledge, low byte without, stop. The two bytes as a signed 16-bit value.
int16_t i2c_read_register(uint8_t address, uint8_t reg);
