// CPU temperature from the thermal file.
#include "peripherals/cpu_temperature.h"

#include "core/settings.h"
#include "logger/mylog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char g_temperature[TEMPERATURE_TEXT_SIZE];

int heat_tem()
{
	FILE* file = std::fopen(settings().thermal_file.c_str(), "r");
	if (!file) {
		std::perror("无法打开温度文件");
		return 1;
	}
	char line[TEMPERATURE_TEXT_SIZE];
	float celsius = 0;
	if (std::fgets(line, sizeof line, file))
		celsius = static_cast<float>(std::atof(line)) / 1000.0f;
	std::fclose(file);
	// A number too large for the text would be cut inside the degree sign; keep the last text.
	char text[64];
	int len = std::snprintf(text, sizeof text, "%.2f°C", static_cast<double>(celsius));
	if (len < 0 || len >= TEMPERATURE_TEXT_SIZE) {
		my_zlog_warn("CPU 温度超出范围: %.40s", text);
		return 1;
	}
	std::memcpy(g_temperature, text, static_cast<size_t>(len) + 1);
	my_zlog_debug("CPU 温度: %.2f°C", static_cast<double>(celsius));
	return 0;
}
