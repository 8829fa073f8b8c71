// Placeholder of the I2C bus until the peripherals subsystem lands.
#include "peripherals/softiic.h"

int softiic_init()
{
	return 0;
}

int ina225_init()
{
	return 0;
}
