// The Wi-Fi change protocol as tables: every branch of the start-up check and every outcome
// of a change request, with fake nmcli, iwgetid, ping and sudo and the sleep seam making the
// settle waits instant. Each row states the reports sent, the connect and delete commands
// run, the memory file afterwards, the reboots and the waits.
#include "core/settings.h"
#include "identity/device_id.h"
#include "network/wifi.h"
#include "network/wifi_change.h"
#include "test_support.h"
#include "transcript.h"
#include "wifi_world.h"

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::FakeTools;
using testsupport::ScopedEnv;
using testsupport::SleepRecorder;
using testsupport::TempHome;

namespace {

using Strings = std::vector<std::string>;

const char OK[] = "Device 'wlan0' successfully activated with 'uuid'.\n";
const char NO_NETWORK[] = "Error: No network with SSID 'x' found.\n";
const char BAD_SECRET[] = "Error: Connection activation failed: Secrets were required, but not provided.\n";
const char TIMEOUT[] = "Error: Timeout expired.\n";
const char ACTIVE_PSK[] = "activepw";

// The 3004 reports in the log, as "status:ssid".
Strings logged_reports(const std::string& log)
{
	Strings found;
	for (std::size_t at = log.find("] {"); at != std::string::npos; at = log.find("] {", at + 1)) {
		cJSON* doc = cJSON_ParseWithOpts(log.c_str() + at + 2, nullptr, false);
		const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "head"), "message_type");
		if (cJSON_IsNumber(type) && type->valueint == 3004) {
			const cJSON* body = cJSON_GetObjectItem(doc, "body");
			found.push_back(std::to_string(cJSON_GetObjectItem(body, "wifi_status")->valueint) + ":" +
					cJSON_GetObjectItem(body, "wifi_ssid")->valuestring);
		}
		cJSON_Delete(doc);
	}
	return found;
}

// What one run of the protocol should leave behind.
struct Outcome {
	Strings reports;                    // "status:ssid"
	std::optional<std::string> file;    // memory file afterwards, nullopt: absent
	Strings connects;                   // "ssid/pass phrase", or "ssid" for a fallback
	Strings deletes;                    // profiles deleted
	int reboots;
	std::vector<int> waits_s;           // whole-second sleeps requested
	// The protocol's progress lines (debug level) a field engineer reads, in order.
	Strings progress;
};

// Every progress line of the protocol, as it stands in the log.
const char* const PROGRESS_LINES[] = {
	"文件已创建", "写入成功", "重启成功", "没有更改WiFi", "wifi更改成功", "WiFi无网切回",
	"说明不止一次更换wifi过", "成功回朔到上次WiFi", "成功回朔到上次WiFi但没网回到默认wifi",
	"wifi更改失败，继续使用原WiFi，可使用查询指令查询", "在WiFi更改失败情况下使用默认连接tavik", "无网切回默认WiFi",
};

// The protocol's progress records, at whatever level they were logged.
testsupport::Transcript logged_progress(const std::string& log)
{
	testsupport::Transcript found;
	for (const auto& record : testsupport::parse_log(log))
		for (const char* p : PROGRESS_LINES)
			if (record.text == p)
				found.push_back(record);
	return found;
}

// The simulated network state of one row: the active network, the internet, the answers of
// the connect commands (to the default network, to any other, and the fallback).
struct World {
	std::string active;
	int ping;
	const char* default_out = OK;
	const char* target_out = OK;
	const char* fallback_out = OK;
	int ping_after_wait = -1;         // ping's status after the first settle wait, -1: unchanged
	Strings active_after_waits = {};  // active network after each settle wait
};

class WifiChangeFixture : protected WifiWorld {
protected:

	void set_world(const World& w)
	{
		world_ = w;
		testsupport::write_file(nm_dir_ + "/" + w.active + ".nmconnection",
					std::string("psk=") + ACTIVE_PSK + "\n", 0600);
		write_rules(w.active, w.ping);
		// Networks change while the protocol waits for them to settle, as on the board.
		sleeps_.set_hook([this](int64_t ns) {
			if (ns < 1000000000LL)
				return;
			std::size_t n = waits_seen_++;
			std::string active = n < world_.active_after_waits.size() ? world_.active_after_waits[n] : active_;
			int ping = n == 0 && world_.ping_after_wait >= 0 ? world_.ping_after_wait : ping_;
			write_rules(active, ping);
		});
	}

	void write_rules(const std::string& active, int ping)
	{
		active_ = active;
		ping_ = ping;
		for (const char* tool : {"iwgetid", "ping", "nmcli"})
			tools_.clear_rules(tool);
		tools_.rule("iwgetid", "*", 0, active + "\n");
		tools_.rule("ping", "*", ping);
		tools_.rule("nmcli", "ACTIVE,SSID", 0, "no:elsewhere\nyes:" + active + "\n");
		nmcli_answer("connect tavik password", world_.default_out);
		nmcli_answer("password", world_.target_out);
		nmcli_answer("connect", world_.fallback_out);
	}

	void expect(const Outcome& want)
	{
		EXPECT_EQ(logged_reports(home_.log()), want.reports);
		if (want.file) {
			EXPECT_EQ(home_.read("device_wifi.conf"), *want.file);
		} else {
			EXPECT_FALSE(testsupport::file_exists(home_.path("device_wifi.conf")));
		}
		Strings connects, deletes;
		for (const auto& argv : tools_.calls("nmcli")) {
			if (argv.size() >= 5 && argv[1] == "dev" && argv[3] == "connect")
				connects.push_back(argv.size() >= 7 ? argv[4] + "/" + argv[6] : argv[4]);
			if (argv.size() >= 4 && argv[1] == "connection" && argv[2] == "delete")
				deletes.push_back(argv[3]);
		}
		EXPECT_EQ(connects, want.connects);
		EXPECT_EQ(deletes, want.deletes);
		int reboots = 0;
		for (const auto& argv : tools_.calls("sudo"))
			reboots += argv == Strings{"sudo", "reboot"};
		EXPECT_EQ(reboots, want.reboots);
		std::vector<int> waits;
		for (int64_t ns : sleeps_.requests())
			if (ns >= 1000000000LL)
				waits.push_back(static_cast<int>(ns / 1000000000LL));
		EXPECT_EQ(waits, want.waits_s);
		// Each progress line in its place, at debug level.
		testsupport::Transcript progress;
		for (const std::string& text : want.progress)
			progress.push_back({"DEBUG", text});
		EXPECT_TRUE(testsupport::same_transcript(progress, logged_progress(home_.log())));
	}

	SleepRecorder sleeps_;
	World world_;
	std::string active_;
	int ping_ = 0;
	std::size_t waits_seen_ = 0;
};

const std::string FILE_OLD = "SSID=old\nPASSWORD=oldpw\n";
const std::string FILE_HOME = "SSID=home\nPASSWORD=activepw\n";

struct StartCase {
	const char* name;
	const char* file; // memory file before, nullptr: none
	World world;
	Outcome want;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
	*os << c.name;
}

class StartUpCheck : public WifiChangeFixture, public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUpCheck, SettlesThePendingState)
{
	const StartCase& c = GetParam();
	if (c.file)
		home_.write("device_wifi.conf", c.file, 0600);
	set_world(c.world);
	EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
	expect(c.want);
}

// Rows follow the start-up check's branches: no file (compare gives -1), the file names
// another network (1), the file names the active one (0); on or off "tavik"; online or not.
const StartCase START_CASES[] = {
	{"NoFileDefaultOnline", nullptr, {"tavik", 0},
	 {{"0:tavik"}, std::nullopt, {}, {}, 0, {}, Strings{}}},
	{"NoFileOtherOnline", nullptr, {"home", 0},
	 {{}, std::nullopt, {}, {}, 0, {}, Strings{}}},
	{"NoFileDefaultOffline", nullptr, {"tavik", 1},
	 {{}, std::nullopt, {}, {}, 0, {}, Strings{"没有更改WiFi"}}},
	{"NoFileOtherOfflineMovesToDefault", nullptr, {"home", 1},
	 {{}, FILE_HOME, {"tavik/70914385"}, {"home"}, 0, {}, Strings{}}},
	{"ChangedNewNetworkOnline", FILE_OLD.c_str(), {"new", 0},
	 {{"1:new"}, std::nullopt, {}, {}, 0, {}, Strings{"wifi更改成功"}}},
	{"ChangedNewNetworkOfflineBackToDefault", FILE_OLD.c_str(), {"new", 1},
	 {{}, std::nullopt, {"tavik/70914385"}, {}, 0, {10}, Strings{"WiFi无网切回"}}},
	{"ChangedNewNetworkOfflineDefaultNotJoined", FILE_OLD.c_str(), {"new", 1, NO_NETWORK},
	 {{}, FILE_OLD, {"tavik/70914385", "new"}, {}, 0, {10}, Strings{"WiFi无网切回"}}},
	{"OnDefaultPreviousJoinedOnline", FILE_OLD.c_str(), {"tavik", 0},
	 {{}, std::nullopt, {"old/oldpw"}, {"tavik"}, 0, {15}, Strings{"成功回朔到上次WiFi"}}},
	{"OnDefaultPreviousJoinedOffline", FILE_OLD.c_str(), {"tavik", 1},
	 {{}, FILE_OLD, {"old/oldpw", "tavik/70914385"}, {}, 0, {15}, Strings{"成功回朔到上次WiFi但没网回到默认wifi"}}},
	{"OnDefaultPreviousRefused", FILE_OLD.c_str(), {"tavik", 0, OK, BAD_SECRET},
	 {{}, FILE_OLD, {"old/oldpw", "tavik", "tavik/70914385"}, {}, 0, {}, Strings{"说明不止一次更换wifi过"}}},
	{"UnchangedOnline", FILE_HOME.c_str(), {"home", 0},
	 {{"2:home"}, std::nullopt, {}, {}, 0, {}, Strings{"wifi更改失败，继续使用原WiFi，可使用查询指令查询"}}},
	{"UnchangedOfflineDefaultOfflineToo", FILE_HOME.c_str(), {"home", 1},
	 {{"3:home"}, FILE_HOME, {"tavik/70914385"}, {}, 0, {15}, Strings{"在WiFi更改失败情况下使用默认连接tavik", "文件已创建", "写入成功"}}},
	{"UnchangedOfflineDefaultOnlineReboots", FILE_HOME.c_str(), {"home", 1, OK, OK, OK, 0},
	 {{"3:home"}, FILE_HOME, {"tavik/70914385"}, {}, 1, {15}, Strings{"在WiFi更改失败情况下使用默认连接tavik", "文件已创建", "写入成功", "重启成功"}}},
	// An empty memory file (a write cut short) is removed and counts as none: the rows match
	// the "NoFile" rows above. Read as a file it would name the empty SSID: on "tavik" a
	// return to "" with an empty pass phrase and a move to "tavik", at every start.
	{"EmptyFileDefaultOnlineCountsAsNone", "", {"tavik", 0},
	 {{"0:tavik"}, std::nullopt, {}, {}, 0, {}, Strings{}}},
	{"EmptyFileOtherOnlineCountsAsNone", "", {"home", 0},
	 {{}, std::nullopt, {}, {}, 0, {}, Strings{}}},
	{"EmptyFileOtherOfflineMovesToDefault", "", {"home", 1},
	 {{}, FILE_HOME, {"tavik/70914385"}, {"home"}, 0, {}, Strings{}}},
	// Not empty, though without an SSID line: a file that names the empty SSID, as before.
	{"PassPhraseOnlyFileOnDefaultTriesTheEmptySsid", "PASSWORD=x\n", {"tavik", 0, OK, BAD_SECRET},
	 {{}, "PASSWORD=x\n", {"/x", "tavik", "tavik/70914385"}, {}, 0, {}, Strings{"说明不止一次更换wifi过"}}},
};

// The empty memory file is said once, at warn level, with its path.
class StartUpCheckEmptyFile : protected WifiWorld, public ::testing::Test {};

TEST_F(StartUpCheckEmptyFile, IsSaidOnceAtWarnLevel)
{
	home_.write("device_wifi.conf", "", 0600);
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:tavik\n");
	tools_.rule("ping", "*", 0);
	EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
	const std::string line = "[WARN] " + home_.path("device_wifi.conf") +
				 " is empty (a write that was cut short): removed; no Wi-Fi change is pending";
	const std::string log = home_.log();
	EXPECT_NE(log.find(line), std::string::npos) << log;
	EXPECT_EQ(log.find(line), log.rfind(line));
	EXPECT_FALSE(testsupport::file_exists(home_.path("device_wifi.conf")));
	// A second start has nothing to say.
	EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
	EXPECT_EQ(home_.log().find(line), home_.log().rfind(line));
}

// A scan (2003) that comes while the start-up check waits for a network to settle is answered at
// once: the Wi-Fi lock is held around the check's tool runs and the memory file, never across
// its waits. The scan refreshes current_ssid meanwhile (the device is on "old" by then); the
// check still deletes the profile of the network it left, "tavik".
class StartUpCheckOverlap : protected WifiWorld, public ::testing::Test {};

TEST_F(StartUpCheckOverlap, ScanDuringTheSettleWaitIsAnsweredAtOnce)
{
	home_.write("device_wifi.conf", FILE_OLD, 0600);
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:tavik\n");
	tools_.rule("nmcli", "SSID,SIGNAL", 0, "old:80\n");
	nmcli_answer("connect old password", OK);
	tools_.rule("ping", "*", 0);
	testsupport::SleepHold settle(15000000000LL);
	std::thread check([] { wifi_change_sendmqtt_init(); });
	ASSERT_TRUE(settle.wait_held(1, std::chrono::seconds(10))) << home_.log();
	// The device joined "old" and the check waits for it to settle.
	tools_.clear_rules("nmcli");
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:old\n");
	tools_.rule("nmcli", "SSID,SIGNAL", 0, "old:80\n");
	std::atomic<bool> answered{false};
	std::thread scan([&] {
		scan_wifi_json();
		answered = true;
	});
	bool in_time = testsupport::wait_until([&] { return answered.load(); }, std::chrono::seconds(10));
	settle.release();
	scan.join();
	check.join();
	EXPECT_TRUE(in_time) << "the scan waited for the start-up check";
	EXPECT_NE(home_.log().find(R"("current_connected":	"old")"), std::string::npos) << home_.log();
	Strings deletes;
	for (const auto& argv : tools_.calls("nmcli"))
		if (argv.size() >= 4 && argv[1] == "connection" && argv[2] == "delete")
			deletes.push_back(argv[3]);
	EXPECT_EQ(deletes, Strings{"tavik"});
	EXPECT_FALSE(testsupport::file_exists(home_.path("device_wifi.conf")));
}

// A change request that comes before the start-up check has run wrote the memory file afresh
// (it names the network the request leaves): the check has no earlier run's change to settle and
// is skipped, instead of reporting on a change still running or deleting its file.
TEST_F(StartUpCheckOverlap, CheckAfterAChangeRequestOfThisRunIsSkipped)
{
	home_.write("device_wifi.conf", FILE_OLD, 0600);
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
	tools_.rule("iwgetid", "*", 0, "home\n");
	nmcli_answer("connect nowhere", NO_NETWORK);
	nmcli_answer("connect home", OK);
	tools_.rule("ping", "*", 0);
	SleepRecorder sleeps;
	cJSON* body = cJSON_Parse(R"({"wifi_ssid":"nowhere","wifi_password":"pw"})");
	wifi_change_recmqtt(body);
	cJSON_Delete(body);
	const std::string file = home_.read("device_wifi.conf");
	EXPECT_EQ(file.rfind("SSID=home\n", 0), 0u) << file;
	EXPECT_EQ(wifi_change_sendmqtt_init(), 0);
	EXPECT_EQ(logged_reports(home_.log()), Strings{"5:home"});
	EXPECT_EQ(home_.read("device_wifi.conf"), file);
	EXPECT_NE(home_.log().find("[INFO] Wi-Fi start-up check skipped: a change request of this run came first"),
		  std::string::npos) << home_.log();
}

INSTANTIATE_TEST_SUITE_P(Branches, StartUpCheck, ::testing::ValuesIn(START_CASES),
			 [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
	const char* name;
	std::string body;
	World world;
	Outcome want;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
	*os << c.name;
}

class ChangeRequest : public WifiChangeFixture, public ::testing::TestWithParam<RequestCase> {};

TEST_P(ChangeRequest, ReportsAndLeavesTheProtocolState)
{
	const RequestCase& c = GetParam();
	set_world(c.world);
	cJSON* body = cJSON_Parse(c.body.c_str());
	ASSERT_NE(body, nullptr);
	wifi_change_recmqtt(body);
	cJSON_Delete(body);
	expect(c.want);
}

const std::string HUGE_SSID(200 * 1024, 'n'); // longer than one command line may be

// The device is on "home" (pass phrase "activepw") when each request arrives.
const RequestCase REQUEST_CASES[] = {
	{"NoPassPhraseDoesNothing", R"({"wifi_ssid":"new","wifi_status":1})", {"home", 0},
	 {{}, std::nullopt, {}, {}, 0, {}, Strings{}}},
	{"PassPhraseNotATextDoesNothing", R"({"wifi_ssid":"new","wifi_password":5})", {"home", 0},
	 {{}, std::nullopt, {}, {}, 0, {}, Strings{}}},
	{"JoinedOnlineReboots", R"({"WIFI_SSID":"new","Wifi_Password":"pw"})", {"home", 0},
	 {{}, FILE_HOME, {"new/pw"}, {"home"}, 1, {15}, Strings{"文件已创建", "写入成功", "重启成功"}}},
	{"JoinedOfflineBackToDefault", R"({"wifi_ssid":"new","wifi_password":"pw"})",
	 {"home", 1, OK, OK, OK, -1, {"new", "tavik"}},
	 {{"8:tavik"}, std::nullopt, {"new/pw", "tavik/70914385"}, {"new"}, 0, {15, 15}, Strings{"文件已创建", "写入成功", "无网切回默认WiFi"}}},
	{"CommandCannotStartReports4", R"({"wifi_ssid":")" + HUGE_SSID + R"(","wifi_password":"pw"})", {"home", 0},
	 {{"4:home"}, FILE_HOME, {"home"}, {}, 0, {15}, Strings{"文件已创建", "写入成功"}}},
	{"NoSuchNetworkReports5", R"({"wifi_ssid":"new","wifi_password":"pw"})", {"home", 0, OK, NO_NETWORK},
	 {{"5:home"}, FILE_HOME, {"new/pw", "home"}, {}, 0, {15}, Strings{"文件已创建", "写入成功"}}},
	{"WrongPassPhraseReports6", R"({"wifi_ssid":"new","wifi_password":"pw"})", {"home", 0, OK, BAD_SECRET},
	 {{"6:home"}, FILE_HOME, {"new/pw", "home"}, {}, 0, {15}, Strings{"文件已创建", "写入成功"}}},
	{"OtherFailureReports7AndReboots", R"({"wifi_ssid":"new","wifi_password":"pw"})", {"home", 0, OK, TIMEOUT},
	 {{"7:home"}, FILE_HOME, {"new/pw", "home"}, {}, 1, {15}, Strings{"文件已创建", "写入成功", "重启成功"}}},
	{"FailedFallbackReports7AndReboots", R"({"wifi_ssid":"new","wifi_password":"pw"})",
	 {"home", 0, OK, TIMEOUT, TIMEOUT},
	 {{"7:home"}, FILE_HOME, {"new/pw", "home"}, {}, 1, {15}, Strings{"文件已创建", "写入成功", "重启成功"}}},
	{"DefaultNetworkRequestedOnline", R"({"wifi_ssid":"tavik","wifi_password":"70914385"})", {"home", 0},
	 {{}, std::nullopt, {"tavik/70914385"}, {"home", "home"}, 2, {15}, Strings{"文件已创建", "写入成功", "重启成功", "重启成功"}}},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, ChangeRequest, ::testing::ValuesIn(REQUEST_CASES),
			 [](const auto& info) { return std::string(info.param.name); });

// The whole log of a change request, record by record, for the rows of the outcome table: the
// protocol's own lines, the operations' lines in between (memory file, connect and fallback,
// return code, profile and file deletions) and the report.
class ChangeRequestTranscript : public WifiChangeFixture, public ::testing::Test {};

TEST_F(ChangeRequestTranscript, EachOutcomeWholeAndInOrder)
{
	using testsupport::Transcript;
	const std::string conf = home_.path("device_wifi.conf");
	const Transcript saved = {{"DEBUG", "文件已创建"}, {"DEBUG", "已写入到配置文件: " + conf + "\n"}, {"DEBUG", "写入成功"}};
	auto report = [](int status, const char* ssid) {
		return testsupport::LogRecord{"DEBUG", R"({"body":{"wifi_status":)" + std::to_string(status) +
							       R"(,"wifi_ssid":")" + ssid + R"("},"head":{"message_type":3004}})"};
	};
	auto then = [&](Transcript rest) {
		Transcript t = saved;
		t.insert(t.end(), rest.begin(), rest.end());
		return t;
	};
	const Transcript back_home = {{"WARN", "⚠️ 连接失败，尝试回退连接原Wi-Fi：home"}, {"DEBUG", "✅ 回退连接成功：home"}};
	auto failed = [&](testsupport::LogRecord why, int code, Transcript after) {
		Transcript t = {{"DEBUG", "🔌 正在连接 Wi-Fi：new..."}, why};
		t.insert(t.end(), back_home.begin(), back_home.end());
		t.push_back({"NOTICE", "返回代码：" + std::to_string(code)});
		t.insert(t.end(), after.begin(), after.end());
		return then(t);
	};
	const struct {
		const char* row;   // of REQUEST_CASES
		Transcript expected;
	} rows[] = {
		{"NoPassPhraseDoesNothing", {}},
		{"JoinedOnlineReboots",
		 then({{"DEBUG", "🔌 正在连接 Wi-Fi：new..."}, {"DEBUG", "✅ 已成功连接到：new"}, {"NOTICE", "返回代码：0"},
		       {"DEBUG", "Successfully deleted WiFi connection named: home"}, {"DEBUG", "重启成功"}})},
		{"JoinedOfflineBackToDefault",
		 then({{"DEBUG", "🔌 正在连接 Wi-Fi：new..."}, {"DEBUG", "✅ 已成功连接到：new"}, {"NOTICE", "返回代码：0"},
		       {"DEBUG", "Deleted: " + conf + "\n"}, {"DEBUG", "🔌 正在连接 Wi-Fi：tavik..."},
		       {"DEBUG", "✅ 已成功连接到：tavik"}, {"NOTICE", "返回代码：0"},
		       {"DEBUG", "Successfully deleted WiFi connection named: new"}, {"DEBUG", "无网切回默认WiFi"},
		       report(8, "tavik")})},
		{"NoSuchNetworkReports5", failed({"WARN", "❌ 连接失败：Wi-Fi 'new' 不存在。"}, -2, {report(5, "home")})},
		{"WrongPassPhraseReports6", failed({"WARN", "❌ 连接失败：密码错误。"}, -3, {report(6, "home")})},
		{"OtherFailureReports7AndReboots", failed({"ERROR", "❌ 连接失败，未知错误：" + std::string(TIMEOUT)}, -4,
							  {report(7, "home"), {"DEBUG", "重启成功"}})},
		{"DefaultNetworkRequestedOnline",
		 then({{"DEBUG", "🔌 正在连接 Wi-Fi：tavik..."}, {"DEBUG", "✅ 已成功连接到：tavik"}, {"NOTICE", "返回代码：0"},
		       {"DEBUG", "Successfully deleted WiFi connection named: home"}, {"DEBUG", "Deleted: " + conf + "\n"},
		       {"DEBUG", "重启成功"}, {"DEBUG", "Successfully deleted WiFi connection named: home"},
		       {"DEBUG", "重启成功"}})},
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.row);
		const RequestCase* c = nullptr;
		for (const auto& candidate : REQUEST_CASES)
			if (std::string(candidate.name) == row.row)
				c = &candidate;
		ASSERT_NE(c, nullptr);
		unlink(conf.c_str());
		std::memset(current_ssid, 0, sizeof current_ssid);
		tools_.clear_calls("nmcli");
		sleeps_.clear();
		waits_seen_ = 0;
		set_world(c->world);
		testsupport::LogTail tail(home_);
		cJSON* body = cJSON_Parse(c->body.c_str());
		ASSERT_NE(body, nullptr);
		wifi_change_recmqtt(body);
		cJSON_Delete(body);
		EXPECT_TRUE(testsupport::same_transcript(row.expected, tail.take()));
	}
}

} // namespace
