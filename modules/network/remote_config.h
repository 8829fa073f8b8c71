// The one-shot remote configuration fetch of start-up (request_date, called by main before any
// worker thread exists): one HTTP POST of {"device_id":<bare identifier>} to
// "http://<config host>/api/v1/device/config" through libcurl, and the values the reply sets:
// battery thresholds, buzzer switch and firing speed, read by motion and the battery alarm
// afterwards. The whole exchange is bounded by the config_timeout_s setting, so a service that
// never answers cannot hold the vehicle at start-up, and the reply by CONFIG_REPLY_MAX; whatever
// happens, the defaults stand. The reply and the request body are logged whole: the reply
// bound is theirs too.
#pragma once

#include "motion/pin_driver.h"          // g_shot_speed_value, which the reply sets
#include "peripherals/battery_alarm.h"   // the thresholds and buzzer switch, which the reply sets

#include <cstddef>
#include <cstdint>
#include <string>

extern int32_t g_errCodeValue;        // "errCode" of the last reply that carried a number
extern std::string c_post;            // the service URL of the last fetch

// Largest configuration reply taken: a real one is a few hundred bytes. A longer one ends the
// fetch as a failed transfer, without growing the buffer further.
constexpr std::size_t CONFIG_REPLY_MAX = 64 * 1024;

// Response buffer of the fetch: always zero-terminated, size without the terminator.
struct MemoryStruct {
	char* memory;
	std::size_t size;
};

// Logs the mode line and fetches. 0, or 1 when the HTTP client cannot be created.
int request_date();
// The fetch itself: 0 when the request was attempted, whatever its outcome; 1 without a handle.
int request_date_open();
// The request body, printed compactly; release it with cJSON_free().
char* wirte_json();
// libcurl write callback; userdata is a MemoryStruct.
std::size_t WriteMemoryCallback(void* contents, std::size_t size, std::size_t nmemb, void* userdata);
// 0 applied, 1 not JSON, 2 no "data", 3 no "errCode", 6 nonzero "errCode".
int analysis_request_json(const char* text);
