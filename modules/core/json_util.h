// cJSON ownership and the reading rules of received messages: member names match without
// regard to ASCII case (first match in document order wins), integers are read as truncated
// numbers limited to 32 bits (true reads 1, anything else 0), texts are string members only.
// Used by the dispatcher and every handler of a received message.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>
#include <memory>

struct JsonDeleter {
	void operator()(cJSON* doc) const { cJSON_Delete(doc); }
};
struct JsonTextDeleter {
	void operator()(char* text) const { cJSON_free(text); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

// Member by name, any letter case; nullptr when obj is not an object or has no such member.
const cJSON* json_member(const cJSON* obj, const char* name);

// Integer view of a JSON value (nullptr reads 0).
int32_t json_int_value(const cJSON* item);

// Integer view of member name of obj.
int32_t json_int(const cJSON* obj, const char* name);

// Text of member name of obj when it is a string, else nullptr.
const char* json_text(const cJSON* obj, const char* name);
