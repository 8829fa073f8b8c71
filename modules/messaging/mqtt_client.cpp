// Placeholder of the MQTT client until the messaging subsystem lands.
#include "messaging/mqtt_client.h"

#include "core/delay.h"

std::atomic<struct mosquitto*> mosq{nullptr};
std::atomic<int32_t> g_mqtt_grc{0};

void* thread_mqtt_reconnect(void*)
{
	for (;;)
		delay_s(3600);
	return nullptr;
}

void mqtt_publish_json(const char*, const cJSON*, bool) {}

void mqtt_publish_text(const char*, const char*, std::size_t) {}
