// Fuzz target: the configuration service's reply as libcurl hands it over, in chunks through
// WriteMemoryCallback, then read by analysis_request_json. The first byte sets the chunk
// size. The values it may set are put back after each run.
#include "fuzz_support.h"

#include "motion/pin_driver.h"
#include "network/remote_config.h"
#include "peripherals/battery_alarm.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	fuzzsupport::fuzz_setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1)
		return 0;
	size_t chunk = data[0] % 64 + 1;
	data++;
	size--;
	MemoryStruct reply{static_cast<char*>(std::malloc(1)), 0};
	if (!reply.memory)
		return 0;
	reply.memory[0] = '\0';
	for (size_t at = 0; at < size; at += chunk) {
		size_t n = size - at < chunk ? size - at : chunk;
		std::vector<char> piece(data + at, data + at + n);
		if (WriteMemoryCallback(piece.data(), 1, n, &reply) != n)
			break;
	}
	double warn = g_warn_voltage_value, err = g_err_voltage_value, shot = g_shot_speed_value;
	uint8_t buzzer = g_enable_buzzer_value;
	analysis_request_json(reply.memory);
	g_warn_voltage_value = warn;
	g_err_voltage_value = err;
	g_shot_speed_value = shot;
	g_enable_buzzer_value = buzzer;
	std::free(reply.memory);
	return 0;
}
