// Placeholder of the Wi-Fi change protocol until the network subsystem lands.
#include "network/wifi_change.h"

void wifi_change_recmqtt(const cJSON*) {}

int wifi_change_sendmqtt_init()
{
	return 0;
}
