// Status reports of the status thread (worker 1), called through mqtt_wirte once per cycle
// while g_mqtt_grc is 0: the heartbeat (type 1) after 30 cycles on "dev2app/<id>" and on the
// bare identifier, with the battery alarm evaluated while the vehicle stands, and on the tank
// (202) the turret angle of ADS1115 channel 2 on every cycle on "dev_rtinfo/<id>". Reads
// g_heartbeat_count (and resets it), g_devcontrol_exit_count and g_device_type; uses the I2C
// bus, which only this thread touches once the workers run.
#pragma once

#include "core/json_util.h"

void mqtt_wirte();
// Measures, builds and publishes one heartbeat.
void heartbeat_send();
// Measures and publishes one turret angle message, or nothing when channel 2 reads 0 or less.
void angle_mqtt_send();

// Battery voltage and current as the heartbeat reports them.
struct HeartbeatPower {
	float voltage;
	float current;
};
// The converter's stand-in for a board without the power monitor: channel 0 and channel 1
// each scaled by 5 / 2, the current 100 times their difference.
HeartbeatPower heartbeat_converter_power(float channel0, float channel1);

// The heartbeat text, compact, body first: "ip", "ID", "V", "I", "Tem", then "version" unless
// version is null. Null when the document cannot be built.
JsonText heartbeat_text(const char* ip, const char* id, const char* voltage, const char* current,
			const char* temperature, const char* version);

// Degrees of the turret for volts on channel 2, rounded to two decimals.
double angle_from_volts(float volts);
// {"type":"tank_angle","angle":<angle>}, compact. Null when it cannot be built.
JsonText angle_text(double angle);
