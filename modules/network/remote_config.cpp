// Remote configuration: the POST, its response buffer and the reading of the reply.
#include "network/remote_config.h"

#include "core/json_util.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "network/curl_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Posts the device id as JSON to the configuration service, gathers the reply in a growing buffer
// and copies the recognised fields into global settings. The transfer calls the write callback
// once per piece received, and parsing starts only after the whole exchange has succeeded.
// Settings that are not reached or not accepted keep their earlier values.
int32_t g_errCodeValue = 0;
std::string c_post;

namespace {

constexpr const char* CONFIG_PATH = "/api/v1/device/config";

} // namespace

int request_date()
{
	my_zlog_info("HTTP Mode 1: 执行代码A");
	return request_date_open();
}

// The caller owns the returned text and releases it with cJSON_free. It is null when memory runs
// out, and the request then carries an empty body.
char* wirte_json()
{
	JsonPtr doc(cJSON_CreateObject());
	cJSON_AddStringToObject(doc.get(), "device_id", mqtt_topic_pure_number());
	char* text = doc ? cJSON_PrintUnformatted(doc.get()) : nullptr;
	if (text)
		my_zlog_debug("%s", text);
	return text;
}

std::size_t WriteMemoryCallback(void* contents, std::size_t size, std::size_t nmemb, void* userdata)
{
	std::size_t realsize = size * nmemb;
	auto* mem = static_cast<MemoryStruct*>(userdata);
	// The stored size never exceeds the maximum, so this subtraction cannot wrap, whereas adding
	// realsize first could overflow.
	if (realsize > CONFIG_REPLY_MAX - mem->size) {
		// Taking 0 bytes ends the transfer with a write error: the fetch's error path, and
		// the defaults stand.
		my_zlog_warn("configuration reply longer than %zu bytes: dropped", CONFIG_REPLY_MAX);
		return 0;
	}
	// The extra byte is for the terminator. A failed realloc leaves the old block valid and still
	// held by mem->memory, so request_date_open can free it.
	char* grown = static_cast<char*>(std::realloc(mem->memory, mem->size + realsize + 1));
	if (!grown) {
		std::printf("not enough memory (realloc returned NULL)\n");
		return 0;
	}
	mem->memory = grown;
	std::memcpy(mem->memory + mem->size, contents, realsize);
	mem->size += realsize;
	// The terminator is not counted in size, so the next piece overwrites it; the parser needs it
	// at the end.
	mem->memory[mem->size] = '\0';
	return realsize;
}

int request_date_open()
{
	// Loaded for this one exchange and unloaded at its end (curl_library.h).
	CurlLibrary lib;
	if (!lib.load())
		return 1;
	lib.global_init(CURL_GLOBAL_ALL);
	CURL* curl = lib.easy_init();
	if (!curl) {
		lib.global_cleanup();
		return 1;
	}
	MemoryStruct chunk{static_cast<char*>(std::malloc(1)), 0};
	if (chunk.memory)
		chunk.memory[0] = '\0';
	c_post = "http://" + settings().config_host + CONFIG_PATH;
	char* body = wirte_json();
	struct curl_slist* headers = lib.slist_append(nullptr, "Content-Type: application/json");

	lib.easy_setopt(curl, CURLOPT_URL, c_post.c_str());
	lib.easy_setopt(curl, CURLOPT_POST, 1L);
	lib.easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
	lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
	lib.easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
	// A service that accepts the connection and never answers would hold start-up, and with
	// it the vehicle, for ever: bound the whole exchange. No signals: the bound must not
	// rely on SIGALRM in a process that later runs threads.
	lib.easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(settings().config_timeout_s));
	lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

	CURLcode res = chunk.memory ? lib.easy_perform(curl) : CURLE_OUT_OF_MEMORY;
	if (res != CURLE_OK) {
		std::fprintf(stderr, "curl_easy_perform() failed: %s\n", lib.easy_strerror(res));
	} else {
		// Whole: the reply bound (CONFIG_REPLY_MAX) already bounds it.
		my_zlog_debug("%s", chunk.memory);
		analysis_request_json(chunk.memory);
	}

	cJSON_free(body);
	std::free(chunk.memory);
	lib.slist_free_all(headers);
	lib.easy_cleanup(curl);
	lib.global_cleanup();
	return 0;
}

int analysis_request_json(const char* text)
{
	JsonPtr doc(cJSON_Parse(text ? text : ""));
	if (!doc) {
		const char* where = cJSON_GetErrorPtr();
		std::fprintf(stderr, "Error before: [%s]\n", where ? where : "");
		return 1;
	}
	const cJSON* data = json_member(doc.get(), "data");
	if (!data) {
		my_zlog_warn("date数据段为空");
		return 2;
	}
	const cJSON* err_code = json_member(doc.get(), "errCode");
	if (!err_code) {
		my_zlog_warn("errCode数据段为空");
		return 3;
	}
	if (!json_member(doc.get(), "errMsg"))
		my_zlog_warn("errMsg数据段为空");
	const cJSON* enable_buzzer = json_member(data, "enable_buzzer");
	const cJSON* force_version = json_member(data, "force_version");
	const cJSON* warn_voltage = json_member(data, "warn_voltage");
	const cJSON* err_voltage = json_member(data, "err_voltage");
	const cJSON* shot_speed = json_member(data, "shot_speed");

	if (cJSON_IsNumber(err_code)) {
		g_errCodeValue = json_int_value(err_code);
		if (g_errCodeValue != 0)
			return 6;
	}
	if (cJSON_IsBool(enable_buzzer)) {
		g_enable_buzzer_value = cJSON_IsTrue(enable_buzzer) ? 1 : 0;
		my_zlog_debug("enable_buzzer: %s", g_enable_buzzer_value ? "true" : "false");
	}
	if (cJSON_IsString(force_version))
		my_zlog_debug("g_force_versionptr: %s", force_version->valuestring);
	if (cJSON_IsNumber(warn_voltage)) {
		g_warn_voltage_value = warn_voltage->valuedouble;
		my_zlog_debug("g_warn_voltage_value: %.2f", g_warn_voltage_value);
	}
	if (cJSON_IsNumber(err_voltage)) {
		g_err_voltage_value = err_voltage->valuedouble;
		my_zlog_debug("g_err_voltage_value: %.2f", g_err_voltage_value);
	}
	if (cJSON_IsNumber(shot_speed)) {
		double v = shot_speed->valuedouble;
		if (v >= 0.0 && v <= 1.0)
			g_shot_speed_value = v;
		my_zlog_debug("g_shot_speed_value: %.2f", g_shot_speed_value);
	}
	return 0;
}
