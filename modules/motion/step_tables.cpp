// The shared step tables and the band search over them.
#include "motion/step_tables.h"

#include "core/gpio.h"

// val 0-49, 50-55, 56-60, 61-65, 66-70, 71-75, 76-90, 91-100, then tens up to 191-200.
const uint8_t speed_bands[SPEED_BAND_COUNT] = {
	49, 55, 60, 65, 70, 75, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200,
};

const int rise_table[SPEED_BAND_COUNT] = {
	75, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94,
};

const int fall_table[SPEED_BAND_COUNT] = {
	75, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56,
};

// Neighbouring bands may share a count: vals 56 to 70 all give 70, and 76 to 100 give 68.
const int deep_fall_table[SPEED_BAND_COUNT] = {
	75, 71, 70, 70, 70, 69, 68, 68, 66, 65, 64, 62, 60, 59, 58, 57, 56, 55,
};

int band_index(const uint8_t* highs, int count, uint8_t val)
{
	// For val 52 the search passes 49 and stops at 55, so the band is 1 and rise_table gives 78.
	for (int i = 0; i < count; i++)
		if (val <= highs[i])
			return i;
	return -1;
}

void step_write(int channel, const int* table, uint8_t val)
{
	int band = band_index(speed_bands, SPEED_BAND_COUNT, val);
	// For val 201 to 255 the channel keeps its previous count.
	if (band < 0)
		return;
	pwmWrite(channel, table[band]);
}
