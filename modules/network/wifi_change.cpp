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

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t MSG_WIFI_STATUS = 3004;
constexpr int SWITCH_SETTLE_S = 15; // NetworkManager needs this long to settle on a network
constexpr int FALLBACK_SETTLE_S = 10;

// A change request of this run has begun: it wrote the memory file afresh, so the file no longer
// holds what an earlier run left pending, and the start-up check has nothing of its own to
// settle (read as pending, the request's file would give a report for a change still running).
std::atomic<bool> s_request_begun{false};

const char* default_ssid()
{
	return settings().wifi_default_ssid.c_str();
}

const char* default_password()
{
	return settings().wifi_default_password.c_str();
}

// Whether ssid (a run's own copy of current_ssid) names the default network.
bool is_default(const char* ssid)
{
	return std::strcmp(ssid, default_ssid()) == 0;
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

// left, when given, receives the network the move left.
int move_to_default(char* left = nullptr)
{
	return change_wifi_connect(default_ssid(), default_password(), left);
}

// current_ssid as the last refresh left it, copied under the lock.
void copy_current(char* out)
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	std::memcpy(out, current_ssid, WIFI_TEXT_SIZE);
}

// The start-up check and a change request share current_ssid with the other thread, which may
// refresh it (a scan, the other protocol) between two steps, since the Wi-Fi lock is held for
// one operation at a time and never across the settle waits. Each run therefore keeps its own
// copy of what its refreshes saw (seen) and of the network it left (left): the profile it
// deletes is always the network it left.

// Start-up check without a memory file: no change is pending.
void check_without_file()
{
	char seen[WIFI_TEXT_SIZE];
	copy_current(seen); // as the comparison with the file refreshed it
	if (!internet_reachable()) {
		get_current_wifi(seen);
		if (is_default(seen)) {
			my_zlog_debug("没有更改WiFi");
			return;
		}
		check_or_create_wifi_conf();
		write_wifi_conf();
		move_to_default(seen);
		delete_wifi_by_ssid(seen);
	}
	// After the move seen still names the network left, so no report follows it.
	if (is_default(seen))
		wifichange_sendmqtt(0);
}

// Start-up check with a memory file that names another network than the active one.
void check_changed()
{
	char seen[WIFI_TEXT_SIZE];
	get_current_wifi(seen);
	if (!is_default(seen)) {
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
	char left[WIFI_TEXT_SIZE];
	if (change_wifi_connect(wifi_Last_ssid, wifi_Last_password, left) != 0) {
		move_to_default();
		my_zlog_debug("说明不止一次更换wifi过");
		return;
	}
	delay_s(SWITCH_SETTLE_S);
	if (internet_reachable()) {
		delete_wifi_by_ssid(left);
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
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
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
	{
		// Under the lock the start-up check decides in: it has either read the memory file
		// before this rewrites it, or sees this request and is skipped.
		std::lock_guard<std::recursive_mutex> guard(wifi_lock());
		s_request_begun.store(true, std::memory_order_relaxed);
		remember_active_network();
	}
	char left[WIFI_TEXT_SIZE];
	int rc = change_wifi_connect(ssid, password, left);
	delay_s(SWITCH_SETTLE_S);

	if (is_default(ssid)) {
		// Going to the default network settles any pending change. The reboot does not
		// end this handler; it goes on below while the system shuts down.
		delete_wifi_by_ssid(left);
		delete_wifi_conf();
		reboot_board();
	}

	if (rc == 0) {
		if (internet_reachable()) {
			// The memory file stays: it names the previous network, and the check after
			// the reboot reports the outcome.
			delete_wifi_by_ssid(left);
			reboot_board();
			return;
		}
		delete_wifi_conf();
		char joined[WIFI_TEXT_SIZE];
		if (move_to_default(joined) == 0)
			delete_wifi_by_ssid(joined); // the new network, just left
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
	int c;
	{
		// The decision and the reading of the memory file are one step against a change
		// request, which marks itself and writes the file under the same lock: a request that
		// began between the two would have its fresh file taken for a pending change.
		std::lock_guard<std::recursive_mutex> guard(wifi_lock());
		if (s_request_begun.load(std::memory_order_relaxed)) {
			my_zlog_info("Wi-Fi start-up check skipped: a change request of this run came first and holds the memory file");
			return 0;
		}
		drop_empty_memory_file();
		c = compare_ssid_with_file();
	}
	if (c == -1)
		check_without_file();
	else if (c == 1)
		check_changed();
	else
		check_unchanged();
	return 0;
}

void wifi_change_forget_requests()
{
	s_request_begun.store(false, std::memory_order_relaxed);
}
