// The shared worker counters, with their start values.
#include "core/worker_counters.h"

std::atomic<int32_t> g_webrtc_index{0};
std::atomic<int32_t> g_heartbeat_count{0};
TickCounter g_device_delay_count{0, DELAY_COUNT_CAP};
TickCounter g_verify_count{12000, VERIFY_COUNT_CAP};
