// The bit-banged I2C bus: line sequences and waits of the master.
#include "peripherals/softiic.h"

#include "core/gpio.h"

// Builds 16-bit register transfers from start, byte and stop sequences toggled on two shared pins.
// Outside start and stop, data changes only while the clock is low, and each sequence except stop
// leaves the clock low for the next. softiic_init must run first to make the clock pin an output.
int sda_pin = 0;
int scl_pin = 1;

namespace {

// A written data bit takes three waits (at least 15 us), a read one two (10 us).
constexpr unsigned I2C_WAIT_US = 5;

} // namespace

int softiic_init()
{
	pinMode(sda_pin, GPIO_OUTPUT);
	pinMode(scl_pin, GPIO_OUTPUT);
	digitalWrite(sda_pin, 1);
	digitalWrite(scl_pin, 1);
	return 0;
}

void i2c_delay()
{
	delayMicroseconds(I2C_WAIT_US);
}

void i2c_start()
{
	pinMode(sda_pin, GPIO_OUTPUT);
	// For a repeated start the clock is still low here, so raising data first does not form a
	// stop.
	digitalWrite(sda_pin, 1);
	digitalWrite(scl_pin, 1);
	i2c_delay();
	digitalWrite(sda_pin, 0);
	i2c_delay();
	digitalWrite(scl_pin, 0);
	i2c_delay();
}

void i2c_stop()
{
	pinMode(sda_pin, GPIO_OUTPUT);
	digitalWrite(sda_pin, 0);
	digitalWrite(scl_pin, 0);
	i2c_delay();
	digitalWrite(scl_pin, 1);
	i2c_delay();
	digitalWrite(sda_pin, 1);
	i2c_delay();
}

void i2c_write_byte(uint8_t byte)
{
	pinMode(sda_pin, GPIO_OUTPUT);
	for (int bit = 7; bit >= 0; bit--) {
		digitalWrite(sda_pin, (byte >> bit) & 1);
		i2c_delay();
		digitalWrite(scl_pin, 1);
		i2c_delay();
		digitalWrite(scl_pin, 0);
		i2c_delay();
	}
	// The chip's acknowledge is clocked; its level is read but not used.
	pinMode(sda_pin, GPIO_INPUT);
	i2c_delay();
	digitalWrite(scl_pin, 1);
	i2c_delay();
	(void)digitalRead(sda_pin);
	digitalWrite(scl_pin, 0);
	pinMode(sda_pin, GPIO_OUTPUT);
	i2c_delay();
}

uint8_t i2c_read_byte(int ack)
{
	pinMode(sda_pin, GPIO_INPUT);
	uint8_t result = 0;
	for (int bit = 7; bit >= 0; bit--) {
		digitalWrite(scl_pin, 1);
		i2c_delay();
		if (digitalRead(sda_pin))
			result |= static_cast<uint8_t>(1u << bit);
		digitalWrite(scl_pin, 0);
		i2c_delay();
	}
	pinMode(sda_pin, GPIO_OUTPUT);
	// Data is set while the clock is low; after a 0 acknowledge the chip releases the line, so a
	// stop can follow.
	digitalWrite(sda_pin, ack == 1 ? 0 : 1);
	i2c_delay();
	digitalWrite(scl_pin, 1);
	i2c_delay();
	digitalWrite(scl_pin, 0);
	i2c_delay();
	pinMode(sda_pin, GPIO_INPUT);
	return result;
}

void i2c_write_register(uint8_t address, uint8_t reg, uint16_t value)
{
	i2c_start();
	i2c_write_byte(static_cast<uint8_t>(address << 1));
	i2c_write_byte(reg);
	i2c_write_byte(static_cast<uint8_t>(value >> 8));
	i2c_write_byte(static_cast<uint8_t>(value & 0xFF));
	i2c_stop();
}

int16_t i2c_read_register(uint8_t address, uint8_t reg)
{
	i2c_start();
	i2c_write_byte(static_cast<uint8_t>(address << 1));
	i2c_write_byte(reg);
	i2c_start();
	i2c_write_byte(static_cast<uint8_t>(address << 1 | 1));
	uint8_t high = i2c_read_byte(1);
	uint8_t low = i2c_read_byte(0);
	i2c_stop();
	// Bytes 0xFF and 0x38 give 65336, which the signed cast turns into -200.
	return static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
}
