// vehiclectl's own code without a broker: the command line and its checks, the commands it
// builds for the device, and how it reads what the device sends.
#include "cli.h"
#include "core/settings.h"
#include "messages.h"
#include "test_support.h"

#include <gtest/gtest.h>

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
	// Each row holds the words after the program name and a fragment the error must contain.
	// Several sit just past a limit: value 256 no longer fits a byte, an SSID of 33 characters is
	// one over the 32 that Wi-Fi allows, and port 70000 is above 65535.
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
		// The words are joined only to name the failing row in the output.
		std::string joined;
		for (const auto& w : c.words)
			joined += w + " ";
		EXPECT_FALSE(o) << joined;
		// Looking for a fragment leaves the rest of the wording free to change, while still
		// proving that the row failed for its own reason and not for another.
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
