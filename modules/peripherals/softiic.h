// The bit-banged I2C bus on pins 0 (SDA) and 1 (SCL) and its start-up: softiic_init and
// ina225_init, called once by main().
#pragma once

int softiic_init();
int ina225_init();
