// The Wi-Fi change protocol: the 2004 handler (MQTT thread) and the start-up check that the
// status thread runs once, 5 s after the workers start.
#pragma once

#include <cjson/cJSON.h>

void wifi_change_recmqtt(const cJSON* body);
int wifi_change_sendmqtt_init();
