// Fuzz target: vehiclectl's reading of what arrives from the broker. The first input byte picks
// the topic (the device's dev2app, bare, dev_rtinfo, presence or ser2dev topic); the rest is the
// payload, read as watch, drive and the back-end player read it. Every line and JSON text made
// of it must be free of raw control bytes and hidden code points, and the JSON must parse.
#include "messages.h"
#include "printable.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1)
		return 0;
	static const std::string id = "SM020200000001";
	static const std::string topics[] = {"dev2app/" + id, id, "dev_rtinfo/" + id, "dev2app/" + id + "/state",
					     "ser2dev/" + id};
	const std::string& topic = topics[data[0] % 5];
	std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
	auto e = vctl::read_event(id, topic, payload);
	std::string escaped = vctl::escaped_text(payload);
	for (unsigned char c : escaped)
		if (c < 0x20 || c == 0x7f)
			std::abort();
	if (!e)
		return 0;
	for (const std::string* out : {&e->line, &e->json})
		for (unsigned char c : *out)
			if (c < 0x20 || c == 0x7f)
				std::abort();
	// Escaping the output again touches only its backslashes: nothing hidden is left.
	std::string again = vctl::escaped_text(e->line + e->json);
	size_t backslashes = 0;
	for (char c : e->line + e->json)
		backslashes += c == '\\';
	if (again.size() != e->line.size() + e->json.size() + backslashes)
		std::abort();
	cJSON* back = cJSON_ParseWithLength(e->json.data(), e->json.size());
	if (!back)
		std::abort();
	cJSON_Delete(back);
	return 0;
}
