// The Wi-Fi change protocol that spans reboots: the 2004 handler wifi_change_recmqtt (the MQTT
// thread, which it holds for 15 s or more) and the start-up check wifi_change_sendmqtt_init that
// the status thread runs once, 5 s after the workers start. Both report with 3004 on the
// bare-identifier topic, keep the pending change in the Wi-Fi memory file and fall back to the
// default network of the settings (wifi_default_ssid, wifi_default_password). Reboots are
// "sudo reboot" through the command module.
#pragma once

#include <cjson/cJSON.h>

void wifi_change_recmqtt(const cJSON* body);
// Skipped, with an info line, when a change request of this run came before it: that request
// wrote the memory file afresh, and the two share it (each holds the Wi-Fi lock for one
// operation at a time, never across its waits).
int wifi_change_sendmqtt_init();
// Forgets that a change request came. For tests only.
void wifi_change_forget_requests();
void wifichange_sendmqtt(int status);
void connect_wifi_tavik();
