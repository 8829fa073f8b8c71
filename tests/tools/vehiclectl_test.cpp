// vehiclectl's own code without a broker: the command line and its checks, the commands it
// builds for the device, and how it reads what the device sends.
#include "cli.h"
#include "link.h"
#include "core/settings.h"
#include "messages.h"
#include "models.h"
#include "printable.h"
#include "test_support.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vctl;
using testsupport::ScopedEnv;

namespace {

// Checks the command line, the JSON commands and the reading of device messages through direct
// calls, with no network or child process. Most tests walk a table whose rows hold an input and
// the expected result, and print the input when a row fails. Command-line cases go through this
// helper, which puts the program name in front as main() receives it and hands back either the
// options or an error text. The test of broker defaults also changes the environment, and has to
// reload the settings before parsing.
std::optional<Options> parse(std::vector<std::string> words, std::string& error)
{
	words.insert(words.begin(), "vehiclectl");
	return parse_command_line(words, error);
}

// Bad input: each row is refused with a message naming the fault (main() adds the usage line
// and exit status 2).
TEST(VehiclectlCommandLine, BadInputIsRefused)
{
	struct Case {
		std::vector<std::string> words;
		const char* error;
	} cases[] = {
		{{}, "no command"},
		{{"fly"}, "unknown command fly"},
		{{"drive", "up", "10"}, "forward, back, left or right"},
		{{"drive", "forward"}, "takes 2 arguments"},
		{{"drive", "forward", "256"}, "bad value 256"},
		{{"drive", "forward", "-1"}, "bad value -1"},
		{{"drive", "forward", "10", "--rate", "0"}, "bad rate"},
		{{"drive", "forward", "10", "--rate", "2000"}, "bad rate"},
		{{"drive", "forward", "10", "--for", "soon"}, "bad duration soon"},
		{{"drive", "forward", "10", "--for", "-1s"}, "bad duration"},
		{{"drive", "forward", "10", "--for"}, "--for needs a value"},
		{{"drive", "forward", "10", "--volume", "1"}, "does not take --volume"},
		{{"pin", "23", "maybe"}, "on or off"},
		{{"pin", "300", "on"}, "bad pin 300"},
		{{"watch", "--rate", "5"}, "does not take --rate"},
		{{"backend", "maybe"}, "approve or deny"},
		{{"wifi", "", "secret"}, "SSID"},
		{{"wifi", std::string(33, 's'), "secret"}, "SSID"},
		{{"wifi", "home", std::string(128, 'p')}, "pass phrase"},
		{{"play", "http://x/a.mp3", "--volume", "11"}, "bad volume"},
		{{"play", "http://x/a.mp3", "--volume", "2.5"}, "bad volume 2.5 (0 to 2"},
		{{"watch", "--force"}, "does not take --force"},
		{{"drive", "forward", "10", "--all"}, "does not take --all"},
		{{"-d", "SM01\xc2\x9b", "watch"}, "bad device identifier SM01\\u{009B}"},
		{{"teleop", "--rate", "1"}, "teleop needs a rate of 2.5 Hz or more"},
		{{"pan", "up"}, "pan takes left or right"},
		{{"pan"}, "pan takes 1 or 2 arguments"},
		{{"rename", "SM010100000002", "2024-01-01"}, "twelve digits"},
		{{"rename", "a/b", "202401011200"}, "bad device identifier"},
		{{"-d", "SM01#", "watch"}, "bad device identifier"},
		{{"-p", "0", "watch"}, "bad port"},
		{{"-p", "70000", "watch"}, "bad port"},
		{{"--bogus", "watch"}, "unknown option --bogus"},
		{{"teleop", "--val", "300"}, "bad value 300"},
	};
	for (const auto& c : cases) {
		std::string error;
		auto o = parse(c.words, error);
		std::string joined;
		for (const auto& w : c.words)
			joined += w + " ";
		EXPECT_FALSE(o) << joined;
		EXPECT_NE(error.find(c.error), std::string::npos) << joined << "-> " << error;
	}
}

// The pass phrase given with -P never appears in an error about another option.
TEST(VehiclectlCommandLine, PasswordNeverInErrors)
{
	std::string error;
	// The port "x" is what fails, after the pass phrase has already been given on the same line.
	EXPECT_FALSE(parse({"-P", "hunter2-secret", "-p", "x", "watch"}, error));
	// Only the first part of the pass phrase is searched for, so a message that quoted it cut
	// short would fail too.
	EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

TEST(VehiclectlCommandLine, BrokerDefaultsComeFromTheSettings)
{
	// These values differ from the ones given as options further down, so each check shows which
	// source was used. The guards restore the old variables when the test ends.
	ScopedEnv host("VEHICLED_BROKER_HOST", "10.1.2.3");
	ScopedEnv port("VEHICLED_BROKER_PORT", "18999");
	ScopedEnv user("VEHICLED_BROKER_USER", "fleet");
	ScopedEnv password("VEHICLED_BROKER_PASSWORD", "pw");
	// The variables were changed after the settings may have been read, so they count only after a
	// reload.
	settings_reload();
	std::string error;
	auto o = parse({"watch"}, error);
	// A fatal check, because the lines below dereference o.
	ASSERT_TRUE(o) << error;
	EXPECT_EQ(o->broker.host, "10.1.2.3");
	EXPECT_EQ(o->broker.port, 18999);
	EXPECT_EQ(o->broker.user, "fleet");
	EXPECT_EQ(o->broker.password, "pw");
	// The options as mosquitto_pub spells them win, in any place on the line.
	o = parse({"drive", "-h", "127.0.0.1", "forward", "200", "-p", "1883", "-u", "me", "-P", "x", "-d",
		   "SM010100000001", "--for", "1.5s", "--rate", "50"}, error);
	ASSERT_TRUE(o) << error;
	EXPECT_EQ(o->broker.host, "127.0.0.1");
	EXPECT_EQ(o->broker.port, 1883);
	EXPECT_EQ(o->broker.user, "me");
	EXPECT_EQ(o->broker.password, "x");
	EXPECT_EQ(o->device, "SM010100000001");
	// Only the positional words stay in args: the command name and the options with their values
	// are taken out, wherever they stood between "forward" and "200".
	EXPECT_EQ(o->args, (std::vector<std::string>{"forward", "200"}));
	// 1.5 seconds times 1000 gives 1500 milliseconds.
	EXPECT_EQ(o->duration, std::chrono::milliseconds(1500));
	EXPECT_DOUBLE_EQ(o->rate_hz, 50);
	// Without a setting the shipped defaults apply: the controller's broker port.
	ScopedEnv no_port("VEHICLED_BROKER_PORT", "");
	// The next parse has no -p, so the port it reports cannot be left over from the options of the
	// previous one.
	settings_reload();
	o = parse({"watch"}, error);
	ASSERT_TRUE(o);
	EXPECT_EQ(o->broker.port, 1883);
}

// A number without a unit means seconds, so "0.25" is 250 ms, and "2m" is 2 times 60000, or 120000
// ms. "0.0001" would be a tenth of a millisecond and is refused like zero. "2000m" is refused
// although "2m" passes, so there is an upper limit between them. Signs, spaces, unknown units,
// "nan" and "inf" are refused too, some of which a plain strtod would accept.
TEST(VehiclectlCommandLine, Durations)
{
	struct Case {
		const char* text;
		long long ms;   // -1: refused
	} cases[] = {
		{"1", 1000}, {"1s", 1000}, {"1.5s", 1500}, {"200ms", 200}, {"2m", 120000}, {"0.25", 250},
		{"0", -1}, {"0.0001", -1}, {"-1", -1}, {"+1", -1}, {"1h", -1}, {"s", -1}, {"", -1}, {"2000m", -1},
		{" 1", -1}, {"1 s", -1}, {"nan", -1}, {"inf", -1},
	};
	for (const auto& c : cases) {
		// The result is an optional, and an empty one compares unequal to any duration, so a
		// wrongly refused text fails its row without being dereferenced.
		auto d = parse_duration(c.text);
		if (c.ms < 0)
			EXPECT_FALSE(d) << c.text;
		else
			EXPECT_EQ(d, std::chrono::milliseconds(c.ms)) << c.text;
	}
}

// The commands as the device reads them: envelope with "head"."message_type" and "body";
// drive = type 3 with pwm_ctrl {type, mode, val} (mode 1 forward, 2 back, 3 left, 4 right)
// and pin_setctrl present; pin = type 4 with pin_setctrl {pin, val} and pwm_ctrl present.
TEST(VehiclectlMessages, CommandsAsTheDeviceReadsThem)
{
	// The expected text is the whole payload, so the order of keys and the type of each value
	// count: token_time is a string, while val is a number. The Wi-Fi row uses the raw string
	// delimiter J because its pass phrase ends in a parenthesis followed by a quote, which would
	// close a plain raw string early.
	struct Case {
		std::string built;
		const char* expected;
	} cases[] = {
		{drive_command("tok", 1700000000, Direction::forward, 200),
		 R"({"body":{"token":"tok","token_time":"1700000000","pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}},"head":{"message_type":3}})"},
		{drive_command("tok", 5, Direction::back, 0),
		 R"({"body":{"token":"tok","token_time":"5","pwm_ctrl":{"type":1,"mode":2,"val":0},"pin_setctrl":{}},"head":{"message_type":3}})"},
		{drive_command("tok", 5, Direction::left, 45),
		 R"({"body":{"token":"tok","token_time":"5","pwm_ctrl":{"type":1,"mode":3,"val":45},"pin_setctrl":{}},"head":{"message_type":3}})"},
		{drive_command("tok", 5, Direction::right, 255),
		 R"({"body":{"token":"tok","token_time":"5","pwm_ctrl":{"type":1,"mode":4,"val":255},"pin_setctrl":{}},"head":{"message_type":3}})"},
		{pin_command("tok", 5, 23, true),
		 R"({"body":{"token":"tok","token_time":"5","pin_setctrl":{"pin":23,"val":1},"pwm_ctrl":{}},"head":{"message_type":4}})"},
		{pin_command("tok", 5, 23, false),
		 R"({"body":{"token":"tok","token_time":"5","pin_setctrl":{"pin":23,"val":0},"pwm_ctrl":{}},"head":{"message_type":4}})"},
		{scan_request(), R"({"body":{},"head":{"message_type":2003}})"},
		{wifi_request("home \"net\"", "p$(x)"), R"J({"body":{"wifi_ssid":"home \"net\"","wifi_password":"p$(x)"},"head":{"message_type":2004}})J"},
		{play_request("http://h/a.mp3", "k1", 1.5), R"({"body":{"audioLink":"http://h/a.mp3","key":"k1","status":0,"volume":1.5},"head":{"message_type":2001}})"},
		{rename_request("SM010100000002", "202401011200"), R"({"body":{"id":"SM010100000002","date":"202401011200"},"head":{"message_type":2002}})"},
		{reboot_request(), R"({"body":{},"head":{"message_type":2011}})"},
		{camera_reload_request(), R"({"body":{},"head":{"message_type":2012}})"},
		{verdict("Ab3dE5fG7h", true), R"({"body":{"status":"1","only_id":"Ab3dE5fG7h"},"head":{"message_type":2006}})"},
		{verdict("Ab3dE5fG7h", false), R"({"body":{"status":"0","only_id":"Ab3dE5fG7h"},"head":{"message_type":2006}})"},
	};
	// The comparison is byte for byte, so a change in spacing or key order fails here even when
	// the JSON means the same.
	for (const auto& c : cases)
		EXPECT_EQ(c.built, c.expected);
}

// What the device sends, read as the watch lines: heartbeat once (its copy on the bare
// identifier is skipped), the 3xxx replies decoded, presence, the tank's turret, and nothing
// for what is not a device's message.
TEST(VehiclectlMessages, DeviceEventsRead)
{
	const std::string id = "SM020200000001";
	// The readings are strings in this message, and its ID carries the prefix "app2dev/". The
	// event must still name the bare identifier, which the loop checks through device. The version
	// ends in an escaped newline, as JSON text and not as a real line break.
	const std::string hb =
		R"({"body":{"ip":"192.0.2.2","ID":"app2dev/SM020200000001","V":"12.00","I":"-0.50","Tem":"45.00°C","version":"1.2.3\n"},"head":{"message_type":1}})";
	// A row with a null kind expects no event. Such rows cover a command going to the device, text
	// that is not JSON, a message_type given as a string, an unknown presence word and a topic
	// that belongs to another device.
	struct Case {
		std::string topic, payload;
		const char* kind;    // nullptr: no event
		const char* line;    // expected part of the line
	} cases[] = {
		{"dev2app/" + id, hb, "heartbeat", "heartbeat V 12.00  I -0.50  Tem 45.00°C  ip 192.0.2.2  version 1.2.3"},
		{id, hb, nullptr, nullptr},
		{"dev2app/" + id + "/state", "online", "presence", "online"},
		{"dev2app/" + id + "/state", "offline", "presence", "offline"},
		{"dev2app/" + id + "/state", "maybe", nullptr, nullptr},
		{"dev_rtinfo/" + id, R"({"type":"tank_angle","angle":72})", "turret", "turret angle 72 degrees"},
		{"dev_rtinfo/" + id, R"({"type":"tank_angle","angle":180.25})", "turret", "turret angle 180.25 degrees"},
		{id, R"({"body":{"type":"audio","audioLink":"http://h/a.mp3","key":"k","status":2,"volume":0.8},"head":{"message_type":3001}})",
		 "audio", "audio 2 (failed or interrupted)  link \"http://h/a.mp3\"  volume 0.8"},
		{id, R"({"body":{"current_connected":"tavik","available_wifi":[{"ssid":"tavik","strength":82},{"ssid":"cafe","strength":58}]},"head":{"message_type":3003}})",
		 "wifi-scan", "wifi scan: connected to \"tavik\"; in range: \"tavik\" 82, \"cafe\" 58"},
		{id, R"({"body":{"wifi_status":6,"wifi_ssid":"home"},"head":{"message_type":3004}})",
		 "wifi-change", "wifi change 6 (wrong pass phrase)  now on \"home\""},
		{id, R"({"body":{"wifi_status":5,"wifi_ssid":"home"},"head":{"message_type":3004}})",
		 "wifi-change", "no network with that SSID"},
		{id, R"({"body":{"data":"secret-token","only_id":"Ab3dE5fG7h"},"head":{"message_type":3006}})",
		 "verify", "verification request only_id Ab3dE5fG7h"},
		{"app2dev/" + id, R"({"body":{},"head":{"message_type":2003}})", nullptr, nullptr},
		{id, "not json", nullptr, nullptr},
		{id, R"({"head":{"message_type":"1"},"body":{}})", nullptr, nullptr},
		{"dev2app/SM999900000001", hb, nullptr, nullptr},
	};
	for (const auto& c : cases) {
		auto e = read_event(id, c.topic, c.payload);
		// The row ends here because its line is null as well, and searching for a null pointer is
		// undefined.
		if (!c.kind) {
			EXPECT_FALSE(e) << c.topic << " " << c.payload;
			continue;
		}
		// A failure here ends the whole test, since the checks below dereference e; the rows after
		// it are then not run.
		ASSERT_TRUE(e) << c.topic << " " << c.payload;
		EXPECT_EQ(e->kind, c.kind);
		// Only a part has to match, so a row can check the words that matter to it and leave out
		// the rest of the line.
		EXPECT_NE(e->line.find(c.line), std::string::npos) << e->line;
		EXPECT_EQ(e->device, id);
		// The token a verification request carries is the user's secret.
		EXPECT_EQ(e->line.find("secret-token"), std::string::npos);
		// The json text is a second way for the token to get out, so it is checked like the line.
		// Only the row of type 3006 carries a token, but the check runs for every event.
		EXPECT_EQ(e->json.find("secret-token"), std::string::npos);
	}
	// The identifier is also needed as a field of its own: it is the value that verdict() takes to
	// build the answer to this request.
	auto v = read_event(id, id, R"({"body":{"data":"t","only_id":"Ab3dE5fG7h"},"head":{"message_type":3006}})");
	ASSERT_TRUE(v);
	EXPECT_EQ(v->only_id, "Ab3dE5fG7h");
}

// An identifier is found in "dev2app/<id>", with or without "/state", in "dev_rtinfo/<id>" and in
// a topic that is the bare identifier. An unknown suffix gives an empty string, and so does
// "app2dev/<id>", which carries commands to the device and says nothing about who is sending.
TEST(VehiclectlMessages, DeviceOfTopic)
{
	struct Case {
		const char* topic;
		const char* id;
	} cases[] = {
		{"dev2app/SM010100000001", "SM010100000001"}, {"dev2app/SM010100000001/state", "SM010100000001"},
		{"dev_rtinfo/SM020200000001", "SM020200000001"}, {"SM010100000001", "SM010100000001"},
		{"dev2app/SM010100000001/other", ""}, {"app2dev/SM010100000001", ""}, {"", ""},
	};
	// The topic is printed with a failure, because several rows expect the same identifier and the
	// result alone would not tell them apart.
	for (const auto& c : cases)
		EXPECT_EQ(device_of_topic(c.topic), c.id) << c.topic;
}

} // namespace

// Hostile device texts never reach the terminal raw: every byte or code point a terminal acts
// on, or that reorders the line, is an escape in the line and in the JSON; printable text and
// other UTF-8 (the heartbeat's "°C") stay as they are.
namespace hostile {

struct Case {
	std::string bytes;
	const char* line;   // escaped_text's result
	const char* json;   // as a JSON string's content
};

const Case CASES[] = {
	{"plain °C 中文", "plain °C 中文", "plain °C 中文"},
	{"a\x1b[2Jb", "a\\x1b[2Jb", "a\\u001b[2Jb"},                // CSI in C0 form
	{"bell\x07", "bell\\x07", "bell\\u0007"},
	{"del\x7f", "del\\x7f", "del\\u007f"},
	{"nl\n cr\r tab\t", "nl\\n cr\\r tab\\t", "nl\\n cr\\r tab\\t"},
	{"\xc2\x9b" "31m", "\\u{009B}31m", "\\u009b31m"},             // U+009B CSI as a code point
	{"\xc2\x9d" "0;x\xc2\x9c", "\\u{009D}0;x\\u{009C}", "\\u009d0;x\\u009c"}, // OSC ... ST
	{"raw\x9b" "1m", "raw\\x9b1m", "raw\\\\x9b1m"},               // a C1 byte alone: invalid UTF-8
	{"abc\xe2\x80\xae" "txt.exe", "abc\\u{202E}txt.exe", "abc\\u202etxt.exe"}, // right-to-left override
	{"\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9", "\\u{200E}\\u{200F}\\u{2066}\\u{2069}",
	 "\\u200e\\u200f\\u2066\\u2069"},
	{"\xc0\xaf", "\\xc0\\xaf", "\\\\xc0\\\\xaf"},                   // overlong "/"
	{"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\\\xed\\\\xa0\\\\x80"},   // a surrogate
	{"cut\xe4\xb8", "cut\\xe4\\xb8", "cut\\\\xe4\\\\xb8"},           // a sequence cut short
	{"back\\slash", "back\\\\slash", "back\\\\slash"},
	{std::string("nul\0x", 5), "nul\\x00x", "nul\\u0000x"},
};

} // namespace hostile

TEST(VehiclectlHostile, TextsAreEscapedInLinesAndJson)
{
	const std::string id = "SM010100000001";
	for (const auto& c : hostile::CASES) {
		EXPECT_EQ(escaped_text(c.bytes), c.line) << c.line;
		// The same bytes as a Wi-Fi scan's SSID from the device: the line and the JSON.
		cJSON* body = cJSON_CreateObject();
		cJSON_AddItemToObject(body, "current_connected", cJSON_CreateString(c.bytes.c_str()));
		cJSON_AddItemToObject(body, "available_wifi", cJSON_CreateArray());
		cJSON* doc = cJSON_CreateObject();
		cJSON_AddItemToObject(doc, "body", body);
		cJSON_AddItemToObject(cJSON_AddObjectToObject(doc, "head"), "message_type", cJSON_CreateNumber(3003));
		char* printed = cJSON_PrintUnformatted(doc);
		std::string payload = printed;
		cJSON_free(printed);
		cJSON_Delete(doc);
		if (c.bytes.find('\0') != std::string::npos)
			continue;  // a C string cannot carry it into the document
		auto e = read_event(id, id, payload);
		ASSERT_TRUE(e) << payload;
		EXPECT_NE(e->line.find(std::string("\"") + c.line + "\""), std::string::npos) << e->line;
		EXPECT_NE(e->json.find(std::string("\"") + c.json + "\""), std::string::npos) << e->json;
		// Nothing a terminal acts on is left in either.
		for (const std::string& out : {e->line, e->json}) {
			for (unsigned char ch : out)
				EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << out;
			// Escaping it again changes only its backslashes: nothing else needs an escape.
			std::string again = escaped_text(out), undone;
			for (size_t i = 0; i < again.size(); i++) {
				undone += again[i];
				if (again[i] == '\\' && i + 1 < again.size() && again[i + 1] == '\\')
					i++;
			}
			EXPECT_EQ(undone, out);
		}
		// And the JSON is JSON: it parses back.
		cJSON* back = cJSON_Parse(e->json.c_str());
		EXPECT_TRUE(back) << e->json;
		cJSON_Delete(back);
	}
}

// Numbers a device could send that no device means: read as invalid, never converted (UBSan
// reports a cast of 1e300 to int). The envelope's type out of the 32-bit range is no message.
TEST(VehiclectlHostile, NumbersOutOfRangeAreInvalid)
{
	const std::string id = "SM020200000001";
	struct Case {
		std::string topic, payload;
		const char* line;   // nullptr: no event
	} cases[] = {
		{id, R"({"head":{"message_type":1e300},"body":{}})", nullptr},
		{id, R"({"head":{"message_type":-1e300},"body":{}})", nullptr},
		{id, R"({"head":{"message_type":1e999},"body":{}})", nullptr},
		{id, R"({"head":{"message_type":2147483648},"body":{}})", nullptr},
		{id, R"({"head":{"message_type":2147483647},"body":{}})", "message type 2147483647"},
		{id, R"({"head":{"message_type":3004.9},"body":{"wifi_status":1e300,"wifi_ssid":"x"}})", "wifi change invalid (unknown status)"},
		{id, R"({"head":{"message_type":3004},"body":{"wifi_status":-3,"wifi_ssid":"x"}})", "wifi change invalid"},
		{id, R"({"head":{"message_type":3004},"body":{"wifi_status":6,"wifi_ssid":"x"}})", "wifi change 6 (wrong pass phrase)"},
		{id, R"({"head":{"message_type":3001},"body":{"status":-1e300,"volume":1e300}})", "audio invalid (unknown status)"},
		{"dev_rtinfo/" + id, R"({"type":"tank_angle","angle":1e300})", "turret angle invalid (out of range)"},
		{"dev_rtinfo/" + id, R"({"type":"tank_angle","angle":-5})", "turret angle invalid (out of range)"},
		{"dev_rtinfo/" + id, R"({"type":"tank_angle","angle":359.99})", "turret angle 359.99 degrees"},
		{id, R"({"head":{"message_type":3003},"body":{"current_connected":"a","available_wifi":[{"ssid":"b","strength":1e300}]}})",
		 "\"b\" 1e+300"},
	};
	for (const auto& c : cases) {
		auto e = read_event(id, c.topic, c.payload);
		if (!c.line) {
			EXPECT_FALSE(e) << c.payload;
			continue;
		}
		ASSERT_TRUE(e) << c.payload;
		EXPECT_NE(e->line.find(c.line), std::string::npos) << e->line;
	}
}

// The model from the identifier: the values each model's tables act on, its pins, and the
// commands that are the tank's or the head's. Ranges come from the step tables: throttle bands
// end at 200 on every car and the tank; steering at 120 on 0101/0102 (steer bands), 175 on
// 0103 and the tank (offset 25), 180 on 0104 (offset 20).
TEST(VehiclectlModels, ValuesAreCheckedAgainstTheModel)
{
	struct Case {
		std::vector<std::string> words;
		const char* device;
		const char* error;   // "" : accepted
	} cases[] = {
		{{"drive", "forward", "200"}, "SM010100000001", ""},
		{{"drive", "forward", "201"}, "SM010100000001", "bad value 201 (0 to 200 on SM010100000001 (car0101)"},
		{{"drive", "left", "120"}, "SM010200000001", ""},
		{{"drive", "left", "121"}, "SM010200000001", "bad steering value 121 (0 to 120 on SM010200000001 (car0102)"},
		{{"drive", "right", "175"}, "SM010300000001", ""},
		{{"drive", "right", "176"}, "SM010300000001", "(0 to 175 on SM010300000001 (car0103)"},
		{{"drive", "left", "180"}, "SM010400000001", ""},
		{{"drive", "left", "181"}, "SM010400000001", "(0 to 180 on SM010400000001 (car0104)"},
		{{"drive", "left", "240"}, "SM020200000001", "(0 to 175 on SM020200000001 (tank0202)"},
		{{"drive", "back", "150"}, "SM020200000001", ""},
		{{"drive", "forward", "10"}, "SM040100000001", "pan-tilt head: use pan left|right or tilt up|down"},
		{{"drive", "forward", "10"}, "SM020100000001", "SM020100000001 (no model (code 0201)) has no model"},
		{{"drive", "forward", "10"}, "SM999900000001", "no model (code 9999)"},
		{{"pin", "23", "on"}, "SM010100000001", ""},
		{{"pin", "11", "on"}, "SM010100000001", "pin 11 is none of SM010100000001 (car0101)'s pins (5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27)"},
		{{"pin", "10", "on"}, "SM020200000001", "(5, 6, 7, 23, 24, 26, 27)"},
		{{"pin", "27", "on"}, "SM020200000001", ""},
		{{"fire"}, "SM020200000001", ""},
		{{"fire"}, "SM010100000001", "is no tank: fire is the tank's"},
		{{"turret"}, "SM040100000001", "is no tank"},
		{{"pan", "left", "40"}, "SM040100000001", ""},
		{{"tilt", "up"}, "SM040100000001", ""},
		{{"pan", "left"}, "SM020200000001", "is no pan-tilt head"},
		{{"teleop", "--val", "201"}, "SM010100000001", "bad value 201 (0 to 200"},
		{{"teleop", "--steer", "121"}, "SM010100000001", "bad steering value 121 (0 to 120"},
		{{"teleop", "--steer", "175"}, "SM020200000001", ""},
		// The head: each arrow is one step; it has no throttle or steering value.
		{{"teleop"}, "SM040100000001", ""},
		{{"teleop", "--val", "100"}, "SM040100000001", "is a pan-tilt head: teleop moves it a step a key and takes no --val"},
	};
	for (const auto& c : cases) {
		std::string error;
		auto o = parse(c.words, error);
		ASSERT_TRUE(o) << c.words[0] << " " << error;
		std::string refusal = check_for_model(*o, c.device);
		if (!*c.error)
			EXPECT_EQ(refusal, "") << c.words[0] << " " << c.device;
		else
			EXPECT_NE(refusal.find(c.error), std::string::npos) << c.device << " -> " << refusal;
	}
	// Pan and tilt steps: from one limit to the other (pan 30..150, tilt 70..110, 3 degrees each).
	std::string error;
	EXPECT_FALSE(parse({"pan", "left", "41"}, error));
	EXPECT_NE(error.find("bad number of steps 41 (1 to 40 for pan 30 to 150 degrees)"), std::string::npos) << error;
	EXPECT_FALSE(parse({"tilt", "up", "15"}, error));
	EXPECT_NE(error.find("(1 to 14 for tilt 70 to 110 degrees)"), std::string::npos) << error;
	EXPECT_FALSE(parse({"tilt", "left"}, error));
	EXPECT_FALSE(parse({"play", "http://h/a.mp3", "--volume", "7"}, error));
	EXPECT_NE(error.find("bad volume 7 (0 to 2"), std::string::npos) << error;
	EXPECT_FALSE(parse({"play", "http://h/a.mp3", "--volume", "nan"}, error));
	EXPECT_TRUE(parse({"play", "http://h/a.mp3", "--volume", "2"}, error)) << error;
}

// The teleop steps are the bands of the tables: the drive value that starts each band.
TEST(VehiclectlModels, StepsFollowTheBands)
{
	Model car = model_of("SM010100000001");
	EXPECT_EQ(car.steer_steps, (std::vector<int>{0, 45, 52, 58, 64, 70, 76, 82, 94, 101, 108, 120}));
	Model c3 = model_of("SM010300000001");
	EXPECT_EQ(c3.steer_steps.front(), 0);
	EXPECT_EQ(c3.steer_steps[1], 25);     // band 50-55 after the offset of 25
	EXPECT_EQ(c3.steer_steps.back(), 175);
	Model c4 = model_of("SM010400000001");
	EXPECT_EQ(c4.steer_steps[1], 30);
	EXPECT_EQ(c4.steer_steps.back(), 180);
	EXPECT_EQ(car.throttle_steps.back(), 200);
	Model head = model_of("SM040100000001");
	EXPECT_EQ(head.family, Family::head);
	EXPECT_EQ(std::string(head.name), "ptz0401");
	EXPECT_EQ(model_of("SM0").name, nullptr);
}

// A rename's new identifier: the identifier's form and a model (0201 and 0301 are registered
// without one), unless --force.
TEST(VehiclectlModels, RenameChecksTheNewIdentifier)
{
	struct Case {
		const char* id;
		bool force;
		const char* error;   // "" : accepted
	} cases[] = {
		{"SM010100000002", false, ""},
		{"SM040100000002", false, ""},
		{"SMXX01", false, "has 6 characters; an identifier has 14 letters and digits"},
		{"SM01010000000", false, "has 13 characters"},
		{"SM0101000000012", false, "has 15 characters"},
		{"SM0101-0000001", false, "has 14 characters"},
		{"SM020100000001", false, "names no model (code 0201"},
		{"SM030100000001", false, "names no model (code 0301"},
		{"SMXX0100000001", false, "names no model (code XX01"},
		{"SMXX01", true, ""},
		{"SM030100000001", true, ""},
		{"a/b", true, "bad device identifier"},
	};
	for (const auto& c : cases) {
		std::string error;
		std::vector<std::string> words = {"rename", c.id, "now"};
		if (c.force)
			words.push_back("--force");
		auto o = parse(words, error);
		if (!*c.error) {
			EXPECT_TRUE(o) << c.id << " " << error;
		} else {
			EXPECT_FALSE(o) << c.id;
			EXPECT_NE(error.find(c.error), std::string::npos) << c.id << " -> " << error;
		}
	}
}

// The password's sources: -P - reads the first line of standard input; the password file must
// be the owner's alone and loses one trailing newline; -P on the line wins over the file.
TEST(VehiclectlSecrets, PasswordFromStandardInputAndFile)
{
	std::string dir = testsupport::make_temp_dir("vehiclectl-secrets");
	std::string error;
	auto o = parse({"-P", "-", "watch"}, error);
	ASSERT_TRUE(o) << error;
	std::FILE* in = fmemopen(const_cast<char*>("s3cret\nrest\n"), 12, "r");
	EXPECT_EQ(load_password(*o, in), "");
	std::fclose(in);
	EXPECT_EQ(o->broker.password, "s3cret");

	std::string file = dir + "/password";
	struct Case {
		const char* content;
		int mode;
		const char* password;  // nullptr: refused
		const char* error;
	} cases[] = {
		{"filepw\n", 0600, "filepw", ""},
		{"filepw\r\n", 0400, "filepw", ""},
		{"two\n\n", 0600, "two\n", ""},
		{"filepw", 0640, nullptr, "is open to others (mode 0640, must be 0600): refused"},
		{"filepw", 0604, nullptr, "(mode 0604"},
	};
	for (const auto& c : cases) {
		testsupport::write_file(file, c.content, c.mode);
		chmod(file.c_str(), static_cast<mode_t>(c.mode));
		ScopedEnv env("VEHICLED_BROKER_PASSWORD_FILE", file);
		auto p = parse({"watch"}, error);
		ASSERT_TRUE(p);
		std::string err = load_password(*p, stdin);
		if (c.password) {
			EXPECT_EQ(err, "") << c.content;
			EXPECT_EQ(p->broker.password, c.password);
		} else {
			EXPECT_NE(err.find(c.error), std::string::npos) << err;
		}
		// The password itself is never in a message.
		EXPECT_EQ(err.find("filepw"), std::string::npos) << err;
	}
	{
		ScopedEnv env("VEHICLED_BROKER_PASSWORD_FILE", dir + "/missing");
		auto p = parse({"watch"}, error);
		EXPECT_NE(load_password(*p, stdin).find("cannot be read"), std::string::npos);
		p = parse({"-P", "given", "watch"}, error);
		EXPECT_EQ(load_password(*p, stdin), "") << "-P on the line is used as it is";
		EXPECT_EQ(p->broker.password, "given");
	}
	EXPECT_FALSE(parse({"-P", "-", "wifi", "home", "-"}, error));
	EXPECT_NE(error.find("both read standard input"), std::string::npos);
	testsupport::remove_tree(dir);
}

// TLS and the user @id: a CA turns TLS on and the port to 8883 unless one is given; @id is the
// -d identifier and needs it.
TEST(VehiclectlSecrets, TlsSettingsAndUserAtId)
{
	ScopedEnv ca("VEHICLED_BROKER_TLS_CA", "/etc/ssl/certs");
	ScopedEnv port("VEHICLED_BROKER_PORT", "");
	ScopedEnv user("VEHICLED_BROKER_USER", "@id");
	settings_reload();
	std::string error;
	auto o = parse({"-d", "SM010100000001", "watch"}, error);
	ASSERT_TRUE(o) << error;
	EXPECT_EQ(o->broker.tls_ca, "/etc/ssl/certs");
	EXPECT_EQ(o->broker.port, 8883);
	EXPECT_EQ(o->broker.user, "SM010100000001");
	o = parse({"-d", "SM010100000001", "-p", "1883", "--cafile", "/tmp/ca.pem", "--cert", "c.pem", "--key", "k.pem",
		   "watch"}, error);
	ASSERT_TRUE(o) << error;
	EXPECT_EQ(o->broker.port, 1883);
	EXPECT_EQ(o->broker.tls_ca, "/tmp/ca.pem");
	EXPECT_EQ(o->broker.tls_cert, "c.pem");
	EXPECT_EQ(o->broker.tls_key, "k.pem");
	EXPECT_FALSE(parse({"watch"}, error));
	EXPECT_NE(error.find("@id is the device identifier: name the device with -d"), std::string::npos) << error;
	ScopedEnv no_ca("VEHICLED_BROKER_TLS_CA", "");
	ScopedEnv no_user("VEHICLED_BROKER_USER", "");
	settings_reload();
	o = parse({"watch"}, error);
	ASSERT_TRUE(o);
	EXPECT_EQ(o->broker.port, 1883);
	EXPECT_EQ(o->broker.tls_ca, "");
}

// The CONNECT vehiclectl sends carries the MQTT 5 maximum packet size (property 0x27, 1 MiB),
// so that a broker never sends it a larger message. A listening socket on loopback plays the
// broker far enough to read the CONNECT.
TEST(VehiclectlLink, ConnectAnnouncesTheMaximumPacketSize)
{
	int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(server, 0);
	struct sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
	ASSERT_EQ(listen(server, 1), 0);
	socklen_t len = sizeof addr;
	ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

	std::vector<unsigned char> packet;
	std::thread broker([&] {
		int c = accept(server, nullptr, nullptr);
		if (c < 0)
			return;
		struct timeval tv{5, 0};
		setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		unsigned char buf[512];
		ssize_t n;
		// Until the whole CONNECT is in: its remaining length is a varint after the first byte.
		auto complete = [&] {
			size_t remaining = 0, k = 1;
			for (int shift = 0; k < packet.size(); k++, shift += 7) {
				remaining |= size_t(packet[k] & 0x7f) << shift;
				if (!(packet[k] & 0x80))
					return packet.size() >= k + 1 + remaining;
			}
			return false;
		};
		while (!complete() && (n = recv(c, buf, sizeof buf, 0)) > 0)
			packet.insert(packet.end(), buf, buf + n);
		close(c);  // no CONNACK: the client gives up
	});
	{
		Link link;
		BrokerOptions o;
		o.host = "127.0.0.1";
		o.port = ntohs(addr.sin_port);
		o.user = "u";
		o.password = "p";
		EXPECT_NE(link.open(o, std::chrono::milliseconds(3000)), "");
	}
	broker.join();
	close(server);
	// Fixed header 0x10 and its length; "MQTT", level 5, flags, keep-alive; then the properties.
	ASSERT_GE(packet.size(), 14u);
	EXPECT_EQ(packet[0], 0x10);
	size_t i = 1;
	while (i < packet.size() && (packet[i] & 0x80))
		i++;
	i++;
	ASSERT_LT(i + 10, packet.size());
	EXPECT_EQ(std::string(packet.begin() + static_cast<long>(i) + 2, packet.begin() + static_cast<long>(i) + 6), "MQTT");
	EXPECT_EQ(packet[i + 6], 5) << "MQTT 5";
	size_t props_len_at = i + 10;
	size_t props_len = packet[props_len_at];  // short enough for one byte
	std::vector<unsigned char> props(packet.begin() + static_cast<long>(props_len_at) + 1,
					 packet.begin() + static_cast<long>(props_len_at + 1 + props_len));
	ASSERT_GE(props.size(), 5u);
	EXPECT_EQ(props[0], 0x27) << "maximum packet size";
	uint32_t max = (uint32_t{props[1]} << 24) | (uint32_t{props[2]} << 16) | (uint32_t{props[3]} << 8) | props[4];
	EXPECT_EQ(max, 1024u * 1024u);
}

namespace {

// The vehiclectl lines of the README's shell examples, each split into its words (the comment
// after "#" and a second command after ";" apart).
std::vector<std::vector<std::string>> readme_commands()
{
	std::vector<std::vector<std::string>> out;
	bool in_shell = false;
	for (const std::string& line : testsupport::read_lines(std::string(VEHICLED_SOURCE_DIR) + "/README.md")) {
		if (line.rfind("```", 0) == 0) {
			in_shell = !in_shell && line == "```sh";
			continue;
		}
		if (!in_shell)
			continue;
		std::string code = line.substr(0, line.find(" #"));
		size_t start = 0;
		while (start < code.size()) {
			size_t end = code.find(';', start);
			std::string part = code.substr(start, end == std::string::npos ? std::string::npos : end - start);
			start = end == std::string::npos ? code.size() : end + 1;
			std::vector<std::string> words;
			size_t at = 0;
			while ((at = part.find_first_not_of(' ', at)) != std::string::npos) {
				size_t stop = part.find(' ', at);
				words.push_back(part.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
				at = stop;
			}
			if (!words.empty() && words[0] == "vehiclectl") {
				words.erase(words.begin());
				out.push_back(words);
			}
		}
	}
	return out;
}

} // namespace

// Every vehiclectl command the README shows is one the tool takes as written, on the model the
// example is for (the tank's and the head's commands on theirs, the rest on the 0101 car).
TEST(VehiclectlReadme, EveryExampleCommandIsAccepted)
{
	auto commands = readme_commands();
	ASSERT_GE(commands.size(), 15u) << "the README's vehiclectl examples were not found";
	for (const auto& words : commands) {
		std::string joined;
		for (const auto& w : words)
			joined += w + " ";
		std::string error;
		auto o = parse(words, error);
		ASSERT_TRUE(o) << joined << "-> " << error;
		const std::string& c = o->command;
		const char* device = c == "fire" || c == "turret" ? "SM020200000001"
				     : c == "pan" || c == "tilt" ? "SM040100000001"
								 : "SM010100000001";
		EXPECT_EQ(check_for_model(*o, o->device.empty() ? device : o->device), "") << joined;
	}
}
