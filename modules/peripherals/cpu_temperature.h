// The CPU temperature, read from the kernel's thermal file (the thermal_file setting,
// millidegrees Celsius) into g_temperature as display text. Refreshed by the heartbeat on the
// status thread, the only reader and writer.
#pragma once

constexpr int TEMPERATURE_TEXT_SIZE = 20;

extern char g_temperature[TEMPERATURE_TEXT_SIZE];   // "%.2f°C", empty until the first reading

// 0 when g_temperature was refreshed; 1 when the thermal file cannot be opened (reported on
// standard error) or its value does not fit the text, the last text then stays.
int heat_tem();
