// Status reports: heartbeat and turret angle.
#include "messaging/heartbeat.h"

#include "core/report.h"
#include "core/worker_counters.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "motion/device_control.h"
#include "peripherals/ads1115.h"
#include "peripherals/battery_alarm.h"
#include "peripherals/cpu_temperature.h"
#include "peripherals/ina226.h"
#include "peripherals/ip_address.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Once per cycle mqtt_wirte decides what is due: a heartbeat when its counter has passed the
// limit, and a turret angle on the tank. Both paths measure first, build a JSON text through a
// helper that returns null on failure, and publish only a complete text. The heartbeat takes its
// power figures from the power monitor and falls back to the converter when the monitor's voltage
// is too low to be real.
constexpr int32_t HEARTBEAT_CYCLES = 29;    // a heartbeat once the count is above this
constexpr int32_t VEHICLE_STANDS = 5;       // watchdog counter above this: stopped
constexpr int32_t TANK_MODEL = 202;
constexpr float MONITOR_ABSENT_VOLTS = 0.5f;  // at or below: no power monitor answers
constexpr int ANGLE_LOG_EVERY = 200;
constexpr int ANGLE_CHANNEL = 2;          // converter input of the turret potentiometer
constexpr int HEARTBEAT_MESSAGE_TYPE = 1;

void publish(const char* topic, const char* text)
{
	report_text(topic, text, std::strlen(text));
}

} // namespace

HeartbeatPower heartbeat_converter_power(float channel0, float channel1)
{
	HeartbeatPower power;
	// Example: 3.0 V on channel 0 gives 7.5 V, 3.1 V on channel 1 gives 7.75 V, and the difference
	// of 0.25 V becomes a current of 25. The current is negative when channel 1 reads lower.
	power.voltage = channel0 * 5.0f / 2.0f;
	float charge = channel1 * 5.0f / 2.0f;
	power.current = (charge - power.voltage) * 100.0f;
	return power;
}

JsonText heartbeat_text(const char* ip, const char* id, const char* voltage, const char* current,
			const char* temperature, const char* version)
{
	JsonPtr root(cJSON_CreateObject());
	if (!root)
		return nullptr;
	cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
	cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
	if (!body || !head)
		return nullptr;
	// Each addition is checked, so running out of memory yields null rather than a heartbeat with
	// fields missing. The early returns need no cleanup because root owns the whole tree.
	if (!cJSON_AddStringToObject(body, "ip", ip) || !cJSON_AddStringToObject(body, "ID", id) ||
	    !cJSON_AddStringToObject(body, "V", voltage) || !cJSON_AddStringToObject(body, "I", current) ||
	    !cJSON_AddStringToObject(body, "Tem", temperature))
		return nullptr;
	if (version && !cJSON_AddStringToObject(body, "version", version))
		return nullptr;
	if (!cJSON_AddNumberToObject(head, "message_type", HEARTBEAT_MESSAGE_TYPE))
		return nullptr;
	return JsonText(cJSON_PrintUnformatted(root.get()));
}

double angle_from_volts(float volts)
{
	// 5 V stands for a full turn. Example: 1.234 V is 88.848 degrees, scaled to 8884.8, rounded to
	// 8885 and returned as 88.85.
	float degrees = volts * 360.0f / 5.0f;
	return std::round(static_cast<double>(degrees * 100.0f)) / 100.0;
}

JsonText angle_text(double angle)
{
	JsonPtr root(cJSON_CreateObject());
	if (!root || !cJSON_AddStringToObject(root.get(), "type", "tank_angle") ||
	    !cJSON_AddNumberToObject(root.get(), "angle", angle))
		return nullptr;
	return JsonText(cJSON_PrintUnformatted(root.get()));
}

void heartbeat_send()
{
	HeartbeatPower power;
	power.voltage = ina226_readbusvoltage();
	power.current = ina226_readcurrent();
	my_zlog_debug("%.2f", static_cast<double>(power.voltage));
	// A voltage that is not a number fails the comparison and stays.
	if (power.voltage <= MONITOR_ABSENT_VOLTS) {
		// Voltage and current are replaced together, so a heartbeat never mixes figures from the
		// two sources.
		float channel0 = ads1115_read_channel(0);
		float channel1 = ads1115_read_channel(1);
		power = heartbeat_converter_power(channel0, channel1);
		my_zlog_debug("%.2f", static_cast<double>(power.voltage));
	}
	char voltage[48];
	char current[48];
	std::snprintf(voltage, sizeof voltage, "%.2f", static_cast<double>(power.voltage));
	std::snprintf(current, sizeof current, "%.2f", static_cast<double>(power.current));

	// Drive and pin commands zero this counter, so the alarm is not evaluated until it is above 5
	// again.
	if (g_devcontrol_exit_count.load(std::memory_order_relaxed) > VEHICLE_STANDS)
		alarm_control(power.voltage);
	const char* version = program_version();
	// A failed reading is only logged; the heartbeat still goes out with whatever g_temperature
	// holds.
	if (heat_tem() != 0)
		my_zlog_debug("获取cpu温度失败");
	ipaddr_obtain();

	JsonText text = heartbeat_text(g_ip_address, mqtt_topic_app2dev_number(), voltage, current,
				       g_temperature, version);
	if (!text) {
		my_zlog_error("心跳消息生成失败");
		return;
	}
	my_zlog_debug("%s", text.get());
	publish(mqtt_topic_dev2app_number(), text.get());
	publish(mqtt_topic_pure_number(), text.get());
}

void angle_mqtt_send()
{
	static int angle_i = 0;   // angle messages since the last one logged

	float volts = ads1115_read_channel(ANGLE_CHANNEL);
	// Written as a negation so that a reading that is not a number is skipped as well.
	if (!(volts > 0))
		return;
	// The prefix takes 11 characters, which leaves room for an identifier of 20; snprintf cuts a
	// longer one.
	char topic[32];
	std::snprintf(topic, sizeof topic, "dev_rtinfo/%s", mqtt_topic_pure_number());
	JsonText text = angle_text(angle_from_volts(volts));
	if (!text)
		return;
	// Every 200th message is logged; one that could not be built has returned earlier and is not
	// counted.
	if (++angle_i > ANGLE_LOG_EVERY - 1) {
		my_zlog_debug("%s", text.get());
		angle_i = 0;
	}
	publish(topic, text.get());
}

void mqtt_wirte()
{
	if (g_heartbeat_count.load(std::memory_order_relaxed) > HEARTBEAT_CYCLES) {
		heartbeat_send();
		// Cleared even when heartbeat_send could not build its text, so the next attempt waits
		// until the count reaches 30 again.
		g_heartbeat_count.store(0, std::memory_order_relaxed);
	}
	if (g_device_type.load(std::memory_order_relaxed) == TANK_MODEL)
		angle_mqtt_send();
}
