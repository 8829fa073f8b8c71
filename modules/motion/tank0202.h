// Tank 0202: drive, steering and the firing hook of pin commands (MQTT thread), the firing
// watcher on its one-thread pool, and the end-of-run close.
#pragma once

void tank_shot_back_stop(int pin, int status);
