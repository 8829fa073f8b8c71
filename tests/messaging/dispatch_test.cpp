// The envelope, the dispatch table and the drive, pin, rename and reboot handlers, run
// in-process on the simulated board without a broker (publishes go nowhere).
#include "messaging_fixture.h"

#include "app/threads.h"
#include "core/gpio.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"
#include "report_recorder.h"
#include "sim_board.h"
#include "transcript.h"

#include <algorithm>
#include <cstring>
#include <mosquitto.h>

using namespace testsupport;
using namespace messagingtest;

namespace {

class Dispatch : public MessagingTest {
protected:
	void SetUp() override
	{
		MessagingTest::SetUp();
		simboard::reset();
		wiringPiSetup();
		device_init(101);
		simboard::record(true);
		simboard::clear_history();
		g_valt[0] = g_valt[1] = g_valt[2] = 0;
		g_devcontrol_exit_count = 6;
	}
	void TearDown() override
	{
		simboard::record(false);
		g_device_type = 0;
		MessagingTest::TearDown();
	}
	bool pwm_written() const
	{
		for (const auto& c : simboard::history())
			if (c.name == "pwmWrite")
				return true;
		return false;
	}
};

// Return codes and log lines of the envelope check; the rows follow the envelope rules
// (head object with a numeric type, body object, names in any letter case, type truncated).
TEST_F(Dispatch, EnvelopeTable)
{
	struct Row {
		const char* payload;
		int rc;
		int32_t type;            // g_message_type afterwards (-1: not dispatched)
		const char* log_line;    // expected in the new log text (nullptr: nothing logged)
	};
	const Row rows[] = {
		{R"({"head":{"message_type":"3"},"body":{}})", 3, -1, nullptr},
		{R"({"head":{"message_type":3}})", 1, -1, nullptr},
		{R"({"head":{"message_type":3},"body":[]})", 1, -1, nullptr},
		{R"({"head":{"message_type":true},"body":{}})", 3, -1, nullptr},
		{R"({"head":[],"body":{}})", 3, -1, nullptr},
		{R"({"body":{}})", 3, -1, nullptr},
		{R"([{"head":{"message_type":3},"body":{}}])", 3, -1, nullptr},
		{R"({"head":{"message_type":9999},"body":{}})", 0, 9999, "message_type: 9999"},
		{R"({"body":{},"head":{"message_type":2012.7},"extra":1})", 0, 2012, "刷新成功"},
		{R"({"head":{"message_type":2001.5},"body":{}})", 0, 2001, "进入音频播放"},
		{R"({"HEAD":{"MESSAGE_TYPE":2003},"BODY":{}})", 0, 2003, "进入查询WiFi"},
		{R"({"Head":{"Message_Type":1e12},"Body":{}})", 0, INT32_MAX, "message_type: 2147483647"},
		{R"({"head":{"message_type":3.9},"body":{}})", 0, 3, "进入pwm控制"},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.payload);
		g_message_type = -1;
		new_log();
		EXPECT_EQ(receive(row.payload), row.rc);
		EXPECT_EQ(g_message_type, row.type);
		std::string log = new_log();
		if (row.log_line) {
			EXPECT_NE(log.find(row.log_line), std::string::npos) << log;
		} else {
			EXPECT_EQ(log, "");
		}
	}
}

// cJSON's formatted layout of a compact JSON text (the scan reply is logged in it).
std::string formatted(const std::string& compact)
{
	JsonPtr doc(cJSON_Parse(compact.c_str()));
	char* text = cJSON_Print(doc.get());
	std::string out = text ? text : "";
	cJSON_free(text);
	return out;
}

// The log of each message type, record by record: the dispatcher's type line, the handler's
// own records (the gate's, the drive's and the pin's, the scan's reply, the rename's, the
// audio command's, the reload's), then the dispatcher's line for the type. Envelope errors
// leave nothing.
TEST_F(Dispatch, Transcript)
{
	tools.rule("sudo", "*", 0);
	tools.rule("xdotool", "search", 1);
	tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
	tools.rule("nmcli", "SSID,SIGNAL", 0, "home:80\n");
	const std::string time = std::to_string(static_cast<long long>(std::time(nullptr)) + 3600);
	const std::string identity = home.path("Deviceld.txt");
	const std::string backup = home.path("deviceback/Deviceld.txt.202601011200");
	const Transcript gate = {{"NOTICE", "topic相同"}, {"DEBUG", "目前时间戳:<*>"}, {"DEBUG", "token时间戳:" + time},
				 {"DEBUG", "g_verify_index= 0 "}, {"INFO", "token_time: " + time}};
	auto gated_lines = [&](int type, Transcript handler, const char* after) {
		Transcript t = {{"DEBUG", "message_type: " + std::to_string(type)}};
		t.insert(t.end(), gate.begin(), gate.end());
		t.insert(t.end(), handler.begin(), handler.end());
		t.push_back({"DEBUG", after});
		return t;
	};
	struct Row {
		std::string payload;
		Transcript expected;
	};
	const Row rows[] = {
		{R"({"head":{"message_type":"3"},"body":{}})", {}},
		{R"({"head":{"message_type":3}})", {}},
		{R"({"head":{"message_type":9999},"body":{}})", {{"DEBUG", "message_type: 9999"}}},
		{R"({"head":{"message_type":2012},"body":{}})",
		 {{"DEBUG", "message_type: 2012"}, {"DEBUG", "刷新成功"}, {"DEBUG", "刷新成功"}}},
		{gated(2, "tok"), gated_lines(2, {{"DEBUG", "刷新成功"}}, "进入刷新")},
		{gated(3, "tok", R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})"),
		 gated_lines(3, {{"DEBUG", "typeTemp:1"}, {"DEBUG", "modeTemp:1"}, {"DEBUG", "valTemp:200"}}, "进入pwm控制")},
		{gated(4, "tok", R"("pin_setctrl":{"pin":5,"val":2},"pwm_ctrl":{})"),
		 gated_lines(4, {{"DEBUG", "pinTemp:5"}, {"DEBUG", "valTemp:1"}, {"DEBUG", "pin:5,1"}}, "进入引脚控制")},
		{R"({"head":{"message_type":2003},"body":{}})",
		 {{"DEBUG", "message_type: 2003"},
		  {"DEBUG", formatted(R"({"body":{"current_connected":"home","available_wifi":[{"ssid":"home","strength":80}]},"head":{"message_type":3003}})")},
		  {"DEBUG", "进入查询WiFi"}}},
		{R"({"head":{"message_type":2001},"body":{"audioLink":"http://h/a.mp3","key":"k","status":9}})",
		 {{"DEBUG", "message_type: 2001"}, {"DEBUG", "音频链接: http://h/a.mp3"}, {"DEBUG", "音频链接: k"},
		  {"DEBUG", "标志: 9"}, {"WARN", "错误：无法解析声量字段"}, {"DEBUG", "进入音频播放"}}},
		{R"({"head":{"message_type":2002},"body":{"id":"AB010100000777","date":"202601011200"}})",
		 {{"DEBUG", "message_type: 2002"}, {"DEBUG", "设备文件存在，准备备份"},
		  {"DEBUG", "已创建目录: " + home.path("deviceback")}, {"DEBUG", "新文件名: Deviceld.txt.202601011200"},
		  {"DEBUG", "尝试移动文件: " + identity + " -> " + backup}, {"DEBUG", "文件已移动至 " + backup},
		  {"DEBUG", "成功写入设备ID到 " + identity}, {"DEBUG", "设备ID: AB010100000777"}, {"DEBUG", "日期: 202601011200"},
		  {"DEBUG", "进入修改设备号"}}},
		{R"({"head":{"message_type":2011},"body":{}})", {{"DEBUG", "message_type: 2011"}, {"DEBUG", "重启成功"}}},
		{R"({"head":{"message_type":2004},"body":{"wifi_ssid":"new"}})",
		 {{"DEBUG", "message_type: 2004"}, {"DEBUG", "进入修改WiFi"}}},
		{verdict("1", "zzzzzzzzzz"),
		 {{"DEBUG", "message_type: 2006"}, {"DEBUG", "data: 1"}, {"DEBUG", "onlyid: zzzzzzzzzz"},
		  {"DEBUG", "获得验证c错误，禁止使用"}, {"DEBUG", "g_verify_index= 1 "}, {"DEBUG", "进入消息为2006验证"}}},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.payload);
		auth_reset();
		g_verify_count.store(0);
		remove_tree(home.path("deviceback"));
		home.write("Deviceld.txt", std::string(DEVICE_ID) + "\n");
		LogTail tail(home);
		receive(row.payload);
		EXPECT_TRUE(same_transcript(row.expected, tail.take()));
	}
}

// The reboot's records reach the card before "sudo reboot" runs: what the log file holds when
// the fake sudo starts is every record made so far, those of the messages before and the
// reboot's own type line, which the MQTT thread gathers and writes only at the message's end.
TEST_F(Dispatch, RecordsAreWrittenBeforeTheReboot)
{
	tools.rule_snapshot("sudo", "reboot", home.path("log/log.log"));
	auto deliver = [](const std::string& payload) {
		std::vector<char> buf(payload.begin(), payload.end());
		struct mosquitto_message msg{};
		msg.topic = const_cast<char*>("app2dev/AB010100000001");
		msg.payload = buf.data();
		msg.payloadlen = static_cast<int>(buf.size());
		on_message(nullptr, nullptr, &msg);
	};
	deliver(R"({"head":{"message_type":9999},"body":{}})");
	deliver(gated(3, "tok-drive", R"("pwm_ctrl":{"type":1,"mode":1,"val":120},"pin_setctrl":{})"));
	deliver(R"({"head":{"message_type":2011},"body":{}})");
	ASSERT_EQ(tools.calls("sudo").size(), 1u);
	Transcript all = parse_log(home.log());
	ASSERT_GE(all.size(), 2u);
	EXPECT_EQ(all[all.size() - 2], (LogRecord{"DEBUG", "重启成功"}));
	Transcript before(all.begin(), all.end() - 2); // the reboot's debug line and the receive line come after it
	EXPECT_TRUE(same_transcript(before, parse_log(tools.snapshot("sudo"))));
}

// Drive command: low 8 bits of each value, watchdog reset, the model's handler reached.
// Absent fields drop the command; present fields of another JSON type read by the integer rule.
TEST_F(Dispatch, DriveCommandTable)
{
	struct Row {
		const char* fields;      // the body members after the token fields
		bool applied;
		uint8_t type, mode, val;
		bool moves;              // the 0101 car drives for modes 1 to 4 only
	};
	const Row rows[] = {
		{R"("pwm_ctrl":{"type":1,"mode":2,"val":300},"pin_setctrl":{})", true, 1, 2, 44, true},
		{R"("PWM_CTRL":{"TYPE":1,"Mode":-1,"val":255.9},"Pin_SetCtrl":0)", true, 1, 255, 255, false},
		{R"("pwm_ctrl":{"type":"1","mode":true,"val":null},"pin_setctrl":{})", true, 0, 1, 0, true},
		{R"("pwm_ctrl":{"type":1,"val":3},"pin_setctrl":{})", false, 0, 0, 0, false},
		{R"("pwm_ctrl":7,"pin_setctrl":{})", false, 0, 0, 0, false},
		{R"("pwm_ctrl":{"type":1,"mode":2,"val":3})", false, 0, 0, 0, false},
		{R"("pin_setctrl":{})", false, 0, 0, 0, false},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.fields);
		g_valt[0] = g_valt[1] = g_valt[2] = 0;
		g_devcontrol_exit_count = 6;
		simboard::clear_history();
		EXPECT_EQ(receive(gated(3, "tok-drive", row.fields)), 0);
		EXPECT_EQ(g_valt[0], row.type);
		EXPECT_EQ(g_valt[1], row.mode);
		EXPECT_EQ(g_valt[2], row.val);
		EXPECT_EQ(g_devcontrol_exit_count.load(), row.applied ? 0 : 6);
		EXPECT_EQ(pwm_written(), row.moves);
	}
	std::string log = home.log();
	EXPECT_NE(log.find("typeTemp:1"), std::string::npos);
	EXPECT_NE(log.find("valTemp:44"), std::string::npos);
	EXPECT_NE(log.find("drive command without type, mode or val: dropped"), std::string::npos);
}

// Pin command: pin is the low byte, level the low byte made 0 or 1; the tank's firing hook
// only on the tank.
TEST_F(Dispatch, PinCommandTable)
{
	struct Row {
		int32_t model;
		const char* fields;
		bool applied;
		uint8_t pin, value;
	};
	const Row rows[] = {
		{101, R"("pin_setctrl":{"pin":5,"val":2},"pwm_ctrl":{})", true, 5, 1},
		{101, R"("pin_setctrl":{"pin":5,"val":256},"pwm_ctrl":{})", true, 5, 0},
		{101, R"("pin_setctrl":{"pin":261,"val":1},"pwm_ctrl":{})", true, 5, 1},
		{101, R"("pin_setctrl":{"pin":5},"pwm_ctrl":{})", false, 0, 0},
		{101, R"("pin_setctrl":{"pin":5,"val":1})", false, 0, 0},
		{202, R"("pin_setctrl":{"pin":5,"val":1},"pwm_ctrl":{})", true, 5, 1},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.fields);
		g_device_type = row.model;
		g_valt[0] = 9;
		g_valt[1] = g_valt[2] = 0;
		g_devcontrol_exit_count = 6;
		new_log();
		EXPECT_EQ(receive(gated(4, "tok-pin", row.fields)), 0);
		std::string log = new_log();
		EXPECT_EQ(g_devcontrol_exit_count.load(), row.applied ? 0 : 6);
		if (row.applied) {
			EXPECT_EQ(g_valt[0], 0);
			EXPECT_EQ(g_valt[1], row.pin);
			EXPECT_EQ(g_valt[2], row.value);
			EXPECT_NE(log.find("pinTemp:" + std::to_string(row.pin)), std::string::npos);
		} else {
			EXPECT_EQ(g_valt[0], 9);
		}
		// The tank's firing hook reports every pin that is not its trigger.
		EXPECT_EQ(log.find("非27引脚") != std::string::npos, row.applied && row.model == 202) << log;
	}
}

TEST_F(Dispatch, RefusedTokenDropsCommandAfterWarnLine)
{
	EXPECT_EQ(receive(gated(3, "tok", R"("pwm_ctrl":{"type":1,"mode":2,"val":3},"pin_setctrl":{})", -10)), 0);
	EXPECT_EQ(g_valt[2], 0);
	EXPECT_EQ(g_devcontrol_exit_count.load(), 6);
	std::string log = home.log();
	EXPECT_NE(log.find("验证不通过"), std::string::npos);
	EXPECT_NE(log.find("进入pwm控制"), std::string::npos);
}

TEST_F(Dispatch, RebootRunsSudoRebootThroughTheShell)
{
	tools.rule("sudo", "*", 0);
	EXPECT_EQ(receive(R"({"head":{"message_type":2011},"body":{}})"), 0);
	auto calls = tools.calls("sudo");
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0], (std::vector<std::string>{"sudo", "reboot"}));
	EXPECT_NE(home.log().find("重启成功"), std::string::npos);
}

TEST_F(Dispatch, RenameWithoutTextFieldsIsDropped)
{
	for (const char* body : {R"({})", R"({"id":"AB010100000002"})", R"({"id":5,"date":"20240101"})"}) {
		SCOPED_TRACE(body);
		new_log();
		std::string doc = std::string(R"({"head":{"message_type":2002},"body":)") + body + "}";
		EXPECT_EQ(receive(doc), 0);
		std::string log = new_log();
		EXPECT_NE(log.find("device number change without id or date text: ignored"), std::string::npos);
		EXPECT_EQ(log.find("设备ID"), std::string::npos);
	}
	EXPECT_TRUE(tools.calls("sudo").empty());
	EXPECT_EQ(home.read("Deviceld.txt"), "AB010100000001\n");
}

// An envelope of type 9999 padded with blanks to exactly size bytes.
std::string padded_probe(size_t size)
{
	std::string text = R"({"head":{"message_type":9999},"body":{}})";
	text.insert(text.size() - 1, size - text.size(), ' ');
	return text;
}

// The receive callback: empty and non-JSON payloads leave no trace; a JSON text that is not an
// envelope reaches the dispatcher but not the receive line; the text ends at the first NUL byte
// (what follows it is never acted on); a payload over the 64 KiB bound is dropped with one warn
// line that gives its size and none of its content. Payloads are exact-size buffers without a
// terminating zero, so a read past the end shows under the sanitizer.
TEST_F(Dispatch, ReceiveCallbackTable)
{
	using namespace std::string_literals;
	struct Row {
		std::string payload;
		bool receive_line;
		const char* warn;        // the one warn line expected (nullptr: the log holds no warn line)
	};
	const Row rows[] = {
		{"", false, nullptr},
		{"not json", false, nullptr},
		{"{", false, nullptr},
		{R"({"head":{"message_type":"9"},"body":{}})", false, nullptr},
		{"[1,2]", false, nullptr},
		{R"({"head":{"message_type":9999},"body":{}})", true, nullptr},
		{"\0"s + R"({"head":{"message_type":9999},"body":{}})", false, nullptr},
		{R"({"head":{"message_type":2011},)" "\0"s R"("body":{}})", false, nullptr},
		{R"({"head":{"message_type":9999},"body":{}})" "\0"s "garbage", true, nullptr},
		{padded_probe(65536), true, nullptr},
		{padded_probe(65537), false, "[WARN] message of 65537 bytes on app2dev/AB010100000001 dropped: larger than 65536 bytes"},
		{padded_probe(1 << 20), false, "[WARN] message of 1048576 bytes on app2dev/AB010100000001 dropped: larger than 65536 bytes"},
	};
	tools.rule("sudo", "*", 0);
	for (const Row& row : rows) {
		SCOPED_TRACE(row.payload.substr(0, 60));
		std::vector<char> buf(row.payload.begin(), row.payload.end());
		struct mosquitto_message msg{};
		msg.topic = const_cast<char*>("app2dev/AB010100000001");
		msg.payload = buf.empty() ? nullptr : buf.data();
		msg.payloadlen = static_cast<int>(buf.size());
		new_log();
		on_message(nullptr, nullptr, &msg);
		std::string log = new_log();
		EXPECT_EQ(log.find("进入设备接收mqtt") != std::string::npos, row.receive_line);
		if (row.warn) {
			EXPECT_NE(log.find(row.warn), std::string::npos) << log;
			EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
		} else if (!row.receive_line) {
			EXPECT_EQ(log, "");
		}
	}
	EXPECT_TRUE(tools.calls("sudo").empty());
}

// Texts a message brings are logged whole: the message's own size bound (64 KiB) holds them,
// so none is cut at 256 bytes. Each row: a message and the line it must leave, whole. (The
// texts mix ASCII with three-byte characters, so that no cut could fall on a boundary.)
TEST_F(Dispatch, ReceivedTextsAreLoggedWhole)
{
	tools.rule("sudo", "*", 0);
	const std::string wide = std::string(200, 'a') + "设备" + std::string(300, 'b') + "期";
	const struct {
		std::string payload;
		std::string line;
	} rows[] = {
		{R"({"head":{"message_type":2002},"body":{"id":")" + wide + R"(","date":"202601011200"}})", "[DEBUG] 设备ID: " + wide + "\n"},
		{R"({"head":{"message_type":2002},"body":{"id":"AB010100000777","date":")" + wide + R"("}})", "[DEBUG] 日期: " + wide + "\n"},
		{R"({"head":{"message_type":3},"body":{"token":"t","token_time":"99999999999)" + wide + R"(","pwm_ctrl":{}}})",
		 "[INFO] token_time: 99999999999" + wide + "\n"},
		{verdict(wide, "x"), "[DEBUG] data: " + wide + "\n"},
		{verdict("1", wide), "[DEBUG] onlyid: " + wide + "\n"},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.line.substr(0, 30));
		new_log();
		receive(r.payload);
		std::string log = new_log();
		EXPECT_NE(log.find(r.line), std::string::npos) << log.substr(0, 2000);
	}
}

// Every request runs on the receiving thread before the next message is looked at, each
// handler's own lines before the dispatcher's debug line: a burst of slow requests is answered
// whole and in arrival order, and a drive command behind them is applied after them.
TEST_F(Dispatch, SlowRequestsRunInArrivalOrderBeforeWhatFollows)
{
	tools.rule("sudo", "*", 0);
	tools.rule("xdotool", "*", 1);
	// A slow scan: a handler that left its work to another thread would return before the
	// reply and the second nmcli call exist.
	tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n", 40);
	tools.rule("nmcli", "SSID,SIGNAL", 0, "home:80\n", 40);
	ReportRecorder recorder;
	const struct {
		const char* payload;
		std::vector<const char*> lines;   // in the order they must appear
	} requests[] = {
		{R"({"head":{"message_type":2012},"body":{}})", {"message_type: 2012", "刷新成功"}},
		{R"({"head":{"message_type":2011},"body":{}})", {"message_type: 2011", "重启成功"}},
		{R"({"head":{"message_type":2003},"body":{}})", {"message_type: 2003", "进入查询WiFi"}},
		{R"({"head":{"message_type":2002},"body":{"id":"AB010100000777","date":"202601011200"}})",
		 {"message_type: 2002", "设备ID: AB010100000777", "日期: 202601011200", "进入修改设备号"}},
		{R"({"head":{"message_type":2004},"body":{}})", {"message_type: 2004", "进入修改WiFi"}},
		{R"({"head":{"message_type":2002},"body":{}})",
		 {"message_type: 2002", "device number change without id or date", "进入修改设备号"}},
		{R"({"head":{"message_type":2011},"body":{}})", {"message_type: 2011", "重启成功"}},
		{R"({"head":{"message_type":2012},"body":{}})", {"message_type: 2012", "刷新成功"}},
		{R"({"head":{"message_type":2003},"body":{}})", {"message_type: 2003", "进入查询WiFi"}},
		{R"({"head":{"message_type":2012},"body":{}})", {"message_type: 2012", "刷新成功"}},
	};
	const std::vector<std::string> scan_calls[] = {{"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"},
						       {"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}};
	size_t sudo_before = 0;
	size_t scans = 0;
	for (const auto& r : requests) {
		SCOPED_TRACE(r.payload);
		EXPECT_EQ(receive(r.payload), 0);
		// Its commands ran, and its reply went out, before the dispatcher returned.
		if (std::string(r.lines.back()) == "重启成功") {
			EXPECT_EQ(tools.calls("sudo").size(), sudo_before + 1);
		}
		sudo_before = tools.calls("sudo").size();
		if (std::string(r.lines.back()) == "进入查询WiFi")
			scans++;
		std::vector<std::vector<std::string>> nmcli;
		for (size_t i = 0; i < scans; i++)
			nmcli.insert(nmcli.end(), std::begin(scan_calls), std::end(scan_calls));
		EXPECT_EQ(tools.calls("nmcli"), nmcli);
		size_t replies = 0;
		for (const auto& report : recorder.reports())
			replies += report.topic == DEVICE_ID && report.text.find("3003") != std::string::npos;
		EXPECT_EQ(replies, scans);
	}
	simboard::clear_history();
	EXPECT_EQ(receive(gated(3, "tok-drive", R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})")), 0);
	EXPECT_EQ(g_valt[2], 200);
	EXPECT_TRUE(pwm_written());
	EXPECT_EQ(tools.calls("nmcli").size(), 4u); // the drive ran no scan of its own

	std::string log = home.log();
	size_t at = 0;
	auto expect_next = [&](const char* line) {
		size_t found = log.find(line, at);
		ASSERT_NE(found, std::string::npos) << line << " not after offset " << at << "\n" << log;
		at = found + 1;
	};
	for (const auto& r : requests)
		for (const char* line : r.lines)
			expect_next(line);
	// The drive command's own lines, then its dispatcher line.
	for (const char* line : {"message_type: 3", "typeTemp:1", "modeTemp:1", "valTemp:200", "进入pwm控制"})
		expect_next(line);
	EXPECT_EQ(tools.calls("xdotool").size(), 3u);
	EXPECT_EQ(home.read("Deviceld.txt"), "AB010100000777");
}

} // namespace
