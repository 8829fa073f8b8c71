// The Wi-Fi change protocol that spans reboots: the 2004 handler wifi_change_recmqtt (the MQTT
// thread, which it holds for 15 s or more) and the start-up check wifi_change_sendmqtt_init that
// the status thread runs once, 5 s after the workers start. Both report with 3004 on the
// bare-identifier topic, keep the pending change in the Wi-Fi memory file and fall back to the
// default network of the settings (wifi_default_ssid, wifi_default_password). Reboots are
// "sudo reboot" through the command module.
#pragma once

#include <cjson/cJSON.h>

void wifi_change_recmqtt(const cJSON* body);
int wifi_change_sendmqtt_init();
void wifichange_sendmqtt(int status);
void connect_wifi_tavik();
