// Fuzz target: a received MQTT message from its raw payload bytes through on_message, the
// envelope check, the token gate and every handler, as the MQTT thread runs them. The first
// input byte picks the topic (the app's, the back-end's or another); the rest is the payload.
// The car 0101 is set up on the simulated board; every tool is a fake and sleeps return at
// once, so a reboot, a Wi-Fi change or a rename runs to its end inside on_message without
// touching the system.
#include "fuzz_support.h"

#include "identity/device_id.h"
#include "messaging/mqtt_client.h"

#include <cstring>
#include <mosquitto.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	const std::string& home = fuzzsupport::fuzz_setup();
	fuzzsupport::put_file(home + "/Deviceld.txt", "SM010100000001\n");
	fuzzsupport::put_file(home + "/version.conf", "1.0.0\n");
	fuzzsupport::tool_answer("nmcli", "yes:tavik\nno:other\n");
	device_id_file_init();
	device_mqtt_topic_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1)
		return 0;
	static const char* const topics[] = {"app2dev/SM010100000001", "ser2dev/SM010100000001",
					     "SM010100000001"};
	std::vector<uint8_t> payload(data + 1, data + size);
	struct mosquitto_message message;
	std::memset(&message, 0, sizeof message);
	message.topic = const_cast<char*>(topics[data[0] % 3]);
	message.payload = payload.empty() ? nullptr : payload.data();
	message.payloadlen = static_cast<int>(payload.size());
	on_message(nullptr, nullptr, &message);
	return 0;
}
