// Envelope check, dispatch by type code, and the drive, pin and rename handlers.
#include "messaging/dispatch.h"

#include <cstring>

#include "core/command.h"
#include "core/json_util.h"
#include "identity/device_id.h"
#include "identity/device_rename.h"
#include "logger/mylog.h"
#include "media/audio.h"
#include "media/camera.h"
#include "messaging/auth.h"
#include "messaging/stale_drive.h"
#include "motion/device_control.h"
#include "motion/pin_driver.h"
#include "motion/tank0202.h"
#include "network/wifi.h"
#include "network/wifi_change.h"

// Received documents are checked for their envelope and routed by type code, either straight to a
// handler or to the request worker's queue. Types 2, 3 and 4 first pass gate_open, which lets
// receive_jwt update the token state before it reads the result. Drive and pin commands then share
// g_valt and the watchdog counter: each fills the three slots and zeroes the counter before it
// acts on the hardware.
int32_t g_message_type = 0;

namespace {

constexpr int32_t TANK_MODEL = 202;

// receive_jwt settles g_verify_index; a refused command is dropped after its warn lines, the
// second saying why for the operator.
bool gate_open(const cJSON* body)
{
	// The return value only selects the reason text; g_verify_index alone decides.
	int missing = receive_jwt(body);
	if (g_verify_index != 0) {
		my_zlog_warn("验证不通过");
		// The order matters: a missing token is named first, then a standing refusal, even if the
		// token has also expired. With neither, expiry is the one cause left.
		const char* reason = missing ? "no token, or a token too long"
			: g_service_verify == 0 ? "the back-end refused the token"
			: "the token has expired";
		my_zlog_warn("Command refused: %s", reason);
		return false;
	}
	return true;
}

} // namespace

bool message_type_is_slow(int32_t type)
{
	switch (type) {
	case 2:
	case 2002:
	case 2003:
	case 2004:
	case 2011:
	case 2012:
		return true;
	default:
		return false;
	}
}

int device_message_receive(const cJSON* document, const char* topic, bool waited)
{
	const cJSON* head = json_member(document, "head");
	const cJSON* type = json_member(head, "message_type");
	if (!cJSON_IsNumber(type))
		return 3;
	const cJSON* body = json_member(document, "body");
	if (!cJSON_IsObject(body))
		return 1;
	g_message_type = json_int_value(type);
	my_zlog_debug("message_type: %d", g_message_type);
	switch (g_message_type) {
	case 2:
		message_2_judyverify(body);
		my_zlog_debug("进入刷新");
		break;
	case 3:
		// Given while a slow request held this thread: its operator may have let go since.
		// Dropped before the gate, so that a burst of them asks for no verification.
		if (waited) {
			stale_drive_dropped();
			break;
		}
		message_3_judyverify(body);
		my_zlog_debug("进入pwm控制");
		break;
	case 4:
		// The same for a pin command: on the tank a stale one would fire late.
		if (waited) {
			stale_drive_dropped();
			break;
		}
		message_4_judyverify(body);
		my_zlog_debug("进入引脚控制");
		break;
	case 2001:
		audioplay_mqtt_receive(body);
		my_zlog_debug("进入音频播放");
		break;
	case 2002:
		device_mqttchange_name(body);
		my_zlog_debug("进入修改设备号");
		break;
	case 2003:
		scan_wifi_json();
		my_zlog_debug("进入查询WiFi");
		break;
	case 2004:
		// Holds this thread, and every message behind it, for 15 s or more; the drive
		// watchdog keeps the vehicle in neutral meanwhile.
		wifi_change_recmqtt(body);
		my_zlog_debug("进入修改WiFi");
		break;
	case 2006:
		// A refusal counts from either topic; an acceptance only from the server's.
		if (topic && std::strcmp(topic, mqtt_topic_ser2dev_number()) != 0 &&
		    message2006_is_acceptance(body)) {
			my_zlog_warn("2006 acceptance on %s ignored: acceptances come from the server topic", topic);
			break;
		}
		message2006_verify(body);
		my_zlog_debug("进入消息为2006验证");
		break;
	case 2011:
		my_log_drain(); // the records so far reach the card before the board goes down
		command_system("sudo reboot");
		my_zlog_debug("重启成功");
		break;
	case 2012:
		refresh_cam();
		my_zlog_debug("刷新成功");
		break;
	default:
		break;
	}
	return 0;
}

void message_2_judyverify(const cJSON* body)
{
	if (gate_open(body))
		refresh_cam();
}

void message_3_judyverify(const cJSON* body)
{
	if (gate_open(body))
		message_3(body);
}

void message_4_judyverify(const cJSON* body)
{
	if (gate_open(body))
		message_4(body);
}

void message_3(const cJSON* body)
{
	const cJSON* pwm_ctrl = json_member(body, "pwm_ctrl");
	// Both objects must be present, although only pwm_ctrl is read here; message_4 has the
	// mirrored rule.
	if (!pwm_ctrl || !json_member(body, "pin_setctrl"))
		return;
	const cJSON* type = json_member(pwm_ctrl, "type");
	const cJSON* mode = json_member(pwm_ctrl, "mode");
	const cJSON* val = json_member(pwm_ctrl, "val");
	// Checked before anything is written, so a dropped command neither changes g_valt nor restarts
	// the watchdog count.
	if (!type || !mode || !val) {
		my_zlog_warn("drive command without type, mode or val: dropped");
		return;
	}
	// The low 8 bits of each value: 300 is step 44.
	g_valt[0] = static_cast<uint8_t>(json_int_value(type));
	g_valt[1] = static_cast<uint8_t>(json_int_value(mode));
	g_valt[2] = static_cast<uint8_t>(json_int_value(val));
	g_devcontrol_exit_count.store(0, std::memory_order_relaxed);
	my_zlog_debug("typeTemp:%d", g_valt[0]);
	my_zlog_debug("modeTemp:%d", g_valt[1]);
	my_zlog_debug("valTemp:%d", g_valt[2]);
	device_walk_control(g_device_type.load(std::memory_order_relaxed), g_valt);
}

void message_4(const cJSON* body)
{
	const cJSON* pin_setctrl = json_member(body, "pin_setctrl");
	if (!pin_setctrl || !json_member(body, "pwm_ctrl"))
		return;
	const cJSON* pin_item = json_member(pin_setctrl, "pin");
	const cJSON* val_item = json_member(pin_setctrl, "val");
	if (!pin_item || !val_item) {
		my_zlog_warn("pin command without pin or val: dropped");
		return;
	}
	// Only the low 8 bits count here too: 260 addresses pin 4.
	uint8_t pin = static_cast<uint8_t>(json_int_value(pin_item));
	// Low 8 bits, then any nonzero level is 1: 2 switches on, 256 switches off.
	uint8_t value = static_cast<uint8_t>(json_int_value(val_item)) != 0 ? 1 : 0;
	g_devcontrol_exit_count.store(0, std::memory_order_relaxed);
	// The pin command overwrites the last drive command's values: slot 0 becomes 0, then come the
	// pin and its level.
	g_valt[0] = 0;
	g_valt[1] = pin;
	g_valt[2] = value;
	my_zlog_debug("pinTemp:%d", pin);
	my_zlog_debug("valTemp:%d", value);
	// Both drivers receive the same pair; no choice between them is made here.
	pin_value(pin, value);
	pwm_value(pin, value);
	if (g_device_type.load(std::memory_order_relaxed) == TANK_MODEL)
		tank_shot_back_stop(pin, value);
}

int device_mqttchange_name(const cJSON* body)
{
	const char* id = json_text(body, "id");
	const char* date = json_text(body, "date");
	if (!id || !date) {
		my_zlog_warn("device number change without id or date text: ignored");
		return 0;
	}
	device_changename_back(date, id);
	my_zlog_debug("设备ID: %s", id);
	my_zlog_debug("日期: %s", date);
	return 0;
}
