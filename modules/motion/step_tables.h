// The step tables that the throttle and steering handlers of the cars and the tank share:
// eighteen speed bands of the command's val byte and three value columns of channel counts
// (range 1000 over a 20 ms period: one count is 20 us, 75 is the 1.5 ms neutral pulse).
// Read-only data, used from the MQTT, watchdog and firing-watcher threads.
#pragma once

#include <cstdint>

constexpr int SPEED_BAND_COUNT = 18;
constexpr int NEUTRAL_PWM = 75;		// 1.5 ms: servo centred, throttle at rest

extern const uint8_t speed_bands[SPEED_BAND_COUNT];	// highest val of each band, rising
extern const int rise_table[SPEED_BAND_COUNT];		// 75 up to 94
extern const int fall_table[SPEED_BAND_COUNT];		// 75 down to 56
extern const int deep_fall_table[SPEED_BAND_COUNT];	// 75 down to 55

// Index of the first band whose highest val is at least val, or -1 when val lies above the
// last band (no write). highs must rise.
int band_index(const uint8_t* highs, int count, uint8_t val);

// Writes channel with table's value for val's speed band; above 200 it writes nothing.
void step_write(int channel, const int* table, uint8_t val);
