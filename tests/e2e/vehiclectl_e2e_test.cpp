// vehiclectl against the built controller over the fixture broker: drive reaches the board at
// its rate and the watchdog brings neutral after it; the back-end player opens the gate; each
// request prints the device's answer; teleop drives from keys in a tmux pane; the errors are
// one line and a non-zero status. And the controller's presence on "dev2app/<id>/state": the
// broker's will when it is killed or hangs, "online" again when it is back.
#include "broker.h"
#include "e2e_fixture.h"
#include "test_support.h"
#include "tool_process.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <functional>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* DEVICE_ID = "AB010100000001"; // a 0101 car
constexpr const char* NEW_ID = "AB010100000002";
const std::string STATE_TOPIC = std::string("dev2app/") + DEVICE_ID + "/state";

// Monotonic nanoseconds of the writes "pwmWrite <channel> <value>" in the board's trace.
std::vector<int64_t> pwm_writes(const std::string& trace, int channel, int value)
{
	std::vector<int64_t> at;
	std::string want = " pwmWrite " + std::to_string(channel) + " " + std::to_string(value);
	for (const std::string& line : read_lines(trace)) {
		size_t sp = line.find(' ');
		if (sp != std::string::npos && line.substr(sp) == want)
			at.push_back(std::stoll(line.substr(0, sp)));
	}
	return at;
}

int count_of(const std::string& text, const std::string& what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

class VehiclectlE2E : public VehicleE2ETest {
protected:
	void SetUp() override
	{
		prepare("vehicled-ctl-e2e", DEVICE_ID, "1.0.0\n");
		write_file(work_ + "/thermal", "45000\n");
		mkdir((work_ + "/nm").c_str(), 0755);
		// "sudo reboot" ends the controller, as a reboot would (its pid only).
		tools_.rule("sudo", "reboot", 0, "@exec");
		std::string reboot = tools_.bin() + "/reboot";
		unlink(reboot.c_str());
		write_file(reboot, "#!/bin/sh\nkill -TERM \"$(cat '" + work_ + "/vehicled.pid')\"\n", 0755);
	}
	void TearDown() override
	{
		if (HasFailure())
			std::printf("--- broker ---\n%s\n", broker_.log().c_str());
		VehicleE2ETest::TearDown();
	}
	void start_controller(const std::map<std::string, std::string>& extra = {})
	{
		std::map<std::string, std::string> env = {{"VEHICLED_BROKER_HOST", "127.0.0.1"},
							  {"VEHICLED_THERMAL_FILE", work_ + "/thermal"},
							  {"VEHICLED_NM_CONNECTIONS_DIR", work_ + "/nm/"}};
		// The extra's values win (map::insert keeps what is there).
		for (const auto& [k, v] : extra)
			env[k] = v;
		if (!env.count("VEHICLED_PRESENCE"))
			env["VEHICLED_PRESENCE"] = "on";
		start(broker_.port(), env);
		write_file(work_ + "/vehicled.pid", std::to_string(proc_->pid()));
	}
	// The controller is on the broker once it has said so on its presence topic.
	bool wait_online(MqttTestClient& client, std::chrono::milliseconds timeout = 40s)
	{
		return client.wait_message([](const MqttMessage& m) { return m.topic == STATE_TOPIC && m.payload == "online"; },
					   timeout).has_value();
	}
	std::vector<std::string> broker_args(std::vector<std::string> args) const
	{
		std::vector<std::string> all = {"-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-u", "vehicled",
						"-P", "qorvu"};
		all.insert(all.end(), args.begin(), args.end());
		return all;
	}
	ToolResult ctl(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s)
	{
		return run_tool(VEHICLECTL_BINARY, broker_args(std::move(args)), {}, work_, timeout);
	}
	std::unique_ptr<ToolProcess> ctl_background(std::vector<std::string> args)
	{
		return std::make_unique<ToolProcess>(VEHICLECTL_BINARY, broker_args(std::move(args)),
						     std::map<std::string, std::string>{}, work_);
	}
	Broker broker_;
};

// Forward 200 for 1 s at 20 Hz: about twenty writes of the 0101 car's forward value (55, the
// deep-fall column's 191-200 band) 50 ms apart, then neutral (75) from the watchdog, once.
TEST_F(VehiclectlE2E, DriveReachesTheBoardAtItsRateAndNeutralFollows)
{
	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.subscribe(STATE_TOPIC));
	start_controller();
	ASSERT_TRUE(wait_online(app));

	// The back-end accepts the token: only then does drive report success.
	auto approve = ctl_background({"backend", "approve"});
	ASSERT_TRUE(wait_until([&] { return approve->out().find("answering") != std::string::npos; }, 10s));
	// Without -d: the only device online.
	ToolResult r = ctl({"drive", "forward", "200", "--for", "1s", "--rate", "20"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find("drive forward 200 at 20 Hz: 20 commands sent to AB010100000001"), std::string::npos) << r.out;
	ASSERT_TRUE(wait_log("Watchdog: no command for 500 ms, vehicle set to neutral"));
	std::vector<int64_t> forward = pwm_writes(trace_, 21, 200 - 145);
	ASSERT_GE(forward.size(), 15u) << read_file(trace_);
	EXPECT_LE(forward.size(), 21u);
	std::vector<int64_t> gaps;
	for (size_t i = 1; i < forward.size(); i++)
		gaps.push_back(forward[i] - forward[i - 1]);
	std::sort(gaps.begin(), gaps.end());
	int64_t median = gaps[gaps.size() / 2];
	EXPECT_GT(median, 30000000) << "median gap " << median;
	EXPECT_LT(median, 80000000) << "median gap " << median;
	std::vector<int64_t> neutral = pwm_writes(trace_, 21, 75);
	ASSERT_FALSE(neutral.empty());
	int64_t after = 0;
	for (int64_t t : neutral)
		if (t > forward.back()) {
			after = t;
			break;
		}
	ASSERT_NE(after, 0) << "no neutral after the last forward write";
	// The watchdog trips 400 to 500 ms after the last command (generous bound for a busy machine).
	EXPECT_GT(after - forward.back(), 300000000);
	EXPECT_LT(after - forward.back(), 2000000000);
	EXPECT_EQ(count_of(log(), "Watchdog: no command for 500 ms, vehicle set to neutral"), 1);

	// A pin: on once, and held for a while at the rate.
	r = ctl({"-d", DEVICE_ID, "pin", "23", "on", "--for", "500ms"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find("pin 23 on: "), std::string::npos) << r.out;
	EXPECT_TRUE(wait_until([&] { return read_file(trace_).find("digitalWrite 23 1") != std::string::npos; }, 5s));
}

// The back-end player answers each verification request: "deny" shuts the gate, "approve"
// opens it for the next commands. Each drive run brings its own token, so the device asks at once.
TEST_F(VehiclectlE2E, BackendApproveOpensTheGate)
{
	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.subscribe(STATE_TOPIC));
	start_controller();
	ASSERT_TRUE(wait_online(app));

	auto deny = ctl_background({"backend", "deny"});
	ASSERT_TRUE(wait_until([&] { return deny->out().find("answering") != std::string::npos; }, 10s));
	// The refusal is seen on ser2dev/<id>: drive stops at once and says so, exit 1.
	ToolResult r = ctl({"-d", DEVICE_ID, "drive", "forward", "150", "--for", "5s"});
	EXPECT_EQ(r.code, 1) << r.out << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("vehiclectl: the back-end refused the token (its 2006 verdict on ser2dev/AB010100000001): "
			     "AB010100000001 ignores the commands"), std::string::npos) << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	EXPECT_TRUE(wait_until([&] { return deny->out().find(std::string(DEVICE_ID) + " only_id ") != std::string::npos; }, 5s));
	EXPECT_NE(deny->out().find("denied"), std::string::npos) << deny->out();
	size_t refused_writes = pwm_writes(trace_, 21, 60).size(); // 150: band 141-150, 60
	EXPECT_LE(refused_writes, 2u) << "at most the commands before the verdict pass";
	deny->signal(SIGINT);
	EXPECT_EQ(deny->wait_exit(5s), 130);
	EXPECT_NE(deny->err().find("vehiclectl: stopped by Ctrl-C: verification requests are no longer answered"),
		  std::string::npos) << deny->err();

	// No back-end now: a token the device asks about gets no verdict, and the same token once
	// more is not asked about at all. The device ignores both runs (its last verdict was a
	// refusal), and neither ends in success.
	for (const char* why : {"asked the back-end about this token (3006 on AB010100000001) and no verdict",
				"sent no verification request (3006) for this token"}) {
		r = ctl({"-d", DEVICE_ID, "--token", "abc", "drive", "forward", "200", "--for", "1s"});
		EXPECT_EQ(r.code, 3) << r.out << r.err;
		EXPECT_NE(r.out.find("commands sent to AB010100000001"), std::string::npos) << r.out;
		EXPECT_NE(r.err.find(std::string("vehiclectl: sent, not confirmed: AB010100000001 ") + why), std::string::npos)
			<< r.err;
	}
	EXPECT_TRUE(pwm_writes(trace_, 21, 200 - 145).empty()) << "the refused token moved nothing";

	auto approve = ctl_background({"backend", "approve"});
	ASSERT_TRUE(wait_until([&] { return approve->out().find("answering") != std::string::npos; }, 10s));
	r = ctl({"-d", DEVICE_ID, "drive", "forward", "120", "--for", "1.5s"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(approve->out().find("approved"), std::string::npos) << approve->out();
	EXPECT_GE(pwm_writes(trace_, 21, 65).size(), 5u) << "120: band 111-120, 65";
	approve->signal(SIGTERM);
	EXPECT_EQ(approve->wait_exit(5s), 130);

	// A single pin command with a token of its own waits for the verdict that token brings,
	// and fails with a refusal too (the device holds the drive's token: a new one is asked about).
	deny = ctl_background({"backend", "deny"});
	ASSERT_TRUE(wait_until([&] { return deny->out().find("answering") != std::string::npos; }, 10s));
	r = ctl({"-d", DEVICE_ID, "pin", "23", "on", "--token", "another-token"});
	EXPECT_EQ(r.code, 1) << r.out << r.err;
	EXPECT_NE(r.err.find("refused the token"), std::string::npos) << r.err;
	deny->signal(SIGTERM);
	EXPECT_EQ(deny->wait_exit(5s), 130);
}

// scan, play, wifi, camera-reload and rename each print the device's answer.
TEST_F(VehiclectlE2E, RequestsPrintTheDevicesAnswer)
{
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "no:cafe\nyes:home\n");
	tools_.rule("nmcli", "SSID,SIGNAL", 0, "home:80\ncafe:55\nweak:20\n");
	// The wanted network is not in range; the way back to "home" works.
	tools_.rule("nmcli", "nowhere", 10, "Error: No network with SSID 'nowhere' found.\n");
	tools_.rule("nmcli", "home", 0, "Device 'wlan0' successfully activated with 'home'.\n");
	tools_.rule("xdotool", "search", 0, "4194305\n");
	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.subscribe(STATE_TOPIC));
	ASSERT_TRUE(app.subscribe(DEVICE_ID));
	// "home" is the default network here: the start-up Wi-Fi check, some 5 s after the start,
	// finds it with internet and reports 0, a report of its own that the test can wait for.
	start_controller({{"VEHICLED_WIFI_DEFAULT_SSID", "home"}});
	ASSERT_TRUE(wait_online(app));

	ToolResult r = ctl({"-d", DEVICE_ID, "scan"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(r.out, "wifi scan: connected to \"home\"; in range: \"home\" 80, \"cafe\" 55\n");

	r = ctl({"-d", DEVICE_ID, "play", "http://127.0.0.1:1/clip.mp3", "--volume", "1.5"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find("audio 1 (finished)  link \"http://127.0.0.1:1/clip.mp3\"  volume 1.5"), std::string::npos) << r.out;
	bool played = false;
	for (const auto& call : tools_.calls("sudo"))
		for (const auto& arg : call)
			played = played || arg == "volume=1.500000";
	EXPECT_TRUE(played);

	// Ctrl-C while a long clip plays: 130, and the line says that the clip plays on.
	tools_.rule("sudo", "slow.mp3", 0, "", 8000);
	auto play = ctl_background({"-d", DEVICE_ID, "play", "http://127.0.0.1:1/slow.mp3"});
	ASSERT_TRUE(wait_until([&] { return play->err().find("clip sent to AB010100000001") != std::string::npos; }, 15s))
		<< play->err();
	play->signal(SIGINT);
	EXPECT_EQ(play->wait_exit(5s), 130);
	EXPECT_NE(play->err().find("vehiclectl: stopped by Ctrl-C: AB010100000001 goes on playing the clip\n"),
		  std::string::npos) << play->err();

	// The change below begins once the start-up check has reported: a check still running beside
	// it would share the memory file with it.
	ASSERT_TRUE(app.wait_message([](const MqttMessage& m) {
		return m.topic == DEVICE_ID && m.payload == R"({"body":{"wifi_status":0,"wifi_ssid":"home"},"head":{"message_type":3004}})";
	}, 60s)) << "no start-up report";
	// No such network: status 5 after the device's 15 s wait; the pass phrase is never echoed.
	r = ctl({"-d", DEVICE_ID, "wifi", "nowhere", "pass-phrase-42"}, 60s);
	EXPECT_EQ(r.code, 1) << r.err;
	EXPECT_NE(r.out.find("wifi change 5 (no network with that SSID)"), std::string::npos) << r.out << r.err;
	EXPECT_EQ((r.out + r.err).find("pass-phrase-42"), std::string::npos);
	// The wait is not silent: the request's line, then a line every 5 s naming what it waits for.
	EXPECT_NE(r.err.find("vehiclectl: Wi-Fi change to nowhere sent to AB010100000001; waiting up to 180 s for its answer\n"),
		  std::string::npos) << r.err;
	EXPECT_GE(count_of(r.err, "vehiclectl: waiting for AB010100000001's Wi-Fi report (3004"), 2) << r.err;

	r = ctl({"-d", DEVICE_ID, "camera-reload"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.out.find("camera reload sent to AB010100000001"), std::string::npos);
	EXPECT_TRUE(wait_until([&] { return tools_.calls("xdotool").size() >= 2; }, 5s));

	// Rename: the device goes down (its will), comes back under the new identifier.
	auto rename = ctl_background({"-d", DEVICE_ID, "rename", NEW_ID, "202401011200", "--timeout", "90s"});
	ASSERT_NE(proc_->wait_exit(20s), -1) << "the simulated reboot ends the controller";
	EXPECT_EQ(read_file(home_ + "/Deviceld.txt"), NEW_ID);
	start_controller();
	EXPECT_EQ(rename->wait_exit(60s), 0) << rename->err();
	EXPECT_NE(rename->out().find(std::string(DEVICE_ID) + " offline: restarting"), std::string::npos) << rename->out();
	EXPECT_NE(rename->out().find(std::string(NEW_ID) + " online"), std::string::npos) << rename->out();
	EXPECT_NE(rename->err().find("vehiclectl: waiting for AB010100000002 to come back online ("), std::string::npos)
		<< rename->err();

	// A forced rename to a code of no model: the device comes back under the rescue identifier,
	// and vehiclectl says so and ends there instead of waiting out its time-out.
	auto rescue = ctl_background({"-d", NEW_ID, "rename", "AB999900000003", "now", "--force", "--timeout", "90s"});
	ASSERT_NE(proc_->wait_exit(30s), -1) << rescue->out() << rescue->err();
	EXPECT_EQ(read_file(home_ + "/Deviceld.txt"), "AB999900000003");
	auto restarted = std::chrono::steady_clock::now();
	start_controller();
	EXPECT_EQ(rescue->wait_exit(60s), 0) << rescue->out() << rescue->err();
	EXPECT_LT(std::chrono::steady_clock::now() - restarted, 45s);
	EXPECT_NE(rescue->out().find("without a model it answers as 00000000000000, the rescue identifier"),
		  std::string::npos) << rescue->out();
	EXPECT_NE(rescue->out().find(" 00000000000000 online"), std::string::npos) << rescue->out();
}

// wifi against a device played here: a start-up report (codes 0 to 3) that comes before the
// device's first heartbeat is that run's own check, not the change's answer, and vehiclectl
// says so and waits on; after a heartbeat or the device going offline (a start after the
// request's reboot), it is the answer. With presence off the device was found by its
// heartbeat: its check was over before the request, so a start-up report is the answer.
TEST_F(VehiclectlE2E, WifiChangeTakesNoStartUpReportOfTheRunItAsked)
{
	struct Case {
		const char* id;
		bool presence;
		std::vector<std::string> after_request; // "report N", "heartbeat", "offline", "online"
		int code;
		const char* printed;
		bool passed_over;  // the line that a start-up report was no answer
	} cases[] = {
		{"AB010100000011", true, {"report 2", "report 5"}, 1, "wifi change 5 (no network with that SSID)  now on \"home\"", true},
		{"AB010100000012", true, {"report 0", "report 1"}, 0, "wifi change 1 (change completed", true},
		{"AB010100000013", true, {"heartbeat", "report 2"}, 1, "wifi change 2 (change did not take", false},
		{"AB010100000014", true, {"offline", "online", "report 1"}, 0, "wifi change 1 (change completed", false},
		{"AB010100000015", false, {"report 1"}, 0, "wifi change 1 (change completed", false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.id);
		const std::string id = c.id;
		MqttTestClient device(broker_.port());
		ASSERT_TRUE(device.subscribe("app2dev/" + id));
		const std::string heartbeat = R"({"body":{"V":"12.00","I":"-0.50","Tem":"45.00","ip":"127.0.0.1",)"
					      R"("version":"1.0.0"},"head":{"message_type":1}})";
		if (c.presence) {
			ASSERT_TRUE(device.publish_retained("dev2app/" + id + "/state", "online"));
		}
		std::atomic<bool> beating{!c.presence};
		std::thread beats([&] {
			while (beating) {
				device.publish("dev2app/" + id, heartbeat);
				std::this_thread::sleep_for(300ms);
			}
		});
		auto wifi = ctl_background({"-d", id, "wifi", "new-net", "pass-phrase-42", "--timeout", "20s"});
		bool asked = device.wait_message([](const MqttMessage& m) {
			return m.payload.find("\"message_type\":2004") != std::string::npos;
		}, 30s).has_value();
		beating = false;
		beats.join();
		ASSERT_TRUE(asked) << wifi->err();
		for (const std::string& what : c.after_request) {
			if (what.rfind("report ", 0) == 0) {
				std::string ssid = what == "report 1" ? "new-net" : "home";
				device.publish(id, R"({"body":{"wifi_status":)" + what.substr(7) + R"(,"wifi_ssid":")" + ssid +
							   R"("},"head":{"message_type":3004}})");
			} else if (what == "heartbeat") {
				device.publish("dev2app/" + id, heartbeat);
			} else {
				device.publish("dev2app/" + id + "/state", what);
			}
		}
		EXPECT_EQ(wifi->wait_exit(30s), c.code) << wifi->out() << wifi->err();
		EXPECT_NE(wifi->out().find(c.printed), std::string::npos) << wifi->out();
		EXPECT_EQ(count_of(wifi->out(), "wifi change "), 1) << wifi->out();
		EXPECT_EQ(wifi->err().find(id + "'s start-up Wi-Fi check reported on its own (wifi change ") != std::string::npos,
			  c.passed_over) << wifi->err();
	}
}

// Failures: one line on standard error and a non-zero status; bad input: usage and status 2.
TEST_F(VehiclectlE2E, ErrorsAreOneLineAndNonZero)
{
	// Two retained presences to choose from, and a device known to be offline.
	MqttTestClient other(broker_.port());
	ASSERT_TRUE(other.wait_connected());
	struct Case {
		std::vector<std::string> args;
		bool with_broker;     // the fixture broker's options, or none
		int code;
		const char* err;
	} cases[] = {
		{{"-h", "127.0.0.1", "-p", "1", "watch"}, false, 1, "vehiclectl: cannot reach the broker at 127.0.0.1:1: Connection refused\n"},
		{{"-P", "wrong", "watch"}, true, 1, "refused the login: reason 135 (Not authorized)\n"},
		// No presence on the broker and no heartbeat: unknown after two heartbeat periods, not
		// after the scan's 30 s.
		{{"-d", "AB010100000009", "scan"}, true, 1,
		 "vehiclectl: no heartbeat from AB010100000009 within 7.0 s and no presence for it on the broker: it is "
		 "offline, still starting? (a controller's first heartbeat comes some 8 s after it starts), or the "
		 "identifier is wrong (mistyped -d?)\n"},
		{{"watch", "--timeout", "1s"}, true, 1,
		 "vehiclectl: no device seen on the broker within 1.0 s (no presence, no heartbeat): none is on, or it is "
		 "still starting? (a controller's first heartbeat comes some 8 s after it starts); name one with -d\n"},
		{{"drive", "up", "3"}, true, 2, "vehiclectl: drive takes forward, back, left or right\nusage: vehiclectl"},
		{{"pin", "23"}, true, 2, "vehiclectl: pin takes 2 arguments\nusage:"},
		{{}, true, 2, "vehiclectl: no command given\nusage:"},
	};
	for (const auto& c : cases) {
		auto args = c.with_broker ? broker_args(c.args) : c.args;
		ToolResult r = run_tool(VEHICLECTL_BINARY, args, {}, work_, 20s);
		std::string joined;
		for (const auto& a : c.args)
			joined += a + " ";
		EXPECT_EQ(r.code, c.code) << joined << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << joined << "-> " << r.err;
		EXPECT_EQ(r.out, "") << joined;
		if (c.code == 1) {
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		}
		EXPECT_EQ(r.err.find("qorvu"), std::string::npos);
	}

	// Presence decides which device is meant, and whether one is reachable at all.
	ASSERT_TRUE(other.publish_retained("dev2app/AB010100000007/state", "offline"));
	ToolResult r = ctl({"-d", "AB010100000007", "scan"});
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "vehiclectl: AB010100000007 is offline (its presence on the broker says so: it stopped, or its "
			 "link died)\n");
	r = ctl({"watch", "--timeout", "2s"});
	EXPECT_EQ(r.err, "vehiclectl: no device online (offline: AB010100000007); name one with -d\n");
	ASSERT_TRUE(other.publish_retained("dev2app/AB010100000005/state", "online"));
	ASSERT_TRUE(other.publish_retained("dev2app/AB010100000006/state", "online"));
	r = ctl({"watch", "--timeout", "2s"});
	EXPECT_EQ(r.err, "vehiclectl: several devices online (AB010100000005, AB010100000006); name one with -d\n");
	// watch of a mistyped -d where others keep presence: said once, within 2 s, then it watches on.
	auto started = std::chrono::steady_clock::now();
	auto watch = ctl_background({"-d", "AB010100000099", "watch", "--for", "5s"});
	EXPECT_TRUE(wait_until([&] { return watch->err().find("(mistyped -d?); watching on") != std::string::npos; }, 10s))
		<< watch->err();
	EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
	EXPECT_EQ(watch->wait_exit(10s), 0);
	std::string said = watch->err();
	EXPECT_EQ(said.rfind("vehiclectl: nothing from AB010100000099 within 2.", 0), 0u) << said;
	EXPECT_NE(said.find(" s: 3 other devices keep presence on the broker, AB010100000099 none (mistyped -d?); watching "
			    "on\n"), std::string::npos) << said;
	EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

	r = run_tool(VEHICLECTL_BINARY, {"--version"}, {}, work_);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.out.rfind("vehiclectl ", 0), 0u) << r.out;
	EXPECT_TRUE(r.out.size() > 12 && std::isdigit(static_cast<unsigned char>(r.out[11]))) << r.out;
}

// Presence: a hung controller (SIGSTOP) is declared offline once one and a half keep-alives pass
// (5 s here, a test setting), SIGCONT brings "online" back; a reboot shows as offline, then
// online after the restart; SIGKILL closes the socket and the broker sends the will at once.
TEST_F(VehiclectlE2E, PresenceFollowsTheControllersLife)
{
	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.subscribe(STATE_TOPIC));
	start_controller({{"VEHICLED_MQTT_KEEPALIVE", "5"}});
	ASSERT_TRUE(wait_online(app));
	auto offline = [&](std::chrono::milliseconds timeout) {
		return app.wait_message([](const MqttMessage& m) { return m.topic == STATE_TOPIC && m.payload == "offline"; },
					timeout).has_value();
	};

	app.clear();
	kill(proc_->pid(), SIGSTOP);
	auto stopped = std::chrono::steady_clock::now();
	EXPECT_FALSE(offline(5s)) << "offline before the keep-alive ran out";
	EXPECT_TRUE(offline(15s));
	EXPECT_GE(std::chrono::steady_clock::now() - stopped, 6s);
	kill(proc_->pid(), SIGCONT);
	EXPECT_TRUE(wait_online(app, 30s));
	EXPECT_TRUE(wait_log("MQTT link regained: 127.0.0.1:" + std::to_string(broker_.port())));

	// A reboot: "sudo reboot" ends the controller (its will says offline), the board starts it
	// again (online); vehiclectl prints both and ends well.
	app.clear();
	auto reboot = ctl_background({"-d", DEVICE_ID, "reboot", "--timeout", "90s"});
	ASSERT_NE(proc_->wait_exit(20s), -1) << "the simulated reboot ends the controller";
	EXPECT_TRUE(offline(5s));
	start_controller({{"VEHICLED_MQTT_KEEPALIVE", "5"}});
	EXPECT_TRUE(wait_online(app));
	EXPECT_EQ(reboot->wait_exit(30s), 0) << reboot->err();
	EXPECT_NE(reboot->out().find(std::string(DEVICE_ID) + " offline: restarting"), std::string::npos) << reboot->out();
	EXPECT_NE(reboot->out().find(std::string(DEVICE_ID) + " online"), std::string::npos) << reboot->out();

	app.clear();
	kill(proc_->pid(), SIGKILL);
	EXPECT_TRUE(offline(3s)) << "the will comes as the socket closes";
	MqttTestClient late(broker_.port());
	ASSERT_TRUE(late.subscribe(STATE_TOPIC));
	auto kept = late.wait_message([](const MqttMessage& m) { return m.topic == STATE_TOPIC; }, 5s);
	ASSERT_TRUE(kept);
	EXPECT_EQ(kept->payload, "offline") << "retained for whoever asks later";
}

// With presence off (the controller's default) the heartbeat is the sign of life: drive finds
// the device by it and says so; a mistyped -d fails after one heartbeat window, not at the
// request's timeout; Ctrl-C ends drive with 130 once the watchdog's neutral is due; watch folds
// the unchanged heartbeats, and says "link lost" and "link regained" around a broker restart.
TEST_F(VehiclectlE2E, HeartbeatsStandInForPresenceAndCtrlCWaitsForNeutral)
{
	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.subscribe("dev2app/#"));
	start_controller({{"VEHICLED_PRESENCE", "off"}});
	ASSERT_TRUE(app.wait_message([](const MqttMessage& m) { return m.topic == std::string("dev2app/") + DEVICE_ID; }, 40s));
	EXPECT_TRUE(app.messages(STATE_TOPIC).empty()) << "no presence with the default settings";

	auto watch = ctl_background({"-d", DEVICE_ID, "watch"});
	auto backend = ctl_background({"backend", "approve", "-d", DEVICE_ID});
	ToolResult r = ctl({"drive", "forward", "200", "--for", "500ms"});
	EXPECT_EQ(r.code, 0) << r.err;
	EXPECT_NE(r.err.find("AB010100000001 holds no presence on the broker; taken as online by its heartbeat"),
		  std::string::npos) << r.err;
	EXPECT_NE(r.out.find("commands sent to AB010100000001"), std::string::npos) << r.out;

	// A heartbeat late by two seconds (a busy board: the controller stopped for 2 s right after
	// one) is still waited for: the device is not called offline after one period.
	app.clear();
	ASSERT_TRUE(app.wait_message([](const MqttMessage& m) { return m.topic == std::string("dev2app/") + DEVICE_ID; }, 10s));
	kill(proc_->pid(), SIGSTOP);
	auto late = ctl_background({"-d", DEVICE_ID, "drive", "left", "120", "--for", "0.5s"});
	std::this_thread::sleep_for(2s);
	kill(proc_->pid(), SIGCONT);
	EXPECT_EQ(late->wait_exit(20s), 0) << late->err();
	EXPECT_NE(late->err().find("taken as online by its heartbeat"), std::string::npos) << late->err();

	auto started = std::chrono::steady_clock::now();
	r = ctl({"-d", "AB010100000099", "pin", "23", "on"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.err.find("vehiclectl: no heartbeat from AB010100000099 within 7.0 s and no presence for it on the "
			     "broker: it is offline, still starting?"), std::string::npos) << r.err;
	EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);

	// Ctrl-C: the exit comes about 0.5 s after the last command, when neutral is due.
	auto drive = ctl_background({"-d", DEVICE_ID, "drive", "forward", "120"});
	ASSERT_TRUE(wait_until([&] { return pwm_writes(trace_, 21, 65).size() >= 3; }, 15s)) << drive->err();
	auto signalled = std::chrono::steady_clock::now();
	drive->signal(SIGINT);
	EXPECT_EQ(drive->wait_exit(10s), 130) << drive->err();
	auto took = std::chrono::steady_clock::now() - signalled;
	EXPECT_GE(took, 350ms);
	EXPECT_LT(took, 5s);
	EXPECT_NE(drive->out().find("stopped by Ctrl-C"), std::string::npos) << drive->out();

	// The broker goes away and comes back: watch says so.
	broker_.stop();
	EXPECT_TRUE(wait_until([&] { return watch->out().find(" link lost (") != std::string::npos; }, 10s)) << watch->out();
	broker_.start();
	EXPECT_TRUE(wait_until([&] { return watch->out().find(" link regained") != std::string::npos; }, 30s)) << watch->out();
	// The back-end player says so too.
	EXPECT_TRUE(wait_until([&] { return backend->out().find(" link regained") != std::string::npos; }, 10s))
		<< backend->out();
	EXPECT_NE(backend->out().find(" link lost ("), std::string::npos) << backend->out();
	backend->signal(SIGTERM);
	EXPECT_EQ(backend->wait_exit(5s), 130);
	watch->signal(SIGINT);
	EXPECT_EQ(watch->wait_exit(10s), 130);
	// The simulated board's heartbeats repeat the same values: shown once per link, then counted.
	std::string out = watch->out();
	int heartbeats = count_of(out, "heartbeat V 12.00");
	int repeats = count_of(out, "(repeated ");
	EXPECT_GE(heartbeats, 1) << out;
	EXPECT_LE(heartbeats, 2 + 2 * repeats) << out;
	EXPECT_GE(repeats, 1) << out;
}

// teleop in a tmux pane: an arrow key drives the car (the forward value of teleop's default
// 150 reaches the trace), and the screen shows the device's heartbeat and the back-end's
// acceptance of the token.
TEST_F(VehiclectlE2E, TeleopDrivesFromKeysAndShowsTheHeartbeat)
{
	if (access("/usr/bin/tmux", X_OK) != 0)
		GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.subscribe(STATE_TOPIC));
	start_controller();
	ASSERT_TRUE(wait_online(app));
	auto approve = ctl_background({"backend", "approve"});
	ASSERT_TRUE(wait_until([&] { return approve->out().find("answering") != std::string::npos; }, 10s));

	std::string socket = work_ + "/tmux.sock";
	auto tmux = [socket, this](std::vector<std::string> args) {
		args.insert(args.begin(), {"-S", socket});
		return run_tool("/usr/bin/tmux", args, {}, work_, 10s, false);
	};
	// The tmux server of this test's socket goes, whatever the test's end.
	struct ServerGuard {
		std::function<void()> end;
		~ServerGuard() { end(); }
	} guard{[&] { tmux({"kill-server"}); }};
	std::string binary = VEHICLECTL_BINARY;
#ifdef VEHICLED_EMULATOR
	// A cross build: the pane runs the tool through the emulator ("qemu;-arg" as CMake lists it).
	std::string emulator = VEHICLED_EMULATOR;
	std::replace(emulator.begin(), emulator.end(), ';', ' ');
	binary = emulator + " " + binary;
#endif
	std::string command = binary + " -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
			      " -u vehicled -P qorvu -d " + DEVICE_ID + " teleop";
	ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "20", command}).code, 0);
	auto screen = [&] { return tmux({"capture-pane", "-p"}).out; };
	EXPECT_TRUE(wait_until([&] { return screen().find("arrows drive") != std::string::npos; }, 10s)) << screen();
	// The simulated chips' defaults: 12.0 V, 0.5 A through the shunt (reported with the sign turned).
	EXPECT_TRUE(wait_until([&] { return screen().find("  V 12.00  I -0.50  Tem 45.00") != std::string::npos; }, 15s))
		<< screen();
	EXPECT_NE(screen().find("online"), std::string::npos) << screen();

	for (int i = 0; i < 5; i++) {
		tmux({"send-keys", "Up"});
		std::this_thread::sleep_for(100ms);
	}
	EXPECT_TRUE(wait_until([&] { return pwm_writes(trace_, 21, 60).size() >= 3; }, 5s)) << read_file(trace_);
	// The screen says what the back-end made of the token.
	EXPECT_TRUE(wait_until([&] { return screen().find("token accepted by the back-end") != std::string::npos; }, 5s))
		<< screen();
	tmux({"send-keys", "Space"});
	EXPECT_TRUE(wait_log("Watchdog: no command for 500 ms, vehicle set to neutral"));
	tmux({"send-keys", "q"});
	EXPECT_TRUE(wait_until([&] { return tmux({"has-session"}).code != 0; }, 5s));
}

} // namespace
