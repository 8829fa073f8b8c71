// Wi-Fi operations against fake nmcli, iwgetid and ping: the scan reply, the connect
// classification and fallback, the internet test, profile deletion, the memory file and the
// pass phrase lookup, and hostile SSIDs and pass phrases that must reach the tools unchanged.
#include "core/command.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "network/wifi.h"
#include "report_recorder.h"
#include "test_support.h"
#include "tiny_fs.h"
#include "transcript.h"
#include "wifi_world.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::FakeTools;
using testsupport::ScopedEnv;
using testsupport::TempHome;

namespace {

using Argv = std::vector<std::string>;

// Names in dir that begin with prefix.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix)
{
	std::vector<std::string> names;
	if (DIR* d = opendir(dir.c_str())) {
		while (struct dirent* e = readdir(d))
			if (std::string(e->d_name).rfind(prefix, 0) == 0)
				names.push_back(e->d_name);
		closedir(d);
	}
	return names;
}

// Every JSON document that the log holds after "] " whose head names message type `type`.
std::vector<std::string> logged_messages(const std::string& log, int type)
{
	std::vector<std::string> found;
	for (std::size_t at = log.find("] {"); at != std::string::npos; at = log.find("] {", at + 1)) {
		const char* end = nullptr;
		cJSON* doc = cJSON_ParseWithOpts(log.c_str() + at + 2, &end, false);
		if (!doc)
			continue;
		const cJSON* head = cJSON_GetObjectItem(doc, "head");
		const cJSON* t = cJSON_GetObjectItem(head, "message_type");
		if (cJSON_IsNumber(t) && t->valueint == type) {
			char* text = cJSON_PrintUnformatted(doc);
			found.emplace_back(text);
			cJSON_free(text);
		}
		cJSON_Delete(doc);
	}
	return found;
}

class WifiTest : public ::testing::Test, protected WifiWorld {
protected:
	WifiTest() { canary_ = home_.path("canary"); }

	void profile(const std::string& file, const std::string& psk)
	{
		testsupport::write_file(nm_dir_ + "/" + file, "[connection]\nid=x\n\n[wifi-security]\npsk=" + psk + "\n", 0600);
	}

	// The 3003 reply of the last scan, parsed from the log.
	std::optional<std::string> last_scan_reply()
	{
		auto all = logged_messages(home_.log(), 3003);
		if (all.empty())
			return std::nullopt;
		return all.back();
	}

	Argv nmcli_call(std::size_t i)
	{
		auto calls = tools_.calls("nmcli");
		return i < calls.size() ? calls[i] : Argv{};
	}

	std::string canary_;
};

// ---- scan ----------------------------------------------------------------------------------

struct ScanCase {
	const char* name;
	const char* listing; // nmcli -t -f SSID,SIGNAL output
	const char* expected_list; // printed "available_wifi"
};

TEST_F(WifiTest, ScanMergesFiltersAndSortsTheListing)
{
	// One row per rule of the scan: duplicates keep the strongest signal, below 50 is not
	// offered, lines without an SSID or a signal are skipped, strongest first.
	const ScanCase cases[] = {
		{"duplicates keep the strongest", "home:40\nhome:72\nhome:65\n",
		 R"([{"ssid":"home","strength":72}])"},
		{"threshold of 50", "weak:49\nedge:50\n", R"([{"ssid":"edge","strength":50}])"},
		{"hidden and broken lines", ":30\n::\nnocolon\nempty:\n:::77\nok:88\n",
		 R"([{"ssid":"ok","strength":88}])"},
		{"strongest first", "a:55\nb:90\nc:70\n",
		 R"([{"ssid":"b","strength":90},{"ssid":"c","strength":70},{"ssid":"a","strength":55}])"},
		{"no networks", "", "[]"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tools_.clear_rules("nmcli");
		tools_.rule("nmcli", "ACTIVE,SSID", 0, "no:other\nyes:home\n");
		tools_.rule("nmcli", "SSID,SIGNAL", 0, c.listing);
		scan_wifi_json();
		auto reply = last_scan_reply();
		ASSERT_TRUE(reply);
		std::string expected = std::string(R"({"body":{"current_connected":"home","available_wifi":)") +
				       c.expected_list + R"(},"head":{"message_type":3003}})";
		EXPECT_EQ(*reply, expected);
	}
}

TEST_F(WifiTest, ScanKeepsTheFirstHundredNetworksAndIsPrintedFormatted)
{
	// 120 distinct SSIDs: the last 20 are the strongest, but the table is full by then.
	std::string listing;
	for (int i = 0; i < 120; i++)
		listing += "net" + std::to_string(i) + ":" + (i < 100 ? "60" : "99") + "\n";
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "");
	tools_.rule("nmcli", "SSID,SIGNAL", 0, listing);
	scan_wifi_json();
	auto reply = last_scan_reply();
	ASSERT_TRUE(reply);
	cJSON* doc = cJSON_Parse(reply->c_str());
	const cJSON* list = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "body"), "available_wifi");
	EXPECT_EQ(cJSON_GetArraySize(list), 100);
	const cJSON* item = nullptr;
	cJSON_ArrayForEach(item, list) {
		EXPECT_EQ(cJSON_GetObjectItem(item, "strength")->valueint, 60);
	}
	cJSON_Delete(doc);
	// The log holds the formatted layout: line breaks and tabs.
	EXPECT_NE(home_.log().find("{\n\t\"body\":\t{\n\t\t\"current_connected\":\t\"\""), std::string::npos);
}

TEST_F(WifiTest, ActiveNetworkIsKeptWhenNoneIsListed)
{
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "no:a\nyes:\nyes:my:net\nyes:later\n");
	get_current_wifi();
	EXPECT_STREQ(current_ssid, "my:net"); // first "yes" with an SSID, the rest verbatim
	tools_.clear_rules("nmcli");
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "no:a\n");
	tools_.rule("nmcli", "SSID,SIGNAL", 0, "a:60\n");
	scan_wifi_json();
	EXPECT_STREQ(current_ssid, "my:net");
	auto reply = last_scan_reply();
	ASSERT_TRUE(reply);
	EXPECT_NE(reply->find(R"("current_connected":"my:net")"), std::string::npos);
}

// ---- tools ended by the bound ---------------------------------------------------------------

// A tool that hangs after part of its answer is ended by its thread's bound (1 s here), and the
// step takes the path of a command that cannot be started, with the bound's warn line: a scan
// cut short publishes nothing (the app would take it for the whole list), the active network is
// kept, a connect is code -1 (not an unknown error, which would reboot), no memory file is made.
TEST_F(WifiTest, ToolEndedByTheBoundTakesTheCannotBeStartedPath)
{
	const struct {
		const char* name;
		const char* tool;
		const char* pattern;
		const char* printed;       // what it writes before it hangs
		const char* line;          // the step's own failure line
	} cases[] = {
		{"scan", "nmcli", "SSID,SIGNAL", "home:80\ncafe:70\n", "[ERROR] {\"error\": \"无法执行扫描命令\"}"},
		{"active network", "nmcli", "ACTIVE,SSID", "yes:cafe\n", "[ERROR] {\"error\": \"无法执行扫描命令\"}"},
		{"connect", "nmcli", "connect", "", "[WARN] ❌ 无法执行连接命令。"},
		{"memory file", "iwgetid", "-r", "cafe\n", nullptr},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tools_.clear_rules("nmcli");
		tools_.clear_rules("iwgetid");
		tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
		tools_.rule("nmcli", "SSID,SIGNAL", 0, "home:80\n");
		tools_.clear_rules(c.tool);
		tools_.rule_hang(c.tool, c.pattern, c.printed);
		if (std::string(c.name) != "active network")
			tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
		std::snprintf(current_ssid, sizeof current_ssid, "%s", "home");
		std::size_t mark = home_.log().size();
		testsupport::ReportRecorder reports;
		int rc = 0;
		std::thread bounded([&] {
			command_bound_thread(1, my_log_tool_overrun);
			if (std::string(c.name) == "scan")
				scan_wifi_json();
			else if (std::string(c.name) == "active network")
				get_current_wifi();
			else if (std::string(c.name) == "connect")
				rc = connect_wifi("cafe", "pw");
			else
				rc = write_wifi_conf();
		});
		bounded.join();
		std::string log = home_.log().substr(mark);
		EXPECT_NE(log.find(std::string("[WARN] ") + c.tool + " did not end within 1 s: ended"), std::string::npos) << log;
		if (c.line) {
			EXPECT_NE(log.find(c.line), std::string::npos) << log;
		}
		EXPECT_TRUE(reports.reports().empty());
		EXPECT_EQ(log.find("3003"), std::string::npos) << log;
		EXPECT_STREQ(current_ssid, "home");
		if (std::string(c.name) == "connect" || std::string(c.name) == "memory file") {
			EXPECT_EQ(rc, -1);
		}
		EXPECT_FALSE(testsupport::file_exists(home_.path("device_wifi.conf")));
	}
}

// ---- connect -------------------------------------------------------------------------------

TEST_F(WifiTest, ConnectClassifiesTheAnswerInTableOrder)
{
	// nmcli's English answers; the tests run in the order of the code table.
	const struct {
		const char* output;
		int code;
	} cases[] = {
		{"Device 'wlan0' successfully activated with 'uuid'.\n", 0},
		{"Error: No network with SSID 'x' found.\n", -2},
		{"Error: Connection activation failed: Secrets were required, but not provided.\n", -3},
		{"Error: 802.1X supplicant: incorrect password\n", -3},
		{"Error: No network with SSID 'x' found. ... successfully activated\n", 0},
		{"Error: Connection activation failed: (7) Secrets were required, but not provided.\n", -3},
		{"Error: Timeout expired.\n", -4},
		{"", -4},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.output);
		tools_.clear_rules("nmcli");
		tools_.clear_calls("nmcli");
		nmcli_answer("*", c.output);
		EXPECT_EQ(connect_wifi("home", "pass word"), c.code);
		EXPECT_EQ(nmcli_call(0), (Argv{"nmcli", "dev", "wifi", "connect", "home", "password", "pass word"}));
	}
}

TEST_F(WifiTest, FallbackReturnsTheFirstCodeOrMinusFive)
{
	const struct {
		const char* name;
		const char* fallback_ssid;
		const char* fallback_output;
		int code;
		std::size_t calls;
	} cases[] = {
		{"no fallback network", "", "", -2, 1},
		{"fallback joined", "home", "Device 'wlan0' successfully activated\n", -2, 2},
		{"fallback failed", "home", "Error: Timeout expired.\n", -5, 2},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tools_.clear_rules("nmcli");
		tools_.clear_calls("nmcli");
		nmcli_answer("password", "Error: No network with SSID 'new' found.\n");
		nmcli_answer("connect", c.fallback_output);
		EXPECT_EQ(connect_wifi_with_fallback("new", "pw", c.fallback_ssid), c.code);
		auto calls = tools_.calls("nmcli");
		ASSERT_EQ(calls.size(), c.calls);
		if (c.calls == 2) {
			EXPECT_EQ(calls[1], (Argv{"nmcli", "dev", "wifi", "connect", "home"}));
		}
	}
	// change_wifi_connect falls back to the network active before and leaves current_ssid on it.
	tools_.clear_rules("nmcli");
	tools_.clear_calls("nmcli");
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
	nmcli_answer("password", "Error: Connection activation failed: Secrets were required\n");
	tools_.rule("nmcli", "connect", 0, "successfully activated\n");
	EXPECT_EQ(change_wifi_connect("new", "bad"), -3);
	EXPECT_STREQ(current_ssid, "home");
	EXPECT_EQ(tools_.calls("nmcli").back(), (Argv{"nmcli", "dev", "wifi", "connect", "home"}));
}

TEST_F(WifiTest, InternetTestPingsTheSettingUpToFourTimes)
{
	tools_.rule("ping", "*", 1);
	EXPECT_EQ(can_access_internet(), 1);
	auto calls = tools_.calls("ping");
	ASSERT_EQ(calls.size(), 4u);
	EXPECT_EQ(calls[0], (Argv{"ping", "-c", "1", "-W", "1", "internet.test"}));

	tools_.clear_rules("ping");
	tools_.clear_calls("ping");
	EXPECT_EQ(can_access_internet(), 0);
	EXPECT_EQ(tools_.calls("ping").size(), 1u);
}

TEST_F(WifiTest, DeleteProfileReportsTheStatus)
{
	EXPECT_EQ(delete_wifi_by_ssid(""), -1);
	EXPECT_EQ(delete_wifi_by_ssid(nullptr), -1);
	EXPECT_TRUE(tools_.calls("nmcli").empty());

	EXPECT_EQ(delete_wifi_by_ssid("home"), 0);
	EXPECT_EQ(nmcli_call(0), (Argv{"nmcli", "connection", "delete", "home"}));
	nmcli_answer("delete", "Error: unknown connection 'x'.\n");
	EXPECT_NE(delete_wifi_by_ssid("x"), 0);
}

// An SSID from a message is as long as the message lets it be: the connect and delete lines
// carry it whole, not cut at 256 bytes. Each row: nmcli's answer, the call, the line.
TEST_F(WifiTest, SsidsInTheLinesAreWhole)
{
	const std::string ssid = std::string(250, 's') + "网络" + std::string(300, 'n');
	const struct {
		const char* pattern;
		int status;
		const char* output;
		bool connect;           // connect_wifi, else delete_wifi_by_ssid
		std::vector<std::string> lines;
	} rows[] = {
		{"connect", 0, "Device 'wlan0' successfully activated with 'uuid'.\n", true,
		 {"[DEBUG] 🔌 正在连接 Wi-Fi：" + ssid + "...\n", "[DEBUG] ✅ 已成功连接到：" + ssid + "\n"}},
		{"connect", 10, "Error: No network with SSID 'x' found.\n", true,
		 {"[WARN] ❌ 连接失败：Wi-Fi '" + ssid + "' 不存在。\n"}},
		{"delete", 0, "", false, {"[DEBUG] Successfully deleted WiFi connection named: " + ssid + "\n"}},
		{"delete", 10, "Error: unknown connection.\n", false, {"[WARN] Failed to delete WiFi connection named: " + ssid + "\n"}},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.lines.back().substr(0, 40));
		tools_.clear_rules("nmcli");
		tools_.rule("nmcli", r.pattern, r.status, r.output);
		size_t mark = home_.log().size();
		if (r.connect)
			connect_wifi(ssid.c_str(), "pw");
		else
			delete_wifi_by_ssid(ssid.c_str());
		std::string log = home_.log().substr(mark);
		for (const std::string& line : r.lines)
			EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 1500);
	}
}

// ---- memory file ---------------------------------------------------------------------------

TEST_F(WifiTest, MemoryFileIsOwnerOnlyAndHoldsTheActiveNetwork)
{
	tools_.rule("iwgetid", "*", 0, "home\n");
	profile("home.nmconnection", "s3cret=x");
	home_.write("device_wifi.conf", "old\n", 0644);
	ASSERT_EQ(write_wifi_conf(), 0);
	// The pass phrase is cut at its own "=" (text between the first two equals signs).
	EXPECT_EQ(home_.read("device_wifi.conf"), "SSID=home\nPASSWORD=s3cret\n");
	struct stat st;
	ASSERT_EQ(stat(home_.path("device_wifi.conf").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(home_.log().find("s3cret"), std::string::npos); // never logged

	// A missing file is not made empty: the write that follows creates it whole, so that a
	// kill between the two leaves none rather than an empty one (read at the next start as a
	// pending change). Nothing else is left in the directory either.
	unlink(home_.path("device_wifi.conf").c_str());
	ASSERT_EQ(check_or_create_wifi_conf(), 0);
	EXPECT_FALSE(testsupport::file_exists(home_.path("device_wifi.conf")));
	EXPECT_EQ(names_starting(home_.dir(), ".device_wifi.conf"), std::vector<std::string>{});
	// A data directory the file cannot be made in: the failure, as the perror call says it.
	{
		ScopedEnv gone("VEHICLED_HOME", home_.path("missing"));
		settings_reload();
		testing::internal::CaptureStderr();
		EXPECT_EQ(check_or_create_wifi_conf(), -1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(),
			  "Failed to create device_wifi.conf: No such file or directory\n");
	}
	settings_reload();
	home_.write("device_wifi.conf", "keep\n");
	ASSERT_EQ(check_or_create_wifi_conf(), 0);
	EXPECT_EQ(home_.read("device_wifi.conf"), "keep\n");

	delete_wifi_conf();
	EXPECT_FALSE(testsupport::file_exists(home_.path("device_wifi.conf")));
	delete_wifi_conf(); // absent: nothing to report
}

// On a full card the memory file keeps what it held: a cut one would name no network, or
// a wrong one, at the next start.
TEST_F(WifiTest, MemoryFileSurvivesAFullCard)
{
	testsupport::TinyFs fs(64);
	if (!fs.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	ScopedEnv home("VEHICLED_HOME", fs.dir()); // the log stays open in the fixture's home
	settings_reload();
	tools_.rule("iwgetid", "*", 0, "new-net\n");
	profile("new-net.nmconnection", "new-pass");
	const std::string conf = fs.path("device_wifi.conf");
	testsupport::write_file(conf, "SSID=old-net\nPASSWORD=old-pass\n", 0600);
	fs.fill();
	EXPECT_EQ(write_wifi_conf(), -1);
	EXPECT_EQ(testsupport::read_file(conf), "SSID=old-net\nPASSWORD=old-pass\n");
	std::string log = home_.log();
	EXPECT_NE(log.find("[ERROR] 打开配置文件失败"), std::string::npos);
	EXPECT_NE(log.find("[ERROR] cannot write " + conf + ": No space left on device"), std::string::npos) << log;
	fs.unfill();
	EXPECT_EQ(write_wifi_conf(), 0);
	EXPECT_EQ(testsupport::read_file(conf), "SSID=new-net\nPASSWORD=new-pass\n");
	EXPECT_EQ(home_.log().find("new-pass"), std::string::npos); // never logged
	settings_reload();
}

TEST_F(WifiTest, PassPhraseLookupMatchesTheSsidAsAFixedString)
{
	// Profiles whose names a pattern would match: "axb" for "a.b", "net1" for "net[1]".
	profile("axb.nmconnection", "wrong-dot");
	profile("net1.nmconnection", "wrong-bracket");
	profile("net[1].nmconnection", "right-bracket");
	profile("-dash-ssid.nmconnection", "dash");
	const struct {
		const char* ssid;
		const char* password;
	} cases[] = {
		{"a.b", ""}, // no profile of its own: nothing, not another network's pass phrase
		{"net[1]", "right-bracket"},
		{"-dash-ssid", "dash"}, // not read as grep's options
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.ssid);
		tools_.clear_rules("iwgetid");
		tools_.rule("iwgetid", "*", 0, std::string(c.ssid) + "\n");
		ASSERT_EQ(write_wifi_conf(), 0);
		EXPECT_EQ(home_.read("device_wifi.conf"), std::string("SSID=") + c.ssid + "\nPASSWORD=" + c.password + "\n");
	}
}

TEST_F(WifiTest, NoActiveNetworkRecordsAnEmptySsidAndAnyPassPhrase)
{
	profile("only.nmconnection", "first");
	tools_.rule("iwgetid", "*", 255, "");
	ASSERT_EQ(write_wifi_conf(), 0);
	EXPECT_EQ(home_.read("device_wifi.conf"), "SSID=\nPASSWORD=first\n");
}

TEST_F(WifiTest, ReadingAndComparingTheMemoryFile)
{
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
	EXPECT_EQ(compare_ssid_with_file(), -1);
	EXPECT_EQ(extract_wifi_file(), -1);

	// Carriage-return line ends: extract cuts them, compare keeps them in the SSID.
	home_.write("device_wifi.conf", "SSID=home\r\nPASSWORD=pw\r\n");
	ASSERT_EQ(extract_wifi_file(), 0);
	EXPECT_STREQ(wifi_Last_ssid, "home");
	EXPECT_STREQ(wifi_Last_password, "pw");
	EXPECT_EQ(compare_ssid_with_file(), 1);

	home_.write("device_wifi.conf", "junk\nSSID=home\nSSID=later\n");
	EXPECT_EQ(compare_ssid_with_file(), 0); // the first SSID line counts

	// Only a pass phrase: the SSID buffer keeps its value, the file SSID reads empty.
	home_.write("device_wifi.conf", "PASSWORD=other\n");
	ASSERT_EQ(extract_wifi_file(), 0);
	EXPECT_STREQ(wifi_Last_ssid, "home");
	EXPECT_STREQ(wifi_Last_password, "other");
	EXPECT_EQ(compare_ssid_with_file(), 1);

	// Values are cut at 127 bytes.
	home_.write("device_wifi.conf", "SSID=" + std::string(300, 's') + "\n");
	ASSERT_EQ(extract_wifi_file(), 0);
	EXPECT_EQ(std::string(wifi_Last_ssid), std::string(127, 's'));
}

TEST_F(WifiTest, FirstLineOfACommandKeepsTheBufferWhenNothingIsPrinted)
{
	char buf[8] = "keep";
	EXPECT_EQ(get_command_output("true", buf, sizeof buf), buf);
	EXPECT_STREQ(buf, "keep");
	EXPECT_EQ(get_command_output("printf 'abcdefghij\\nsecond'", buf, sizeof buf), buf);
	EXPECT_STREQ(buf, "abcdefg");
}

// ---- transcript ----------------------------------------------------------------------------

// cJSON's formatted layout of a compact JSON text: the scan reply is logged in it.
std::string formatted(const char* compact)
{
	cJSON* doc = cJSON_Parse(compact);
	char* text = cJSON_Print(doc);
	std::string out = text ? text : "";
	cJSON_free(text);
	cJSON_Delete(doc);
	return out;
}

// Every operation's log records and standard error, path by path: the scan reply (with the
// bounds of its line buffers: scan lines of 99 bytes are read whole, longer ones only up to
// their 99th byte, active-network lines up to their 255th, the rest of a longer line never
// read as a line of its own), the connect answers (judged on their first 511 bytes), the
// fallback, the change's return code, profile deletion, the memory file and the comparison.
TEST_F(WifiTest, Transcript)
{
	using testsupport::LogRecord;
	using testsupport::Transcript;
	const std::string conf = home_.path("device_wifi.conf");
	const std::string colons99 = std::string(92, ':') + "wide:70";            // 99 bytes
	const std::string colons100 = std::string(93, ':') + "edge:70";           // 100: signal cut to 7
	const std::string line250 = "far:80" + std::string(93, ' ') + std::string(145, ':') + "ghost:90"; // 250
	const std::string answer511 = std::string(489, '.') + "successfully activated";       // 511 bytes
	const std::string answer512 = std::string(490, '.') + "successfully activated";       // 512 bytes
	auto scan_reply = [](const std::string& current, const std::string& list) {
		return formatted((R"({"body":{"current_connected":")" + current + R"(","available_wifi":[)" + list +
				  R"(]},"head":{"message_type":3003}})").c_str());
	};
	auto scan = [&](const std::string& active, const std::string& listing) {
		return [this, active, listing] {
			tools_.rule("nmcli", "ACTIVE,SSID", 0, active);
			tools_.rule("nmcli", "SSID,SIGNAL", 0, listing);
			scan_wifi_json();
			return 0;
		};
	};
	auto connect = [&](const std::string& answer) {
		return [this, answer] {
			nmcli_answer("connect", answer);
			return connect_wifi("home", "pw");
		};
	};
	auto change = [&](const std::string& answer, const std::string& fallback_answer) {
		return [this, answer, fallback_answer] {
			tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:old\n");
			nmcli_answer("password", answer);
			nmcli_answer("connect", fallback_answer);
			return change_wifi_connect("new", "pw");
		};
	};
	struct Row {
		const char* name;
		std::function<int()> run;
		int rc;
		Transcript expected;
		std::string err;   // standard error
	};
	const Row rows[] = {
		{"scan", scan("no:other\nyes:home\n", "home:70\nweak:49\n:40\nhome:60\nnext:50\n"), 0,
		 {{"DEBUG", scan_reply("home", R"({"ssid":"home","strength":70},{"ssid":"next","strength":50})")}}, ""},
		{"scan lines of 99, 100 and 250 bytes", scan("", colons99 + "\n" + colons100 + "\n" + line250 + "\n"), 0,
		 {{"DEBUG", scan_reply("", R"({"ssid":"far","strength":80},{"ssid":"wide","strength":70})")}}, ""},
		{"active line of 254 bytes", scan(std::string(245, ':') + "yes:home1\n", "a:60\n"), 0,
		 {{"DEBUG", scan_reply("home1", R"({"ssid":"a","strength":60})")}}, ""},
		{"active line of 255 bytes", scan(std::string(246, ':') + "yes:home2\n", "a:60\n"), 0,
		 {{"DEBUG", scan_reply("home2", R"({"ssid":"a","strength":60})")}}, ""},
		{"active line of 256 bytes, cut at 255", scan(std::string(247, ':') + "yes:home3\n", "a:60\n"), 0,
		 {{"DEBUG", scan_reply("home", R"({"ssid":"a","strength":60})")}}, ""},
		{"active line of 400 bytes", scan(std::string(391, ':') + "yes:home4\n", "a:60\n"), 0,
		 {{"DEBUG", scan_reply("", R"({"ssid":"a","strength":60})")}}, ""},
		{"connected", connect("Device 'wlan0' successfully activated with 'u'.\n"), 0,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"DEBUG", "✅ 已成功连接到：home"}}, ""},
		{"no such network", connect("Error: No network with SSID 'home' found.\n"), -2,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"WARN", "❌ 连接失败：Wi-Fi 'home' 不存在。"}}, ""},
		{"wrong pass phrase", connect("Error: 802.1X supplicant: incorrect password\n"), -3,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"WARN", "❌ 连接失败：密码错误。"}}, ""},
		{"other answer", connect("Error: Timeout expired.\n"), -4,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"ERROR", "❌ 连接失败，未知错误：Error: Timeout expired.\n"}}, ""},
		{"answer of 511 bytes", connect(answer511), 0,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"DEBUG", "✅ 已成功连接到：home"}}, ""},
		{"answer of 512 bytes, judged on 511", connect(answer512), -4,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"ERROR", "❌ 连接失败，未知错误：" + answer512.substr(0, 511)}}, ""},
		{"answer of 2000 bytes", connect(std::string(2000, 'y')), -4,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：home..."}, {"ERROR", "❌ 连接失败，未知错误：" + std::string(511, 'y')}}, ""},
		{"change, back on the old network",
		 change("Error: No network with SSID 'new' found.\n", "Device 'wlan0' successfully activated.\n"), -2,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：new..."}, {"WARN", "❌ 连接失败：Wi-Fi 'new' 不存在。"},
		  {"WARN", "⚠️ 连接失败，尝试回退连接原Wi-Fi：old"}, {"DEBUG", "✅ 回退连接成功：old"}, {"NOTICE", "返回代码：-2"}},
		 ""},
		{"change, fallback failed too", change("Error: 802.1X supplicant: incorrect password\n", "Error: Timeout expired.\n"),
		 -5,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：new..."}, {"WARN", "❌ 连接失败：密码错误。"},
		  {"WARN", "⚠️ 连接失败，尝试回退连接原Wi-Fi：old"}, {"WARN", "❌ 回退连接失败：Error: Timeout expired.\n"},
		  {"NOTICE", "返回代码：-5"}},
		 ""},
		{"change, connected", change("Device 'wlan0' successfully activated.\n", ""), 0,
		 {{"DEBUG", "🔌 正在连接 Wi-Fi：new..."}, {"DEBUG", "✅ 已成功连接到：new"}, {"NOTICE", "返回代码：0"}}, ""},
		{"profile deleted", [] { return delete_wifi_by_ssid("old"); }, 0,
		 {{"DEBUG", "Successfully deleted WiFi connection named: old"}}, ""},
		{"profile not deleted",
		 [this] {
			 tools_.rule("nmcli", "delete", 10, "");
			 return delete_wifi_by_ssid("old") != 0 ? 1 : 0;
		 },
		 1, {{"WARN", "Failed to delete WiFi connection named: old"}}, ""},
		{"profile without a name", [] { return delete_wifi_by_ssid(""); }, -1, {}, "SSID is empty.\n"},
		{"memory file written",
		 [this] {
			 tools_.rule("iwgetid", "*", 0, "home\n");
			 profile("home.nmconnection", "s3cret");
			 return write_wifi_conf();
		 },
		 0, {{"DEBUG", "已写入到配置文件: " + conf + "\n"}}, ""},
		{"memory file read",
		 [this] {
			 home_.write("device_wifi.conf", "SSID=home\nPASSWORD=s3cret\n");
			 return extract_wifi_file();
		 },
		 0, {{"DEBUG", "SSID: home"}}, ""},
		{"memory file missing when read", [] { return extract_wifi_file(); }, -1, {},
		 "无法打开配置文件: No such file or directory\n"},
		{"memory file differs",
		 [this] {
			 home_.write("device_wifi.conf", "SSID=old\nPASSWORD=x\n");
			 tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
			 return compare_ssid_with_file();
		 },
		 1, {{"DEBUG", "File SSID: old"}, {"DEBUG", "Current SSID: home"}, {"DEBUG", "wifi发生改变或其他问题"}}, ""},
		{"memory file agrees",
		 [this] {
			 home_.write("device_wifi.conf", "SSID=home\nPASSWORD=x\n");
			 tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
			 return compare_ssid_with_file();
		 },
		 0, {{"DEBUG", "File SSID: home"}, {"DEBUG", "Current SSID: home"}, {"DEBUG", "wifi没有发生改变或其他问题"}},
		 ""},
		{"memory file missing when compared", [] { return compare_ssid_with_file(); }, -1, {},
		 "Failed to open device_wifi.conf: No such file or directory\n"},
		{"memory file deleted",
		 [this] {
			 home_.write("device_wifi.conf", "SSID=home\n");
			 delete_wifi_conf();
			 return testsupport::file_exists(home_.path("device_wifi.conf")) ? 1 : 0;
		 },
		 0, {{"DEBUG", "Deleted: " + conf + "\n"}}, ""},
		{"memory file absent when deleted", [] {
			 delete_wifi_conf();
			 return 0;
		 }, 0, {}, ""},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		tools_.clear_rules("nmcli");
		unlink(conf.c_str());
		std::memset(current_ssid, 0, sizeof current_ssid);
		testsupport::LogTail tail(home_);
		testsupport::StderrCapture err;
		EXPECT_EQ(row.run(), row.rc);
		EXPECT_EQ(err.take(), row.err);
		EXPECT_TRUE(testsupport::same_transcript(row.expected, tail.take()));
	}
}

// ---- hostile values ------------------------------------------------------------------------

std::vector<std::string> hostile_values(const std::string& canary)
{
	return {
		"it's",
		"\"; touch " + canary + "; \"",
		"'; touch " + canary + "; '",
		"$(touch " + canary + ")",
		"`touch " + canary + "`",
		"x; touch " + canary,
		"x | touch " + canary,
		"x && touch " + canary,
		"x\ntouch " + canary,
		"-rf",
		"--help",
		"$HOME ${IFS} * ?",
		std::string(3000, 'A') + "$(touch " + canary + ")",
	};
}

TEST_F(WifiTest, HostileSsidsAndPassPhrasesReachTheToolsUnchanged)
{
	nmcli_answer("password", "Error: No network with SSID found.\n");
	nmcli_answer("connect", "Error: Timeout expired.\n");
	for (const auto& v : hostile_values(canary_)) {
		SCOPED_TRACE(v.substr(0, 60));
		tools_.clear_calls("nmcli");
		EXPECT_EQ(connect_wifi_with_fallback(v.c_str(), (v + "pw").c_str(), ("fb" + v).c_str()), -5);
		auto calls = tools_.calls("nmcli");
		ASSERT_EQ(calls.size(), 2u);
		EXPECT_EQ(calls[0], (Argv{"nmcli", "dev", "wifi", "connect", v, "password", v + "pw"}));
		EXPECT_EQ(calls[1], (Argv{"nmcli", "dev", "wifi", "connect", "fb" + v}));

		tools_.clear_calls("nmcli");
		delete_wifi_by_ssid(v.c_str());
		EXPECT_EQ(nmcli_call(0), (Argv{"nmcli", "connection", "delete", v}));
		EXPECT_FALSE(testsupport::file_exists(canary_));
	}
}

TEST_F(WifiTest, HostileSsidFromTheToolsStaysAGrepPattern)
{
	// The active SSID comes from iwgetid's output into the pass phrase pipeline.
	for (const auto& v : hostile_values(canary_)) {
		std::string first_line = v.substr(0, v.find('\n'));
		SCOPED_TRACE(first_line.substr(0, 60));
		tools_.clear_rules("iwgetid");
		tools_.rule("iwgetid", "*", 0, v + "\n");
		profile("dummy.nmconnection", "unused");
		ASSERT_EQ(write_wifi_conf(), 0);
		std::string saved = first_line.substr(0, 127);
		EXPECT_EQ(home_.read("device_wifi.conf").substr(0, 5 + saved.size() + 1), "SSID=" + saved + "\n");
		EXPECT_FALSE(testsupport::file_exists(canary_));
	}
}

} // namespace
