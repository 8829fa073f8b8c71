// Reading rules of received JSON values.
#include "core/json_util.h"

#include <cmath>

const cJSON* json_member(const cJSON* obj, const char* name)
{
	// Null fails this test too, so lookups can be nested without checking each step.
	if (!cJSON_IsObject(obj))
		return nullptr;
	return cJSON_GetObjectItem(obj, name);
}

int32_t json_int_value(const cJSON* item)
{
	if (cJSON_IsTrue(item))
		return 1;
	if (!cJSON_IsNumber(item))
		return 0;
	double v = item->valuedouble;
	// NaN would pass both limit checks below and reach the cast, which is undefined for it.
	if (std::isnan(v))
		return 0;
	// Limited before the cast, which is undefined out of range: 3e9 gives INT32_MAX.
	if (v >= 2147483647.0)
		return INT32_MAX;
	if (v <= -2147483648.0)
		return INT32_MIN;
	return static_cast<int32_t>(v); // truncates toward zero
}

int32_t json_int(const cJSON* obj, const char* name)
{
	return json_int_value(json_member(obj, name));
}

const char* json_text(const cJSON* obj, const char* name)
{
	const cJSON* item = json_member(obj, name);
	// The text belongs to the document and is gone once that is deleted.
	return cJSON_IsString(item) ? item->valuestring : nullptr;
}
