// Audio playback with ffplay and its 3001 reports.
#include "media/audio.h"

#include "core/command.h"
#include "core/delay.h"
#include "core/json_util.h"
#include "core/report.h"
#include "identity/device_id.h"
#include "logger/mylog.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

// Turns play commands into runs of ffplay and reports each outcome. The receiver copies link, key
// and volume into shared buffers under audio_lock() and stores audio_status last; a value of 0
// wakes the player. The player copies link and volume out, blocks while ffplay runs, stores the
// result in audio_status and sends a report built from the same shared state.
char urlbuf[AUDIO_URL_SIZE];
char keybuf[AUDIO_KEY_SIZE];
double audio_volume = 0.8;
// Starts at a value other than 0, so the player sleeps until a command arrives.
std::atomic<int32_t> audio_status{7};

namespace {

constexpr int32_t MSG_AUDIO_STATUS = 3001;
constexpr int32_t AUDIO_PLAY = 0;
constexpr int32_t AUDIO_DONE = 1;
constexpr int32_t AUDIO_FAILED = 2;
constexpr int32_t AUDIO_NO_KEY = 5;
constexpr int PULSE_SETTLE_S = 3; // the source module needs a moment before the sink loads

// Needs size of at least 1, since size - 1 would wrap at 0. A 600-byte link in the 512-byte urlbuf
// keeps 511 bytes plus the terminator.
void copy_cut(char* dst, std::size_t size, const char* src)
{
	std::size_t n = std::strlen(src);
	if (n > size - 1)
		n = size - 1;
	std::memcpy(dst, src, n);
	dst[n] = '\0';
}

// Stores a new state and wakes the player (it sleeps on audio_status).
void set_status(int32_t value)
{
	audio_status.store(value, std::memory_order_relaxed);
	audio_status.notify_all();
}

// "%1f": at least one character, six decimals (0.8 gives 0.800000).
std::string volume_text(double volume)
{
	// The largest finite double prints as 309 digits, a point and six decimals, 316 characters,
	// which fits here.
	char buf[512];
	int n = std::snprintf(buf, sizeof buf, "%1f", volume);
	if (n < 0)
		return "1.000000";
	if (static_cast<std::size_t>(n) < sizeof buf)
		return std::string(buf, static_cast<std::size_t>(n));
	std::string big(static_cast<std::size_t>(n) + 1, '\0');
	std::snprintf(big.data(), big.size(), "%1f", volume);
	big.resize(static_cast<std::size_t>(n));
	return big;
}

} // namespace

std::mutex& audio_lock()
{
	static std::mutex s_audio_lock;
	return s_audio_lock;
}

int audio_init()
{
	// Both modules are attempted even if the first fails, so the log names each failure; 0 needs
	// both.
	int source = command_system("pactl load-module module-alsa-source device=hw:2,0");
	delay_s(PULSE_SETTLE_S);
	int sink = command_system("pactl load-module module-alsa-sink device=hw:2,0");
	if (source == 0 && sink == 0) {
		my_zlog_debug("命令执行成功！");
		return 0;
	}
	if (source != 0)
		my_zlog_warn("麦命令执行失败，返回状态码: %d", source);
	if (sink != 0)
		my_zlog_warn("喇叭命令执行失败，返回状态码: %d", sink);
	return -1;
}

void audioplay_mqtt_receive(const cJSON* body)
{
	// The play command's member names match exactly, letter case included.
	const cJSON* link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
	const cJSON* key = cJSON_GetObjectItemCaseSensitive(body, "key");
	const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
	const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");

	// Link, key and volume change together under the lock; the status that may start the
	// player is stored last, so a new clip never plays with the previous volume.
	bool key_missing = false;
	bool has_status = cJSON_IsNumber(status);
	int32_t value = has_status ? json_int_value(status) : 0;
	{
		std::lock_guard<std::mutex> guard(audio_lock());
		if (cJSON_IsString(link) && link->valuestring) {
			my_zlog_debug("音频链接: %s", link->valuestring);
			copy_cut(urlbuf, sizeof urlbuf, link->valuestring);
		} else {
			my_zlog_warn("错误：无法解析音频链接字段");
		}
		if (cJSON_IsString(key) && key->valuestring) {
			my_zlog_debug("音频链接: %s", key->valuestring);
			copy_cut(keybuf, sizeof keybuf, key->valuestring);
		} else {
			my_zlog_warn("错误：无法解析音频链接");
			key_missing = true;
		}
		if (has_status)
			my_zlog_debug("标志: %d", value);
		else
			my_zlog_warn("错误：无法解析标志字段");
		if (cJSON_IsNumber(volume)) {
			my_zlog_debug("声量大小: %1f", volume->valuedouble);
			audio_volume = volume->valuedouble;
		} else {
			my_zlog_warn("错误：无法解析声量字段");
		}
	}
	if (key_missing)
		set_status(AUDIO_NO_KEY);
	if (has_status)
		set_status(value);
}

// Takes audio_lock() itself, so the caller must not hold it. The outcome must already be in
// audio_status, which is read here.
void audioplay_send_mqtt()
{
	JsonPtr doc(cJSON_CreateObject());
	if (!doc)
		return;
	cJSON* body = cJSON_AddObjectToObject(doc.get(), "body");
	if (!body)
		return;
	{
		std::lock_guard<std::mutex> guard(audio_lock());
		cJSON_AddStringToObject(body, "type", "audio");
		cJSON_AddStringToObject(body, "audioLink", urlbuf);
		cJSON_AddStringToObject(body, "key", keybuf);
		cJSON_AddNumberToObject(body, "status", audio_status.load(std::memory_order_relaxed));
		cJSON_AddNumberToObject(body, "volume", audio_volume);
	}
	report_backend(doc.get(), MSG_AUDIO_STATUS);
}

void audioplay_once()
{
	for (int32_t v = audio_status.load(std::memory_order_relaxed); v != AUDIO_PLAY;
	     v = audio_status.load(std::memory_order_relaxed))
		audio_status.wait(v, std::memory_order_relaxed);

	std::string link;
	double volume;
	{
		std::lock_guard<std::mutex> guard(audio_lock());
		link = urlbuf;
		volume = audio_volume;
	}
	if (!link.empty() && link[0] == '-') {
		// ffplay would read it as an option, whatever the quoting.
		my_zlog_warn("播放地址以 \"-\" 开头，拒绝播放: %s", link.c_str());
		audio_status.store(AUDIO_FAILED, std::memory_order_relaxed);
		audioplay_send_mqtt();
		return;
	}
	std::string cmd = "sudo ffplay -nodisp -autoexit -loglevel quiet -af " +
			  shell_quote("volume=" + volume_text(volume)) + " " + shell_quote(link);
	my_zlog_debug("播放地址: %s\n", link.c_str());
	int status = command_system(cmd);
	if (status == -1) {
		my_zlog_error("播放失败");
		audio_status.store(AUDIO_FAILED, std::memory_order_relaxed);
	}
	if (status == -1 || WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
		my_zlog_warn("播放失败或中断: %s ", link.c_str());
		audio_status.store(AUDIO_FAILED, std::memory_order_relaxed);
	} else {
		my_zlog_debug("播放已成功完成 : %s ", link.c_str());
		audio_status.store(AUDIO_DONE, std::memory_order_relaxed);
	}
	audioplay_send_mqtt();
}

// Never returns. It needs no pause of its own because audioplay_once sleeps while there is nothing
// to play.
void audioplay_cycle()
{
	for (;;)
		audioplay_once();
}
