// Wi-Fi operations over NetworkManager: the active network (current_ssid), the scan that
// answers message 2003 with 3003 on the bare-identifier topic, connecting with a fallback to
// the previous network, profile deletion, the internet test (ping of the internet_host
// setting) and the Wi-Fi memory file "device_wifi.conf" (wifi_Last_ssid, wifi_Last_password).
// Tools: nmcli, iwgetid, ping, grep/head/cut over nm_connections_dir. Called on the MQTT thread
// (scan, change requests) and on the status thread (start-up check). Each operation holds
// wifi_lock() around its tool runs and the memory file, never across a wait of the change
// protocol, so that a scan during the start-up check takes only its own time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr std::size_t WIFI_TEXT_SIZE = 128; // 127 bytes and the terminator
constexpr int WIFI_SCAN_MAX = 100;          // entries of one scan table
constexpr int32_t WIFI_LIST_MIN_SIGNAL = 50; // weaker networks are not offered to the app

extern char current_ssid[WIFI_TEXT_SIZE];       // active network as last seen; kept when none is active
extern char wifi_Last_ssid[WIFI_TEXT_SIZE];     // SSID read from the memory file
extern char wifi_Last_password[WIFI_TEXT_SIZE]; // pass phrase read from the memory file (never logged)

// One network of a scan: unique by exact SSID, the strongest signal seen.
struct WifiEntry {
	char ssid[WIFI_TEXT_SIZE];
	int32_t signal;
};

// Serializes the Wi-Fi operations of the MQTT and status threads over the three buffers and the
// memory file (recursive: the scan and change_wifi_connect hold it while calling the operations
// below, which take it too). Held for one operation at a time, never across a sleep.
std::recursive_mutex& wifi_lock();

// seen, when given (WIFI_TEXT_SIZE bytes), receives current_ssid as this refresh left it: the
// other thread may refresh current_ssid again as soon as the lock is let go.
void get_current_wifi(char* seen = nullptr);
int find_ssid(const WifiEntry* table, int count, const char* ssid);
int cmp_signal_desc(const void* a, const void* b);
void scan_wifi_json();

int connect_wifi(const char* ssid, const char* password);
int connect_wifi_with_fallback(const char* ssid, const char* password, const char* fallback_ssid);
// left, when given (WIFI_TEXT_SIZE bytes), receives the network that was active before the
// attempt (current_ssid as the call leaves it), taken under the lock: the profile the change
// protocol deletes after its waits is that one, whatever the other thread refreshed meanwhile.
int change_wifi_connect(const char* ssid, const char* password, char* left = nullptr);
int can_access_internet();
int delete_wifi_by_ssid(const char* ssid);

int check_or_create_wifi_conf();
char* get_command_output(const char* command, char* buffer, std::size_t size);
int write_wifi_conf();
void delete_wifi_conf();
int extract_wifi_file();
int compare_ssid_with_file();
