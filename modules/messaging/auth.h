// Command authorization by token: the gate value g_verify_index, the back-end's last verdict,
// the reference token, the correlation identifier of the latest verification request (3006,
// published on the bare-identifier topic) and the handling of its verdict (2006). Called by
// the dispatcher's gate on the MQTT thread (worker 3); g_verify_count is advanced by the 5 ms
// thread and reset here under g_verify_mutex. The token is never written to the log.
//
// Token fields, "status" or "only_id" that are not JSON strings count as missing. A token of
// more than TOKEN_MAX characters is refused like a missing one (gate closed, nothing sent,
// the reference untouched): cutting it to fit would let two tokens that differ only beyond
// the cut pass as one, and a real token of the back-end is far shorter.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr std::size_t TOKEN_MAX = 1023;     // longest reference token
constexpr std::size_t ONLY_ID_LENGTH = 10;  // characters of a correlation identifier
constexpr int32_t VERIFY_AGAIN_TICKS = 12000; // 60 s of 5 ms ticks between requests

extern int32_t g_verify_index;               // 0: gated commands pass, 1: refused
extern uint8_t g_service_verify;             // back-end's last verdict: 1 accepted (or not asked), 0 refused
extern uint8_t g_secret_key_index;           // 1: the next gated token becomes the reference
extern char g_secret_key[TOKEN_MAX + 1];     // the reference token
extern char g_only_id_middle[ONLY_ID_LENGTH + 1]; // correlation identifier of the latest request
extern std::mutex g_verify_mutex;            // held while g_verify_count is reset

// Reads "token" and "token_time" of a gated body and updates the state. 1 when either is
// missing (or the token is too long), else 0; the caller decides on g_verify_index alone.
int receive_jwt(const cJSON* body);

// Publishes a 3006 request for token with a fresh correlation identifier.
void send_jwtser(const char* token);

// Handler of 2006: 0 accepted, 1 fields missing, 2 refused or not answering the latest request.
int message2006_verify(const cJSON* body);

// True when a 2006 body is an acceptance: status "1" answering the latest request.
bool message2006_is_acceptance(const cJSON* body);

// A new identifier of ONLY_ID_LENGTH characters from [a-zA-Z0-9], drawn from the kernel's
// random source; malloc'ed, free() it. Null when out of memory.
char* generate_random_id();

// Restores the start-up state of every global above (tests).
void auth_reset();
