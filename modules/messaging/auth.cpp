// Token checks, verification requests and verdicts.
#include "messaging/auth.h"

#include "core/json_util.h"
#include "core/report.h"
#include "core/worker_counters.h"
#include "identity/device_id.h"
#include "logger/mylog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sys/random.h>

// Each gated token passes through receive_jwt, which compares it with a stored reference and its
// expiry with the clock, then opens or closes the gate in g_verify_index. A changed token, or
// enough ticks since the last request, publishes a new request, and message2006_verify later turns
// the answer into g_service_verify. While that verdict is 0, an unexpired token no longer reopens
// the gate. An acceptance does not open it directly either: the next unexpired token does.
int32_t g_verify_index = 0;
uint8_t g_service_verify = 1;
uint8_t g_secret_key_index = 1;
char g_secret_key[TOKEN_MAX + 1];
char g_only_id_middle[ONLY_ID_LENGTH + 1];
std::mutex g_verify_mutex;

namespace {

constexpr char ID_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned ID_ALPHABET_SIZE = sizeof ID_ALPHABET - 1; // 62
// Bytes at or above 248 (4 x 62) are skipped so that every character is equally likely.
constexpr unsigned ID_BYTE_LIMIT = 256 - 256 % ID_ALPHABET_SIZE;

// The kernel may deliver fewer bytes than asked, so the loop continues from done and retries when
// a signal interrupts it. Any other failure leaves the remaining bytes to std::random_device.
void fill_random(unsigned char* buf, std::size_t len)
{
	std::size_t done = 0;
	while (done < len) {
		ssize_t n = getrandom(buf + done, len - done, 0);
		if (n > 0) {
			done += static_cast<std::size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		break;
	}
	if (done == len)
		return;
	std::random_device device;
	for (; done < len; done++)
		buf[done] = static_cast<unsigned char>(device());
}

void verify_count_reset()
{
	std::lock_guard<std::mutex> guard(g_verify_mutex);
	g_verify_count.store(0, std::memory_order_relaxed);
}

} // namespace

char* generate_random_id()
{
	char* id = static_cast<char*>(std::malloc(ONLY_ID_LENGTH + 1));
	if (!id)
		return nullptr;
	// Byte 247 gives 247 % 62 = 61, the last character '9'; byte 248 would wrap to 'a' and is
	// skipped. A pool that yields fewer than ten usable bytes is followed by another.
	std::size_t n = 0;
	while (n < ONLY_ID_LENGTH) {
		unsigned char pool[16];
		fill_random(pool, sizeof pool);
		for (unsigned char b : pool) {
			if (b < ID_BYTE_LIMIT && n < ONLY_ID_LENGTH)
				id[n++] = ID_ALPHABET[b % ID_ALPHABET_SIZE];
		}
	}
	id[ONLY_ID_LENGTH] = '\0';
	return id;
}

void send_jwtser(const char* token)
{
	char* id = generate_random_id();
	if (!id)
		return;
	my_zlog_debug("%s", id);
	// This replaces the previous identifier, so a late answer to an earlier request no longer
	// matches and message2006_verify counts it as a refusal.
	std::memcpy(g_only_id_middle, id, ONLY_ID_LENGTH + 1);
	JsonPtr doc(cJSON_CreateObject());
	cJSON* body = cJSON_AddObjectToObject(doc.get(), "body");
	cJSON_AddStringToObject(body, "data", token);
	cJSON_AddStringToObject(body, "only_id", id);
	cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
	cJSON_AddNumberToObject(head, "message_type", 3006);
	// The request carries the token: it is published, never logged.
	report_json(mqtt_topic_pure_number(), doc.get());
	std::free(id);
}

int receive_jwt(const cJSON* body)
{
	const char* token = json_text(body, "token");
	const char* token_time = json_text(body, "token_time");
	if (!token || !token_time) {
		my_zlog_debug("验证为空");
		g_verify_index = 1;
		return 1;
	}
	std::size_t token_len = std::strlen(token);
	if (token_len > TOKEN_MAX) {
		my_zlog_warn("token of %zu characters is longer than %zu: refused", token_len, TOKEN_MAX);
		g_verify_index = 1;
		return 1;
	}

	if (g_secret_key_index == 1) {
		my_zlog_notice("topic相同");
		std::memcpy(g_secret_key, token, token_len + 1);
		g_secret_key_index = 0;
	} else if (std::strcmp(token, g_secret_key) != 0) {
		// The reference stays; the next gated token becomes the new one.
		send_jwtser(token);
		g_secret_key_index = 1;
		verify_count_reset();
		my_zlog_notice("topic不同，验证完成");
	}

	// Unsigned decimal as strtoull reads it; compared as signed 64-bit, so "-5" and an
	// overflowing value (all bits set) are in the past.
	int64_t expiry = static_cast<int64_t>(std::strtoull(token_time, nullptr, 10));
	int64_t now = static_cast<int64_t>(std::time(nullptr));
	my_zlog_debug("目前时间戳:%1" PRId64, now);
	my_zlog_debug("token时间戳:%1" PRId64, expiry);
	if (expiry > now) {
		if (g_service_verify == 1)
			g_verify_index = 0;
		my_zlog_debug("g_verify_index= %d ", g_verify_index);
		// The count follows the monotonic clock (tick_counter.h): 5 ms ticks since its last
		// reset, capped, without the drift a 5 ms sleep loop adds. Same values and the same
		// requests, lines and verdicts as that loop, only never late.
		if (g_verify_count.load(std::memory_order_relaxed) > VERIFY_AGAIN_TICKS) {
			send_jwtser(token);
			my_zlog_debug("在有效期内");
			verify_count_reset();
			my_zlog_debug("g_verify_count=%d", g_verify_count.load(std::memory_order_relaxed));
		}
	} else {
		my_zlog_debug("不在有效期内");
		g_verify_index = 1;
		my_zlog_debug("g_verify_index= %d ", g_verify_index);
	}
	my_zlog_info("token_time: %s", token_time);
	return 0;
}

bool message2006_is_acceptance(const cJSON* body)
{
	const char* status = json_text(body, "status");
	const char* only_id = json_text(body, "only_id");
	// Before the first request there is nothing to answer: an empty identifier never matches.
	return status && only_id && g_only_id_middle[0] != '\0' &&
	       std::strcmp(only_id, g_only_id_middle) == 0 && std::strcmp(status, "1") == 0;
}

int message2006_verify(const cJSON* body)
{
	const char* status = json_text(body, "status");
	const char* only_id = json_text(body, "only_id");
	if (!status || !only_id) {
		my_zlog_debug("验证为空");
		g_service_verify = 0;
		g_verify_index = 1;
		my_zlog_debug("g_verify_index= %d ", g_verify_index);
		return 1;
	}
	my_zlog_debug("data: %s", status);
	my_zlog_debug("onlyid: %s", only_id);
	if (message2006_is_acceptance(body)) {
		my_zlog_debug("获得验证正确");
		g_service_verify = 1;
		return 0;
	}
	my_zlog_debug("获得验证c错误，禁止使用");
	g_verify_index = 1;
	my_zlog_debug("g_verify_index= %d ", g_verify_index);
	g_service_verify = 0;
	return 2;
}

void auth_reset()
{
	g_verify_index = 0;
	g_service_verify = 1;
	g_secret_key_index = 1;
	std::memset(g_secret_key, 0, sizeof g_secret_key);
	std::memset(g_only_id_middle, 0, sizeof g_only_id_middle);
	std::lock_guard<std::mutex> guard(g_verify_mutex);
	// The periodic check is strictly greater, so from 12000 a single tick is enough for the next
	// unexpired token to send a request.
	g_verify_count.store(VERIFY_AGAIN_TICKS, std::memory_order_relaxed);
}
