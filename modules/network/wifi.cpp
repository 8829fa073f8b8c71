// Wi-Fi operations over NetworkManager: nmcli, iwgetid, ping and the pass phrase pipeline.
// Every SSID and pass phrase goes into a command line through shell_quote(), so it stays one
// literal word whatever it holds.
#include "network/wifi.h"

#include "core/atomic_file.h"
#include "core/command.h"
#include "core/json_util.h"
#include "core/report.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

char current_ssid[WIFI_TEXT_SIZE];
char wifi_Last_ssid[WIFI_TEXT_SIZE];
char wifi_Last_password[WIFI_TEXT_SIZE];

namespace {

constexpr const char WIFI_CONF_NAME[] = "device_wifi.conf";
constexpr std::size_t ACTIVE_LINE_MAX = 255; // line buffer of the active-network listing
constexpr std::size_t SCAN_LINE_MAX = 99;    // line buffer of the scan listing
constexpr std::size_t CONF_LINE_MAX = 255;   // line buffer of the memory file readers
constexpr std::size_t CONNECT_OUTPUT_MAX = 511; // nmcli's answer is judged on its first 511 bytes
constexpr int INTERNET_ATTEMPTS = 4;
constexpr int32_t MSG_WIFI_LIST = 3003;

// Copies at most WIFI_TEXT_SIZE - 1 bytes of text into a Wi-Fi buffer.
void copy_text(char* dst, std::string_view text)
{
	std::size_t n = text.size() < WIFI_TEXT_SIZE - 1 ? text.size() : WIFI_TEXT_SIZE - 1;
	std::memcpy(dst, text.data(), n);
	dst[n] = '\0';
}

std::string conf_path()
{
	return home_path(WIFI_CONF_NAME);
}

// Splits output into lines, each cut at max bytes (the rest of a longer line is dropped,
// never read as a line of its own).
template <typename Fn>
void for_each_line(const std::string& output, std::size_t max, Fn fn)
{
	std::size_t pos = 0;
	while (pos < output.size()) {
		std::size_t end = output.find('\n', pos);
		bool last = end == std::string::npos;
		if (last)
			end = output.size();
		std::string_view line(output.data() + pos, end - pos);
		if (line.size() > max)
			line = line.substr(0, max);
		if (!fn(line))
			return;
		if (last)
			return;
		pos = end + 1;
	}
}

// The first field of a terse nmcli line (leading colons skipped) and the rest behind its colon.
// False when the line holds no colon after the first field.
bool split_terse(std::string_view line, std::string_view& first, std::string_view& rest)
{
	std::size_t start = line.find_first_not_of(':');
	if (start == std::string_view::npos)
		return false;
	line.remove_prefix(start);
	std::size_t colon = line.find(':');
	if (colon == std::string_view::npos)
		return false;
	first = line.substr(0, colon);
	rest = line.substr(colon + 1);
	return true;
}

// The decimal integer at the start of text, as atoi reads it, held within 32 bits.
int32_t leading_int(std::string_view text)
{
	std::string copy(text);
	long long v = std::strtoll(copy.c_str(), nullptr, 10);
	if (v > INT32_MAX)
		return INT32_MAX;
	if (v < INT32_MIN)
		return INT32_MIN;
	return static_cast<int32_t>(v);
}

const char* text_or_empty(const char* text)
{
	return text ? text : "";
}

// The value behind key at the start of line, or false.
bool key_value(std::string_view line, std::string_view key, std::string_view& value)
{
	if (line.substr(0, key.size()) != key)
		return false;
	value = line.substr(key.size());
	return true;
}

void publish_wifi_list(const WifiEntry* table, int count)
{
	JsonPtr doc(cJSON_CreateObject());
	if (!doc)
		return;
	cJSON* body = cJSON_AddObjectToObject(doc.get(), "body");
	if (!body || !cJSON_AddStringToObject(body, "current_connected", current_ssid))
		return;
	cJSON* list = cJSON_AddArrayToObject(body, "available_wifi");
	cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
	if (!list || !head || !cJSON_AddNumberToObject(head, "message_type", MSG_WIFI_LIST))
		return;
	for (int i = 0; i < count; i++) {
		if (table[i].signal < WIFI_LIST_MIN_SIGNAL)
			continue;
		cJSON* item = cJSON_CreateObject();
		if (!item)
			return;
		cJSON_AddStringToObject(item, "ssid", table[i].ssid);
		cJSON_AddNumberToObject(item, "strength", table[i].signal);
		cJSON_AddItemToArray(list, item);
	}
	// The scan reply alone is printed in the formatted layout; the app reads it so.
	JsonText text(cJSON_Print(doc.get()));
	if (!text)
		return;
	my_zlog_debug("%s", text.get());
	report_text(mqtt_topic_pure_number(), text.get(), std::strlen(text.get()));
}

} // namespace

std::recursive_mutex& wifi_lock()
{
	static std::recursive_mutex s_wifi_lock;
	return s_wifi_lock;
}

void get_current_wifi(char* seen)
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	std::string output;
	if (command_capture("nmcli -t -f ACTIVE,SSID dev wifi", output) == -1) {
		my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
	} else {
		for_each_line(output, ACTIVE_LINE_MAX, [](std::string_view line) {
			std::string_view active, ssid;
			if (!split_terse(line, active, ssid) || active != "yes" || ssid.empty())
				return true;
			copy_text(current_ssid, ssid);
			return false;
		});
	}
	if (seen)
		std::memcpy(seen, current_ssid, WIFI_TEXT_SIZE);
}

int find_ssid(const WifiEntry* table, int count, const char* ssid)
{
	for (int i = 0; i < count; i++)
		if (std::strcmp(table[i].ssid, ssid) == 0)
			return i;
	return -1;
}

int cmp_signal_desc(const void* a, const void* b)
{
	long long d = static_cast<long long>(static_cast<const WifiEntry*>(b)->signal) -
		      static_cast<const WifiEntry*>(a)->signal;
	return d > INT_MAX ? INT_MAX : d < INT_MIN ? INT_MIN : static_cast<int>(d);
}

void scan_wifi_json()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	get_current_wifi();
	std::string output;
	if (command_capture("nmcli -t -f SSID,SIGNAL dev wifi list", output) == -1) {
		my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
		return;
	}
	WifiEntry table[WIFI_SCAN_MAX];
	int count = 0;
	for_each_line(output, SCAN_LINE_MAX, [&](std::string_view line) {
		std::string_view ssid, rest;
		if (!split_terse(line, ssid, rest) || ssid.empty() || rest.empty())
			return true;
		char name[WIFI_TEXT_SIZE];
		copy_text(name, ssid);
		int32_t signal = leading_int(rest);
		int at = find_ssid(table, count, name);
		if (at >= 0) {
			if (signal > table[at].signal)
				table[at].signal = signal;
		} else if (count < WIFI_SCAN_MAX) {
			std::memcpy(table[count].ssid, name, sizeof name);
			table[count].signal = signal;
			count++;
		}
		return true;
	});
	std::qsort(table, static_cast<std::size_t>(count), sizeof table[0], cmp_signal_desc);
	publish_wifi_list(table, count);
}

int connect_wifi(const char* ssid, const char* password)
{
	ssid = text_or_empty(ssid);
	std::string cmd = "nmcli dev wifi connect " + shell_quote(ssid) + " password " +
			  shell_quote(text_or_empty(password)) + " 2>&1";
	my_zlog_debug("🔌 正在连接 Wi-Fi：%s...", ssid);
	std::string output;
	if (command_capture(cmd, output, CONNECT_OUTPUT_MAX) == -1) {
		my_zlog_warn("❌ 无法执行连接命令。");
		return -1;
	}
	if (output.find("successfully activated") != std::string::npos) {
		my_zlog_debug("✅ 已成功连接到：%s", ssid);
		return 0;
	}
	if (output.find("No network with SSID") != std::string::npos) {
		my_zlog_warn("❌ 连接失败：Wi-Fi '%s' 不存在。", ssid);
		return -2;
	}
	if (output.find("Secrets were required") != std::string::npos ||
	    output.find("incorrect password") != std::string::npos) {
		my_zlog_warn("❌ 连接失败：密码错误。");
		return -3;
	}
	my_zlog_error("❌ 连接失败，未知错误：%s", output.c_str());
	return -4;
}

int connect_wifi_with_fallback(const char* ssid, const char* password, const char* fallback_ssid)
{
	int rc = connect_wifi(ssid, password);
	if (rc == 0)
		return 0;
	if (!fallback_ssid || !*fallback_ssid)
		return rc;
	my_zlog_warn("⚠️ 连接失败，尝试回退连接原Wi-Fi：%s", fallback_ssid);
	// No pass phrase: the stored profile of the previous network supplies it.
	std::string cmd = "nmcli dev wifi connect " + shell_quote(fallback_ssid) + " 2>&1";
	std::string output;
	if (command_capture(cmd, output, CONNECT_OUTPUT_MAX) == -1) {
		my_zlog_error("❌ 无法执行回退连接命令。");
		return -5;
	}
	if (output.find("successfully activated") != std::string::npos) {
		my_zlog_debug("✅ 回退连接成功：%s", fallback_ssid);
		return rc;
	}
	my_zlog_warn("❌ 回退连接失败：%s", output.c_str());
	return -5;
}

int change_wifi_connect(const char* ssid, const char* password, char* left)
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	get_current_wifi(left);
	// current_ssid is not refreshed after the attempt: it still names the network left
	// behind, whose profile the change protocol deletes.
	int rc = connect_wifi_with_fallback(ssid, password, current_ssid);
	my_zlog_notice("返回代码：%d", rc);
	return rc;
}

int can_access_internet()
{
	std::string cmd = "ping -c 1 -W 1 " + shell_quote(settings().internet_host) + " > /dev/null 2>&1";
	for (int i = 0; i < INTERNET_ATTEMPTS; i++)
		if (command_system(cmd) == 0)
			return 0;
	return 1;
}

int delete_wifi_by_ssid(const char* ssid)
{
	// The name may be current_ssid itself, which the other thread refreshes under the lock.
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	if (!ssid || !*ssid) {
		std::fputs("SSID is empty.\n", stderr);
		return -1;
	}
	int status = command_system("nmcli connection delete " + shell_quote(ssid));
	if (status != 0)
		my_zlog_warn("Failed to delete WiFi connection named: %s", ssid);
	else
		my_zlog_debug("Successfully deleted WiFi connection named: %s", ssid);
	return status;
}

int check_or_create_wifi_conf()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	const std::string path = conf_path();
	if (access(path.c_str(), F_OK) == 0)
		return 0;
	// The file is not made empty here: write_wifi_conf creates it whole, so that a kill
	// between the two (while iwgetid and grep run) leaves no empty memory file, which the
	// next start would take for a pending change. What is proved here is that it can be
	// created, owner-only as it will be (it comes to hold a pass phrase).
	std::string why;
	if (atomic_file_probe(path, 0600, &why) != 0) {
		std::perror("Failed to create device_wifi.conf");
		return -1;
	}
	return 0;
}

char* get_command_output(const char* command, char* buffer, std::size_t size)
{
	std::string output;
	if (command_capture(command, output, size) == -1)
		return nullptr;
	if (size == 0 || output.empty())
		return buffer;
	std::size_t n = output.find('\n');
	if (n == std::string::npos)
		n = output.size();
	if (n > size - 1)
		n = size - 1;
	std::memcpy(buffer, output.data(), n);
	buffer[n] = '\0';
	return buffer;
}

int write_wifi_conf()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	char ssid[WIFI_TEXT_SIZE] = {};
	char psk[WIFI_TEXT_SIZE] = {};
	if (!get_command_output("iwgetid -r", ssid, sizeof ssid)) {
		std::fputs("获取当前连接的 SSID 失败\n", stderr);
		return -1;
	}
	// The profile lines are "<file>:psk=<value>"; the SSID picks the profile as a fixed
	// string (an SSID such as "a.b" or "net[1]" is no pattern), "--" keeps one that begins
	// with "-" from being read as an option.
	std::string cmd = "grep -r '^psk=' " + shell_quote(settings().nm_connections_dir) +
			  " | grep -F -- " + shell_quote(ssid) + " | head -n1 | cut -d'=' -f2";
	if (!get_command_output(cmd.c_str(), psk, sizeof psk)) {
		std::fputs("获取 WiFi 密码失败（可能无权限或未使用 NetworkManager）\n", stderr);
		return -1;
	}
	// Written whole and owner-only (it holds a pass phrase): on a full card the old memory
	// stays as it was instead of a cut one.
	const std::string path = conf_path();
	std::string content = std::string("SSID=") + ssid + "\nPASSWORD=" + psk + "\n";
	std::string why;
	if (atomic_file_write(path, content, 0600, &why) != 0) {
		my_zlog_error("打开配置文件失败");
		my_zlog_error("%s", why.c_str());
		return -1;
	}
	my_zlog_debug("已写入到配置文件: %s\n", path.c_str());
	return 0;
}

void delete_wifi_conf()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	const std::string& home = settings().home;
	DIR* dir = opendir(home.c_str());
	if (!dir) {
		my_zlog_warn("opendir failed");
		return;
	}
	while (struct dirent* entry = readdir(dir)) {
		if (std::strcmp(entry->d_name, WIFI_CONF_NAME) != 0)
			continue;
		std::string path = home + "/" + entry->d_name;
		if (remove(path.c_str()) == 0)
			my_zlog_debug("Deleted: %s\n", path.c_str());
		else
			my_zlog_warn("Failed to delete");
		break;
	}
	closedir(dir);
}

namespace {

// Calls fn for each line of the memory file, line end included, each cut at CONF_LINE_MAX
// bytes, until fn returns false.
template <typename Fn>
void for_each_conf_line(FILE* file, Fn fn)
{
	char* line = nullptr;
	std::size_t cap = 0;
	ssize_t len;
	while ((len = getline(&line, &cap, file)) > 0) {
		std::string_view text(line, static_cast<std::size_t>(len));
		if (text.size() > CONF_LINE_MAX)
			text = text.substr(0, CONF_LINE_MAX);
		if (!fn(text))
			break;
	}
	std::free(line);
}

} // namespace

int extract_wifi_file()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	FILE* file = std::fopen(conf_path().c_str(), "r");
	if (!file) {
		std::perror("无法打开配置文件");
		return -1;
	}
	for_each_conf_line(file, [](std::string_view line) {
		line = line.substr(0, line.find_first_of("\r\n"));
		std::string_view value;
		if (key_value(line, "SSID=", value))
			copy_text(wifi_Last_ssid, value);
		else if (key_value(line, "PASSWORD=", value))
			copy_text(wifi_Last_password, value);
		return true;
	});
	std::fclose(file);
	my_zlog_debug("SSID: %s", wifi_Last_ssid);
	return 0;
}

int compare_ssid_with_file()
{
	std::lock_guard<std::recursive_mutex> guard(wifi_lock());
	get_current_wifi();
	FILE* file = std::fopen(conf_path().c_str(), "r");
	if (!file) {
		std::perror("Failed to open device_wifi.conf");
		return -1;
	}
	char file_ssid[WIFI_TEXT_SIZE] = {};
	for_each_conf_line(file, [&](std::string_view line) {
		std::string_view value;
		if (!key_value(line, "SSID=", value))
			return true;
		// Only the line feed is cut here: a carriage return stays part of the SSID.
		copy_text(file_ssid, value.substr(0, value.find('\n')));
		return false;
	});
	std::fclose(file);
	my_zlog_debug("File SSID: %s", file_ssid);
	my_zlog_debug("Current SSID: %s", current_ssid);
	if (std::strcmp(file_ssid, current_ssid) != 0) {
		my_zlog_debug("wifi发生改变或其他问题");
		return 1;
	}
	my_zlog_debug("wifi没有发生改变或其他问题");
	return 0;
}
