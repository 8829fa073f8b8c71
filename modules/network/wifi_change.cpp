// Wi-Fi change protocol: the memory file names the network that was active when a change
// began; its presence means a change is pending, which the next start settles.
#include "network/wifi_change.h"

#include "core/command.h"
#include "core/delay.h"
#include "core/json_util.h"
#include "core/report.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "network/wifi.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t MSG_WIFI_STATUS = 3004;
constexpr int SWITCH_SETTLE_S = 15; // NetworkManager needs this long to settle on a network
constexpr int FALLBACK_SETTLE_S = 10;

const char* default_ssid()
{
	return settings().wifi_default_ssid.c_str();
}

const char* default_password()
{
	return settings().wifi_default_password.c_str();
}

bool on_default_network()
{
	return std::strcmp(current_ssid, default_ssid()) == 0;
}

bool internet_reachable()
{
	return can_access_internet() == 0;
}

void reboot_board()
{
	my_log_drain(); // the records so far reach the card before the board goes down
	command_system("sudo reboot");
	my_zlog_debug("重启成功");
}

// Saves the active network into the memory file, creating it first.
void remember_active_network()
{
	if (check_or_create_wifi_conf() == 0)
		my_zlog_debug("文件已创建");
	if (write_wifi_conf() == 0)
		my_zlog_debug("写入成功");
}

int move_to_default()
{
	return change_wifi_connect(default_ssid(), default_password());
}

// Start-up check without a memory file: no change is pending.
void check_without_file()
{
	if (!internet_reachable()) {
		get_current_wifi();
		if (on_default_network()) {
			my_zlog_debug("没有更改WiFi");
			return;
		}
		check_or_create_wifi_conf();
		write_wifi_conf();
		move_to_default();
		delete_wifi_by_ssid(current_ssid);
	}
	// After the move current_ssid still names the network left, so no report follows it.
	if (on_default_network())
		wifichange_sendmqtt(0);
}

// Start-up check with a memory file that names another network than the active one.
void check_changed()
{
	get_current_wifi();
	if (!on_default_network()) {
		if (internet_reachable()) {
			wifichange_sendmqtt(1);
			my_zlog_debug("wifi更改成功");
			delete_wifi_conf();
			return;
		}
		if (move_to_default() == 0)
			delete_wifi_conf();
		my_zlog_debug("WiFi无网切回");
		delay_s(FALLBACK_SETTLE_S);
		return;
	}
	// On the default network: the device fell back to it; try the network it came from.
	extract_wifi_file();
	if (change_wifi_connect(wifi_Last_ssid, wifi_Last_password) != 0) {
		move_to_default();
		my_zlog_debug("说明不止一次更换wifi过");
		return;
	}
	delay_s(SWITCH_SETTLE_S);
	if (internet_reachable()) {
		delete_wifi_by_ssid(current_ssid);
		delete_wifi_conf();
		my_zlog_debug("成功回朔到上次WiFi");
		return;
	}
	move_to_default();
	my_zlog_debug("成功回朔到上次WiFi但没网回到默认wifi");
}

// Start-up check with a memory file that names the active network: the change did not take.
void check_unchanged()
{
	if (internet_reachable()) {
		wifichange_sendmqtt(2);
		my_zlog_debug("wifi更改失败，继续使用原WiFi，可使用查询指令查询");
		delete_wifi_conf();
		return;
	}
	wifichange_sendmqtt(3);
	my_zlog_debug("在WiFi更改失败情况下使用默认连接tavik");
	delete_wifi_conf();
	connect_wifi_tavik();
}

// A memory file without a byte names no network: it can only come from a write that was cut
// short (a kill, a power cut), and read as a pending change it would move the device to the
// default network again at every start. It is removed, and the check goes on as without one.
void drop_empty_memory_file()
{
	const std::string path = home_path("device_wifi.conf");
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
		return;
	if (unlink(path.c_str()) == 0)
		my_zlog_warn("%s is empty (a write that was cut short): removed; no Wi-Fi change is pending", path.c_str());
	else
		my_zlog_warn("%s is empty (a write that was cut short) and cannot be removed: %s", path.c_str(),
			     std::strerror(errno));
}

} // namespace

void wifichange_sendmqtt(int status)
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	get_current_wifi();
	JsonPtr doc(cJSON_CreateObject());
	if (!doc)
		return;
	cJSON* body = cJSON_AddObjectToObject(doc.get(), "body");
	if (!body || !cJSON_AddNumberToObject(body, "wifi_status", status) ||
	    !cJSON_AddStringToObject(body, "wifi_ssid", current_ssid))
		return;
	report_backend(doc.get(), MSG_WIFI_STATUS);
}

void connect_wifi_tavik()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	remember_active_network();
	move_to_default();
	delay_s(SWITCH_SETTLE_S);
	if (internet_reachable())
		reboot_board();
}

void wifi_change_recmqtt(const cJSON* body)
{
	const char* ssid = json_text(body, "wifi_ssid");
	const char* password = json_text(body, "wifi_password");
	if (!ssid || !password)
		return;
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	remember_active_network();
	int rc = change_wifi_connect(ssid, password);
	delay_s(SWITCH_SETTLE_S);

	if (std::strcmp(ssid, default_ssid()) == 0) {
		// Going to the default network settles any pending change. The reboot does not
		// end this handler; it goes on below while the system shuts down.
		delete_wifi_by_ssid(current_ssid);
		delete_wifi_conf();
		reboot_board();
	}

	if (rc == 0) {
		if (internet_reachable()) {
			// The memory file stays: it names the previous network, and the check after
			// the reboot reports the outcome.
			delete_wifi_by_ssid(current_ssid);
			reboot_board();
			return;
		}
		delete_wifi_conf();
		if (move_to_default() == 0)
			delete_wifi_by_ssid(current_ssid); // now the new network, just left
		my_zlog_debug("无网切回默认WiFi");
		delay_s(SWITCH_SETTLE_S);
		wifichange_sendmqtt(8);
		return;
	}

	switch (rc) {
	case -1:
		wifichange_sendmqtt(4);
		break;
	case -2:
		wifichange_sendmqtt(5);
		break;
	case -3:
		wifichange_sendmqtt(6);
		break;
	default: // -4 and -5
		wifichange_sendmqtt(7);
		reboot_board();
		break;
	}
}

int wifi_change_sendmqtt_init()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	drop_empty_memory_file();
	int c = compare_ssid_with_file();
	if (c == -1)
		check_without_file();
	else if (c == 1)
		check_changed();
	else
		check_unchanged();
	return 0;
}
