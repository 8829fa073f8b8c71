// Audio playback: audio_init loads the sound card's microphone and speaker into PulseAudio
// (main, start-up); audioplay_mqtt_receive stores a play command of message 2001 (MQTT
// thread); audioplay_cycle is the player of worker 5, which sleeps until audio_status becomes
// 0, plays urlbuf with ffplay through sudo and reports with 3001 on the bare-identifier
// topic. Owns urlbuf, keybuf, audio_volume (guarded by audio_lock()) and audio_status.
// Tools: pactl, sudo, ffplay.
#pragma once

#include <atomic>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr std::size_t AUDIO_URL_SIZE = 512; // link, 511 bytes at most
constexpr std::size_t AUDIO_KEY_SIZE = 256; // key echoed in the report, 255 bytes at most

extern char urlbuf[AUDIO_URL_SIZE];     // link of the clip
extern char keybuf[AUDIO_KEY_SIZE];     // "key" of the last command
extern double audio_volume;             // factor of ffplay's volume filter
extern std::atomic<int32_t> audio_status; // 0 play now, 1 done, 2 failed, 5 no key, 7 nothing yet

// Guards urlbuf, keybuf and audio_volume: the receiver writes them while the player and
// the report read them.
std::mutex& audio_lock();

int audio_init();
void audioplay_mqtt_receive(const cJSON* body);
void audioplay_cycle();
void audioplay_send_mqtt();

// One turn of the player: sleeps until audio_status is 0, plays the clip and reports.
void audioplay_once();
