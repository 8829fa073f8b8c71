// Device rename (message 2002): backs up "Deviceld.txt" under "deviceback" with the date
// suffix, writes the new identifier and reboots. Called on the MQTT thread.
#pragma once

int device_changename_back(const char* date, const char* id);
