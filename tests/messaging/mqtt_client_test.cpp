// The MQTT client against a real mosquitto broker on loopback: connection settings,
// subscriptions after every connection, rebuilds after outages and refused logins without a
// storm, publishers beside a rebuilding client, and the 3006/2006 exchange with a test client
// playing the back-end. The controller's MQTT thread runs in-process.
#include "messaging_fixture.h"

#include "broker.h"
#include "core/delay.h"
#include "core/gpio.h"
#include "core/settings.h"
#include "app/threads.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"
#include <mosquitto.h>
#include "sim_board.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

const std::string APP_TOPIC = std::string("app2dev/") + DEVICE_ID;
const std::string SER_TOPIC = std::string("ser2dev/") + DEVICE_ID;
const std::string STATE_TOPIC = std::string("dev2app/") + DEVICE_ID + "/state";
const char* const PROBE = R"({"head":{"message_type":9999},"body":{}})";

int count_of(const std::string& text, const std::string& what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

class MqttLink : public MessagingTest {
protected:
	void SetUp() override
	{
		MessagingTest::SetUp();
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_HOST", "127.0.0.1"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_PORT", std::to_string(broker.port())));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_USER", "vehicled"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_PASSWORD", "qorvu"));
		settings_reload();
		g_device_type = 0;
	}
	void TearDown() override
	{
		pauses_.release_all();
		if (controller_.joinable()) {
			if (mqtt_reconnect_stop()) {
				controller_.join();
			} else {
				ADD_FAILURE() << "the MQTT thread did not stop";
				controller_.detach();
			}
		}
		recorder_.reset();
		MessagingTest::TearDown();
	}

	// Holds the MQTT thread in every pause of a second or more until the test lets it go.
	class PauseGate {
	public:
		void enter(int64_t ns)
		{
			if (ns < 1000000000LL)
				return;
			std::unique_lock<std::mutex> lock(lock_);
			requests_.push_back(ns);
			parked_++;
			changed_.notify_all();
			changed_.wait(lock, [&] { return open_ || tickets_ > 0; });
			if (!open_)
				tickets_--;
		}
		int parked()
		{
			std::lock_guard<std::mutex> guard(lock_);
			return parked_;
		}
		std::vector<int64_t> requests()
		{
			std::lock_guard<std::mutex> guard(lock_);
			return requests_;
		}
		void release_one()
		{
			std::lock_guard<std::mutex> guard(lock_);
			tickets_++;
			changed_.notify_all();
		}
		void release_all()
		{
			std::lock_guard<std::mutex> guard(lock_);
			open_ = true;
			changed_.notify_all();
		}

	private:
		std::mutex lock_;
		std::condition_variable changed_;
		std::vector<int64_t> requests_;
		int parked_ = 0;
		int tickets_ = 0;
		bool open_ = false;
	};
	void hold_pauses()
	{
		recorder_.emplace();
		recorder_->set_hook([this](int64_t ns) { pauses_.enter(ns); });
	}

	void start_controller()
	{
		controller_ = std::thread([] { thread_mqtt_reconnect(nullptr); });
	}
	// The broker logs each subscription as "<client> <qos> <topic>".
	bool wait_subscribed(int count, std::chrono::milliseconds timeout = 30s)
	{
		return broker.wait_log(" 0 " + APP_TOPIC, timeout, count) &&
		       broker.wait_log(" 0 " + SER_TOPIC, timeout, count);
	}
	int log_count(const std::string& what) const { return count_of(home.log(), what); }
	bool wait_log(const std::string& what, int count, std::chrono::milliseconds timeout = 10s) const
	{
		return wait_until([&] { return log_count(what) >= count; }, timeout);
	}

	Broker broker;
	std::vector<std::unique_ptr<ScopedEnv>> env_;
	PauseGate pauses_;
	std::optional<SleepRecorder> recorder_;
	std::thread controller_;
};

TEST_F(MqttLink, SubscribesOnEveryConnectionAndCommandsFlowAfterBrokerRestart)
{
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	// MQTT 5, clean start, keep-alive 60, the configured user.
	EXPECT_TRUE(broker.wait_log("(p5, c1, k60, u'vehicled')", 1s));
	EXPECT_EQ(g_mqtt_grc.load(), 0);
	EXPECT_EQ(count_of(home.log(), "Connected to broker"), 1);
	// The app's topic is subscribed before the back-end's.
	std::string log = broker.log();
	EXPECT_LT(log.find(" 0 " + APP_TOPIC), log.find(" 0 " + SER_TOPIC)) << log;

	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	ASSERT_TRUE(app.publish(SER_TOPIC, PROBE));
	ASSERT_TRUE(wait_log("进入设备接收mqtt", 2));
	EXPECT_EQ(log_count("message_type: 9999"), 2);

	broker.stop();
	broker.start();
	ASSERT_TRUE(wait_subscribed(2));
	// The operator's lines: the link that was up went down, and came back.
	std::string where = "127.0.0.1:" + std::to_string(broker.port());
	EXPECT_EQ(log_count("[WARN] MQTT link lost: " + where + " ("), 1) << home.log();
	EXPECT_TRUE(wait_log("[INFO] MQTT link regained: " + where, 1));
	EXPECT_TRUE(wait_log("Connected to broker", 2));
	ASSERT_TRUE(app.wait_connected(15s));
	ASSERT_TRUE(wait_until([&] { return app.publish(APP_TOPIC, PROBE) && log_count("message_type: 9999") >= 3; }, 15s));
	EXPECT_EQ(g_mqtt_grc.load(), 0);
}

// Commands back to back are read straight on, without a wait between them: every one is
// handled, in order, and one that comes alone after the burst is not left waiting.
TEST_F(MqttLink, BurstIsHandledWholeAndInOrderAndALateOneStillComes)
{
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	constexpr int BURST = 400;
	for (int i = 0; i < BURST; i++)
		ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":)" + std::to_string(10000 + i) + R"(},"body":{}})"));
	ASSERT_TRUE(wait_log("进入设备接收mqtt", BURST, 20s)) << log_count("进入设备接收mqtt");
	std::string log = home.log();
	size_t at = 0;
	for (int i = 0; i < BURST; i++) {
		size_t next = log.find("message_type: " + std::to_string(10000 + i) + "\n", at);
		ASSERT_NE(next, std::string::npos) << "message " << i << " missing or out of order";
		at = next;
	}
	std::this_thread::sleep_for(200ms);
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	EXPECT_TRUE(wait_log("message_type: 9999", 1, 2s));
}

// The 64 KiB bound is announced in every CONNECT, the library's own reconnects included: the
// broker drops a 70,000-byte message instead of forwarding it (it would arrive here and leave
// its warn line), while one of 65,537 bytes fits the announced packet size and is dropped here.
TEST_F(MqttLink, MessageBoundAnnouncedOnEveryConnection)
{
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	auto probe_round = [&](int round) {
		SCOPED_TRACE("connection " + std::to_string(round));
		ASSERT_TRUE(app.publish(APP_TOPIC, std::string(70000, ' ') + PROBE));
		ASSERT_TRUE(app.publish(APP_TOPIC, std::string(65537 - std::strlen(PROBE), ' ') + PROBE));
		ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
		ASSERT_TRUE(wait_log("message_type: 9999", round));
		EXPECT_EQ(log_count("message of " + std::to_string(70000 + std::strlen(PROBE)) + " bytes"), 0);
		EXPECT_EQ(log_count("[WARN] message of 65537 bytes on " + APP_TOPIC + " dropped: larger than 65536 bytes"), round);
	};
	probe_round(1);
	broker.stop();
	broker.start();
	ASSERT_TRUE(wait_subscribed(2));
	ASSERT_TRUE(app.wait_connected(15s));
	probe_round(2);
}

// Presence for the app: the retained "online" after every accepted connection, "offline" from
// a clean stop (the will covers the deaths, tested with the process in tests/e2e).
TEST_F(MqttLink, PresenceOnlineOnConnectOfflineOnCleanStop)
{
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.subscribe(STATE_TOPIC));
	auto online = app.wait_message([](const MqttMessage& m) { return m.topic == STATE_TOPIC; }, 5s);
	ASSERT_TRUE(online);
	EXPECT_EQ(online->payload, "online");
	app.clear();
	broker.stop();
	broker.start();
	ASSERT_TRUE(wait_subscribed(2));
	ASSERT_TRUE(app.wait_connected(15s));
	MqttTestClient late(broker.port());
	ASSERT_TRUE(late.subscribe(STATE_TOPIC));
	// The broker kept nothing over its restart (no persistence): this "online" is the new one.
	auto again = late.wait_message([](const MqttMessage& m) { return m.topic == STATE_TOPIC; }, 5s);
	ASSERT_TRUE(again);
	EXPECT_EQ(again->payload, "online");

	ASSERT_TRUE(mqtt_reconnect_stop());
	controller_.join();
	auto offline = late.wait_message([](const MqttMessage& m) { return m.payload == "offline"; }, 5s);
	ASSERT_TRUE(offline);
	EXPECT_EQ(offline->topic, STATE_TOPIC);
	MqttTestClient after(broker.port());
	ASSERT_TRUE(after.subscribe(STATE_TOPIC));
	auto kept = after.wait_message([](const MqttMessage& m) { return m.topic == STATE_TOPIC; }, 5s);
	ASSERT_TRUE(kept);
	EXPECT_EQ(kept->payload, "offline");
	EXPECT_EQ(log_count("MQTT link lost"), 1) << "a clean stop is no lost link";
}

// Empty and non-JSON payloads leave no log line and no reply; a JSON text that is not an
// envelope is dispatched without the receive line.
TEST_F(MqttLink, NoiseLeavesNoTrace)
{
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient peer(broker.port());
	ASSERT_TRUE(peer.subscribe("#"));
	new_log();
	for (const char* noise : {"", "not json", "{\"head\":", "\xff\xfe", "[1,2,3]", R"({"head":{"message_type":"3"},"body":{}})"})
		ASSERT_TRUE(peer.publish(APP_TOPIC, noise));
	ASSERT_TRUE(peer.publish(APP_TOPIC, PROBE));
	ASSERT_TRUE(wait_log("进入设备接收mqtt", 1));
	std::string log = new_log();
	EXPECT_EQ(count_of(log, "\n"), 2) << log;   // "message_type: 9999" and the receive line
	EXPECT_EQ(count_of(log, "message_type: 9999"), 1);
	for (const auto& m : peer.messages())
		EXPECT_TRUE(m.topic == APP_TOPIC || (m.topic == STATE_TOPIC && m.payload == "online"))
			<< "unexpected reply on " << m.topic;
}

// A report published on another thread leaves from that thread: the MQTT thread sleeps on
// (the library's own loop woke it once per publish), and the reports arrive whole, in order.
TEST_F(MqttLink, PublishesFromOtherThreadsWakeNoNetworkThread)
{
	std::atomic<pid_t> tid{0};
	controller_ = std::thread([&tid] {
		tid = static_cast<pid_t>(syscall(SYS_gettid));
		thread_mqtt_reconnect(nullptr);
	});
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	const std::string topic = std::string("dev2app/") + DEVICE_ID;
	ASSERT_TRUE(app.subscribe(topic));
	std::this_thread::sleep_for(200ms);
	auto runs = [&tid] {
		long long run = 0, wait = 0, count = -1;
		std::istringstream(read_file("/proc/self/task/" + std::to_string(tid.load()) + "/schedstat")) >> run >> wait >> count;
		return count;
	};
	long long before = runs();
	constexpr int REPORTS = 200;
	for (int i = 0; i < REPORTS; i++) {
		std::string text = "report " + std::to_string(i);
		mqtt_publish_text(topic.c_str(), text.c_str(), text.size());
		std::this_thread::sleep_for(1ms);   // apart, as the tank's reports are
	}
	ASSERT_EQ(app.wait_count(topic, REPORTS, 10s), static_cast<size_t>(REPORTS));
	EXPECT_LT(runs() - before, 20) << "the MQTT thread woke for the reports";
	auto got = app.messages(topic);
	for (int i = 0; i < REPORTS; i++)
		EXPECT_EQ(got[static_cast<size_t>(i)].payload, "report " + std::to_string(i));
	// A message for the controller still wakes it and is handled.
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	EXPECT_TRUE(wait_log("message_type: 9999", 1));
}

// A broker that refuses the login: each refusal ends in a pause (2 s, then 4 s, ...) instead
// of hammering it, with the client cleaned up and the link marked down, and the client
// connects by itself once the broker accepts the password. The MQTT thread is held in each
// pause (through the sleep seam) while the test looks, so nothing depends on timing.
TEST_F(MqttLink, RefusedLoginThenRecovery)
{
	broker.set_password("vehicled", "another-password");
	broker.stop();
	broker.start();
	testing::internal::CaptureStderr();
	hold_pauses();
	start_controller();
	for (int refusal = 1; refusal <= 2; refusal++) {
		SCOPED_TRACE("refusal " + std::to_string(refusal));
		ASSERT_TRUE(wait_until([&] { return pauses_.parked() == refusal; }, 15s));
		EXPECT_EQ(log_count("[FATAL] Connection failed"), refusal);
		EXPECT_EQ(log_count("清理成功"), refusal);
		EXPECT_EQ(log_count("mqtt disconnected ..."), refusal);
		EXPECT_NE(g_mqtt_grc.load(), 0);
		// 2 s, then 4 s, each with up to 2 s of random share.
		const int64_t base = refusal == 1 ? 2000000000LL : 4000000000LL;
		EXPECT_GE(pauses_.requests().back(), base);
		EXPECT_LT(pauses_.requests().back(), base + 2000000000LL);
		if (refusal == 1)
			pauses_.release_one();
	}

	broker.set_password("vehicled", "qorvu");
	broker.stop();
	broker.start();
	pauses_.release_all();
	ASSERT_TRUE(wait_subscribed(1, 30s));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Connection failed with code 135\n"), std::string::npos) << err;
	// The operator's line names the broker's reason instead of the loop's bare protocol error.
	EXPECT_GE(log_count("[WARN] MQTT login refused by the broker: reason 135 (Not authorized)"), 1) << home.log();
	EXPECT_EQ(log_count("mqtt loop error: A network protocol error"), 0);
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	EXPECT_TRUE(wait_log("message_type: 9999", 1));
	EXPECT_EQ(g_mqtt_grc.load(), 0);
}

// A rebuild pause of d seconds, with its random share: from d s up to 2 s more, at most 10 s.
void expect_pause(int64_t seen_ns, int64_t d_s, size_t i)
{
	EXPECT_GE(seen_ns, d_s * 1000000000LL) << "pause " << i;
	EXPECT_LT(seen_ns, std::min<int64_t>(d_s + 2, 10) * 1000000000LL + (d_s >= 10 ? 1 : 0)) << "pause " << i;
}

struct mosquitto* no_client()
{
	return nullptr;
}

std::atomic<int> s_clients_made{0};

struct mosquitto* first_client_only()
{
	return s_clients_made++ == 0 ? mosquitto_new(nullptr, true, nullptr) : nullptr;
}

// A client that cannot be created at start: both fatal lines, and the MQTT thread ends (the
// controller then runs without MQTT).
TEST_F(MqttLink, ClientThatCannotBeCreatedAtStartEndsTheThread)
{
	mqtt_set_client_factory(no_client);
	start_controller();
	ASSERT_TRUE(wait_log("mqtt_init failed", 1));
	controller_.join(); // it ends by itself
	mqtt_set_client_factory(nullptr);
	EXPECT_TRUE(mqtt_reconnect_stop(1s)); // already ended; readies the next start
	std::string log = home.log();
	size_t create = log.find("[FATAL] Failed to create Mosquitto client\n");
	size_t failed = log.find("[FATAL] mqtt_init failed\n");
	ASSERT_NE(create, std::string::npos) << log;
	ASSERT_NE(failed, std::string::npos) << log;
	EXPECT_LT(create, failed);
	EXPECT_EQ(broker.log_count("New client connected"), 0);
}

// A client that cannot be created on a rebuild: the fatal line, the clean-up, the error line
// with its lower-case m, a pause, and a new attempt that succeeds once clients can be made.
TEST_F(MqttLink, ClientThatCannotBeRecreatedIsTriedAgain)
{
	broker.stop(); // the first client's connect fails, so the client is rebuilt
	s_clients_made = 0;
	mqtt_set_client_factory(first_client_only);
	hold_pauses();
	start_controller();
	// Pause 1 after the failed connect, pause 2 after the failed creation.
	ASSERT_TRUE(wait_until([&] { return pauses_.parked() == 1; }, 15s));
	pauses_.release_one();
	ASSERT_TRUE(wait_until([&] { return pauses_.parked() == 2; }, 15s));
	std::string log = home.log();
	size_t create = log.find("[FATAL] Failed to create Mosquitto client\n");
	ASSERT_NE(create, std::string::npos) << log;
	size_t clean = log.find("[NOTICE] 清理成功\n", create);
	ASSERT_NE(clean, std::string::npos) << log;
	EXPECT_NE(log.find("[ERROR] Failed to create mosquitto client\n", clean), std::string::npos) << log;
	EXPECT_EQ(log.find("mqtt_init failed"), std::string::npos) << "the thread goes on";

	mqtt_set_client_factory(nullptr);
	broker.start();
	pauses_.release_all();
	EXPECT_TRUE(wait_subscribed(1, 30s));
}

// The rebuild pauses go through the sleep seam: 2, 4, 8, 10, 10 s (each with up to 2 s of
// jitter, within 10 s) while the broker is down, back to 2 s after an accepted connection.
// Meanwhile another thread publishes without pause, so a publish on a client being destroyed
// would show (under the sanitizer).
TEST_F(MqttLink, RebuildPausesBackOffAndResetAfterSuccess)
{
	broker.stop();
	SleepRecorder sleeps;
	sleeps.set_hook([](int64_t) { std::this_thread::sleep_for(2ms); });
	std::jthread publisher([](std::stop_token stop) {
		while (!stop.stop_requested())
			mqtt_publish_text("dev2app/AB010100000001", "x", 1);
	});
	start_controller();
	ASSERT_TRUE(wait_until([&] { return sleeps.requests().size() >= 6; }, 10s));
	std::vector<int64_t> seen = sleeps.requests();
	std::vector<int64_t> expected = {2, 4, 8, 10, 10, 10};
	for (size_t i = 0; i < expected.size(); i++)
		expect_pause(seen[i], expected[i], i);
	// Each failed attempt leaves its warn line and its clean-up line.
	std::string log = home.log();
	EXPECT_GE(count_of(log, "Failed to connect to broker: "), 6);
	EXPECT_LE(count_of(log, "Failed to connect to broker: "), static_cast<int>(sleeps.requests().size()) + 1);

	broker.start();
	ASSERT_TRUE(wait_subscribed(1));
	sleeps.clear();
	// The broker comes back refusing the login: the library's own reconnect is refused, the
	// loop returns and the rebuilds pause again, starting from 2 s.
	broker.stop();
	broker.set_password("vehicled", "another-password");
	broker.start();
	ASSERT_TRUE(wait_until([&] { return sleeps.requests().size() >= 3; }, 20s));
	seen = sleeps.requests();
	expect_pause(seen[0], 2, 0);
	expect_pause(seen[1], 4, 1);
	expect_pause(seen[2], 8, 2);
}

// The random share of the reconnect pauses: within 0 to 2 s, and spread over that range, so
// that vehicles dropped together do not come back together.
// The reconnection back-off of the network loop: mosquitto_reconnect_delay_set(2, 10, true),
// that is 2 s times the square of the attempt number, capped at 10 s; the random share is
// added on top but never carries a pause past the 10 s cap.
TEST(ReconnectJitter, BackOffIsTwoEightThenTenSecondsWithTheShareInside)
{
	struct Row {
		unsigned reconnects;
		int jitter_ms, pause_ms;
	} rows[] = {
		{0, 0, 2000}, {0, 1999, 3999}, {1, 0, 8000}, {1, 1999, 9999},
		{2, 0, 10000}, {2, 1999, 10000}, {3, 500, 10000}, {16, 0, 10000}, {4000000000u, 0, 10000},
	};
	for (const Row& r : rows)
		EXPECT_EQ(mqtt_reconnect_pause_ms(r.reconnects, r.jitter_ms), r.pause_ms)
			<< "after " << r.reconnects << " failed reconnections, share " << r.jitter_ms << " ms";
}

TEST(ReconnectJitter, SpreadsOverTwoSeconds)
{
	int low = 2000, high = -1;
	std::set<int> tenths;
	for (int i = 0; i < 2000; i++) {
		int j = reconnect_jitter_ms();
		low = std::min(low, j);
		high = std::max(high, j);
		tenths.insert(j / 100);
	}
	EXPECT_GE(low, 0);
	EXPECT_LT(high, 2000);
	EXPECT_EQ(tenths.size(), 20u) << "every tenth of a second of the range is drawn";
}

// A Wi-Fi change holds the request worker through its 15 s settle (here a sleep of the seam
// that lasts until the test lets it go); meanwhile drive commands from the app reach the
// board at once. A second change queued behind it runs after it, and their reports arrive
// in arrival order.
TEST_F(MqttLink, DriveCommandsFlowWhileAWifiChangeWaits)
{
	std::string nm_dir = make_temp_dir("vehicled-nm");
	ScopedEnv nm("VEHICLED_NM_CONNECTIONS_DIR", nm_dir + "/");
	ScopedEnv internet("VEHICLED_INTERNET_HOST", "internet.test");
	settings_reload();
	// A's network is out of range (report 5), B's pass phrase is wrong (report 6); both fall
	// back to the network they left.
	tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
	tools.rule("nmcli", "connect absent", 10, "Error: No network with SSID 'absent' found.\n");
	tools.rule("nmcli", "connect cafe", 4, "Error: Connection activation failed: (7) Secrets were required, but not provided.\n");
	tools.rule("nmcli", "connect home", 0, "Device 'wlan0' successfully activated with 'a1b2'.\n");
	tools.rule("iwgetid", "*", 0, "home\n");

	std::mutex lock;
	std::condition_variable changed;
	int settles = 0;
	bool released = false;
	SleepRecorder sleeps;
	sleeps.set_hook([&](int64_t ns) {
		if (ns != 15000000000LL)
			return;
		std::unique_lock<std::mutex> guard(lock);
		settles++;
		changed.notify_all();
		changed.wait(guard, [&] { return released; });
	});
	auto release = [&] {
		std::lock_guard<std::mutex> guard(lock);
		released = true;
		changed.notify_all();
	};
	// Whatever happens below, the worker is let go before the test's state goes.
	struct Releaser {
		std::function<void()> release;
		~Releaser() { release(); }
	} releaser{release};

	wiringPiSetup();
	device_init(101);
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient backend(broker.port());
	ASSERT_TRUE(backend.subscribe(DEVICE_ID));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());

	ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"absent","wifi_password":"pw-a"}})"));
	ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"cafe","wifi_password":"pw-b"}})"));
	{
		std::unique_lock<std::mutex> guard(lock);
		ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return settles == 1; }));
	}
	// The 0101 car's channel 21: forward 200 is 55, reverse 50 is 76.
	app.publish(APP_TOPIC, gated(3, "tok-wifi", R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})"));
	EXPECT_TRUE(wait_until([] { return simboard::pin(21).pwm_value == 55; }, 5s));
	app.publish(APP_TOPIC, gated(3, "tok-wifi", R"("pwm_ctrl":{"type":1,"mode":2,"val":50},"pin_setctrl":{})"));
	EXPECT_TRUE(wait_until([] { return simboard::pin(21).pwm_value == 76; }, 5s));
	auto reports = [&] {
		std::vector<std::string> out;
		for (const auto& m : backend.messages(DEVICE_ID))
			if (m.payload.find(R"("message_type":3004)") != std::string::npos)
				out.push_back(m.payload);
		return out;
	};
	EXPECT_TRUE(reports().empty());
	EXPECT_EQ(log_count("进入修改WiFi"), 0);

	release();
	ASSERT_TRUE(wait_until([&] { return reports().size() >= 2; }, 10s));
	EXPECT_EQ(reports(), (std::vector<std::string>{
		R"({"body":{"wifi_status":5,"wifi_ssid":"home"},"head":{"message_type":3004}})",
		R"({"body":{"wifi_status":6,"wifi_ssid":"home"},"head":{"message_type":3004}})"}));
	EXPECT_TRUE(wait_log("进入修改WiFi", 2));
	g_device_type = 0;
	remove_tree(nm_dir);
}

// The back-end's side of the token check: a 3006 request per new token (and per 60 s), its
// verdict 2006 deciding the following commands, and the token never in the log.
TEST_F(MqttLink, VerificationExchangeWithTheBackEnd)
{
	const std::string token_a = "eyJ0eXAiOiJKV1QifQ.tokenA-7f3c";
	const std::string token_b = "eyJ0eXAiOiJKV1QifQ.tokenB-91d2";
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient backend(broker.port());
	ASSERT_TRUE(backend.subscribe(DEVICE_ID));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());

	int drives = 0;
	auto drive = [&](const std::string& token, int val) {
		app.publish(APP_TOPIC, gated(3, token, R"("pwm_ctrl":{"type":1,"mode":2,"val":)" + std::to_string(val) +
							       R"(},"pin_setctrl":{})"));
		EXPECT_TRUE(wait_log("进入pwm控制", ++drives));
		return g_valt[2] == val;
	};
	auto request = [&](size_t n) -> JsonPtr {
		if (backend.wait_count(DEVICE_ID, n, 5s) < n)
			return nullptr;
		return JsonPtr(cJSON_Parse(backend.messages(DEVICE_ID)[n - 1].payload.c_str()));
	};
	auto answer = [&](const std::string& status, const std::string& id, const char* line, int count) {
		backend.publish(SER_TOPIC, verdict(status, id));
		EXPECT_TRUE(wait_log(line, count));
	};

	// Right after start (the first 5 ms tick has passed): the command runs and is verified.
	g_verify_count.store(12001);
	g_devcontrol_exit_count = 6;
	EXPECT_TRUE(drive(token_a, 11));
	EXPECT_EQ(g_devcontrol_exit_count.load(), 0);
	JsonPtr first = request(1);
	ASSERT_TRUE(first);
	std::string only_id = json_text(json_member(first.get(), "body"), "only_id");
	EXPECT_EQ(backend.messages(DEVICE_ID)[0].payload,
		  R"({"body":{"data":")" + token_a + R"(","only_id":")" + only_id + R"("},"head":{"message_type":3006}})");
	EXPECT_EQ(only_id.size(), 10u);

	answer("1", only_id, "获得验证正确", 1);
	EXPECT_TRUE(drive(token_a, 12));
	app.publish(APP_TOPIC, gated(4, token_a, R"("pin_setctrl":{"pin":7,"val":1},"pwm_ctrl":{})"));
	ASSERT_TRUE(wait_log("pinTemp:7", 1));

	// An answer to another request, or another status, stops the commands.
	answer("1", "zzzzzzzzzz", "获得验证c错误，禁止使用", 1);
	EXPECT_FALSE(drive(token_a, 13));
	EXPECT_TRUE(wait_log("验证不通过", 1));
	answer("1", only_id, "获得验证正确", 2);
	EXPECT_TRUE(drive(token_a, 14));
	answer("0", only_id, "获得验证c错误，禁止使用", 2);
	EXPECT_FALSE(drive(token_a, 15));

	// The app cannot approve the refused token itself: acceptances count only on the server topic.
	app.publish(APP_TOPIC, verdict("1", only_id));
	EXPECT_TRUE(wait_log("2006 acceptance on app2dev/", 1));
	EXPECT_FALSE(drive(token_a, 151));

	// A new token is sent for verification at once; its acceptance opens the gate again.
	EXPECT_FALSE(drive(token_b, 16));
	JsonPtr second = request(2);
	ASSERT_TRUE(second);
	EXPECT_STREQ(json_text(json_member(second.get(), "body"), "data"), token_b.c_str());
	std::string second_id = json_text(json_member(second.get(), "body"), "only_id");
	EXPECT_NE(second_id, only_id);
	answer("1", second_id, "获得验证正确", 3);
	EXPECT_TRUE(drive(token_b, 17));

	// 60 s after the last request the same token is verified again.
	EXPECT_EQ(backend.messages(DEVICE_ID).size(), 2u);
	g_verify_count.store(12001);
	EXPECT_TRUE(drive(token_b, 18));
	JsonPtr third = request(3);
	ASSERT_TRUE(third);
	EXPECT_STREQ(json_text(json_member(third.get(), "body"), "data"), token_b.c_str());

	std::string log = home.log();
	EXPECT_EQ(log.find("tokenA-7f3c"), std::string::npos);
	EXPECT_EQ(log.find("tokenB-91d2"), std::string::npos);
}

} // namespace
