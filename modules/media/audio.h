// Audio playback: audio_init (start-up), audioplay_mqtt_receive (message 2001, MQTT thread)
// and the player loop audioplay_cycle (worker 5).
#pragma once

#include <cjson/cJSON.h>

int audio_init();
void audioplay_mqtt_receive(const cJSON* body);
void audioplay_cycle();
