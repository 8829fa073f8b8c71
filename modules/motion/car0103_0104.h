// Cars 0103 and 0104: drive and steering on hardware PWM channels 2 and 21 from the shared
// step tables. Car 0103 drives on channel 2 and steers on 21, reversing the steering sense
// while it backs up (modecount_car0103); car 0104 drives on 21 and steers on 2, stateless.
// The change operations run on the MQTT thread, the middle operations on the watchdog
// thread; reached only through the model tables.
#pragma once

#include <cstdint>

extern int32_t modecount_car0103;	// 1 after a reverse command with val > 0, else 0

void car0103_change(const uint8_t* triple);
void car0103_middle();
void mode_car0103_right_back(uint8_t val);
void mode_car0103_right_flont(uint8_t val);
void mode_car0103_lift_back(uint8_t val);
void mode_car0103_lift_flont(uint8_t val);

void car0104_change(const uint8_t* triple);
void car0104_stop();
void car0104_flont(uint8_t val);
void car0104_back(uint8_t val);
void car0104_lift(uint8_t val);
void car0104_right(uint8_t val);
