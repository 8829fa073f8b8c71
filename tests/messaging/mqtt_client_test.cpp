// The MQTT client against a real mosquitto broker on loopback: connection settings,
// subscriptions after every connection, rebuilds after outages and refused logins without a
// storm, publishers beside a rebuilding client, and the 3006/2006 exchange with a test client
// playing the back-end. The controller's MQTT thread runs in-process.
#include "messaging_fixture.h"

#include "broker.h"
#include "http_server.h"
#include "core/delay.h"
#include "core/gpio.h"
#include "core/settings.h"
#include "app/service_notify.h"
#include "app/threads.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"
#include <mosquitto.h>
#include "sim_board.h"
#include "transcript.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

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
		stop_mqtt_thread(controller_);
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
		// Closed again, with nothing parked or counted (after release_all, for a new run).
		void reset()
		{
			std::lock_guard<std::mutex> guard(lock_);
			open_ = false;
			parked_ = tickets_ = 0;
			requests_.clear();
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
	// Bytes waiting in the controller's socket, not yet read by its network loop.
	size_t controller_queued() const
	{
		struct mosquitto* client = mosq.load();
		int fd = client ? mosquitto_socket(client) : -1;
		int waiting = 0;
		return fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
	}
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
	// The client sends no identifier; the broker gives each connection a random one.
	EXPECT_EQ(broker.log_count(" as auto-"), 4) << broker.log();   // the controller's two, the app's two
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

// By default the bound is announced in every CONNECT, the library's own reconnects included:
// the broker drops a 70,000-byte message instead of forwarding it, while one of 65,537 bytes
// fits the announced packet size and is dropped here. With VEHICLED_MQTT_MAX_PACKET_KB=0 the
// CONNECT announces nothing, and the 70,000-byte message reaches the controller, which drops
// it here.
TEST_F(MqttLink, OversizedMessagesDroppedByTheBrokerOrHereWithoutTheBound)
{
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
			EXPECT_EQ(log_count("[WARN] message of 65537 bytes on " + APP_TOPIC + " dropped: larger than 65536 bytes"),
				  round);
		};
		probe_round(1);
		broker.stop();
		broker.start();
		ASSERT_TRUE(wait_subscribed(2));
		ASSERT_TRUE(app.wait_connected(15s));
		probe_round(2);
		ASSERT_TRUE(mqtt_reconnect_stop());
		controller_.join();
	}
	ScopedEnv bound("VEHICLED_MQTT_MAX_PACKET_KB", "0");
	settings_reload();
	const int before = log_count("message_type: 9999");
	start_controller();
	ASSERT_TRUE(wait_subscribed(3));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	ASSERT_TRUE(app.publish(APP_TOPIC, std::string(70000, ' ') + PROBE));
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	ASSERT_TRUE(wait_log("message_type: 9999", before + 1));
	EXPECT_EQ(log_count("[WARN] message of " + std::to_string(70000 + std::strlen(PROBE)) + " bytes on " + APP_TOPIC +
			    " dropped: larger than 65536 bytes"),
		  1);
}

// With the default settings the CONNECT carries no will and nothing retained is ever
// published, so a broker without retained messages (retain_available false) accepts the
// controller at once. With VEHICLED_PRESENCE=on that broker refuses the will (reason 154): one
// warn line, and the controller connects without presence.
TEST_F(MqttLink, NoWillByDefaultAndPresenceFallsBackWhereRetainIsRefused)
{
	broker.set_extra_config("retain_available false\n");
	broker.stop();
	broker.start();
	MqttTestClient watcher(broker.port());
	ASSERT_TRUE(watcher.subscribe("#"));
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	EXPECT_EQ(broker.log_count("Will message"), 0) << broker.log();
	EXPECT_EQ(log_count("Connection failed"), 0);
	std::this_thread::sleep_for(300ms);
	EXPECT_TRUE(watcher.messages().empty()) << "published: " << watcher.messages()[0].topic;
	ASSERT_TRUE(mqtt_reconnect_stop());
	controller_.join();

	ScopedEnv presence("VEHICLED_PRESENCE", "on");
	settings_reload();
	testing::internal::CaptureStderr();
	start_controller();
	bool subscribed = wait_subscribed(2, 20s);
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(subscribed) << home.log();
	EXPECT_NE(err.find("Connection failed with code 154\n"), std::string::npos) << err;
	EXPECT_EQ(log_count("[WARN] MQTT broker refuses the presence will: reason 154"), 1) << home.log();
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	EXPECT_TRUE(wait_log("message_type: 9999", 1));
}

// Presence for the app (VEHICLED_PRESENCE=on): the retained "online" after every accepted connection, "offline" from
// a clean stop (the will covers the deaths, tested with the process in tests/e2e).
TEST_F(MqttLink, PresenceOnlineOnConnectOfflineOnCleanStop)
{
	ScopedEnv presence("VEHICLED_PRESENCE", "on");
	settings_reload();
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

// The dynamic-security plugin of mosquitto answers a subscription its roles do not grant with
// reason 135 in the SUBACK: one error line per topic on every connection, and the status says
// the device is not subscribed. The plugin's configuration: made by mosquitto_ctrl, then the
// user "vehicled" added with the admin's password and no role.
TEST_F(MqttLink, RefusedSubscriptionsAreSaidOnEveryConnection)
{
	std::string plugin;
	for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
		std::string path = std::string(dir) + "/mosquitto_dynamic_security.so";
		if (access(path.c_str(), R_OK) == 0 && plugin.empty())
			plugin = path;
	}
	if (plugin.empty() || access("/usr/bin/mosquitto_ctrl", X_OK) != 0)
		GTEST_SKIP() << "mosquitto's dynamic-security plugin is not installed";
	std::string conf = broker.dir() + "/dynsec.json";
	ASSERT_EQ(std::system(("/usr/bin/mosquitto_ctrl dynsec init " + conf + " admin qorvu >/dev/null").c_str()), 0);
	JsonPtr doc(cJSON_Parse(read_file(conf).c_str()));
	ASSERT_TRUE(doc);
	cJSON* clients = cJSON_GetObjectItem(doc.get(), "clients");
	cJSON* device = cJSON_Duplicate(cJSON_GetArrayItem(clients, 0), true);
	cJSON_ReplaceItemInObject(device, "username", cJSON_CreateString("vehicled"));
	cJSON_DeleteItemFromObject(device, "roles");
	cJSON_AddItemToArray(clients, device);
	JsonText text(cJSON_Print(doc.get()));
	write_file(conf, text.get(), 0666);
	broker.set_extra_config("plugin " + plugin + "\nplugin_opt_config_file " + conf + "\n");
	broker.stop();
	broker.start();

	start_controller();
	for (int connection = 1; connection <= 2; connection++) {
		SCOPED_TRACE("connection " + std::to_string(connection));
		ASSERT_TRUE(wait_log("refused by the broker: reason 135", 2 * connection, 15s)) << home.log();
		EXPECT_EQ(log_count("[ERROR] MQTT subscription to " + APP_TOPIC + " refused by the broker: reason 135 (Not authorized)"),
			  connection);
		EXPECT_EQ(log_count("[ERROR] MQTT subscription to " + SER_TOPIC + " refused by the broker: reason 135 (Not authorized)"),
			  connection);
		EXPECT_TRUE(mqtt_subscriptions_refused());
		char status[160];
		service_status_text(status, sizeof status, mqtt_link_up(), "car0101", -1, mqtt_subscriptions_refused());
		EXPECT_STREQ(status, "connected to the broker, not subscribed (refused), car0101, no command yet");
		if (connection == 1) {
			broker.stop();
			broker.start();
		}
	}
}

// mosquitto's plain acl_file grants every SUBSCRIBE and then delivers nothing; what shows the
// refusal is the QoS 1 presence publication, answered with PUBACK reason 135: one error line
// per connection naming the user name and the topic.
TEST_F(MqttLink, RefusedPresencePublicationNamesTheUser)
{
	ScopedEnv presence("VEHICLED_PRESENCE", "on");
	settings_reload();
	write_file(broker.dir() + "/acl", "user vehicled\ntopic read app2dev/#\ntopic read ser2dev/#\n", 0644);
	broker.set_extra_config("acl_file " + broker.dir() + "/acl\n");
	broker.stop();
	broker.start();
	start_controller();
	ASSERT_TRUE(wait_log("[ERROR] MQTT publication on " + STATE_TOPIC +
				     " refused by the broker for user vehicled: reason 135 (Not authorized)", 1, 15s))
		<< home.log();
	EXPECT_FALSE(mqtt_subscriptions_refused()) << "this broker granted the subscriptions";
	broker.stop();
	broker.start();
	EXPECT_TRUE(wait_log("refused by the broker for user vehicled", 2, 20s));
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

// Reports published on another thread while the network loop runs arrive whole and in order,
// and a message for the controller is still handled meanwhile.
TEST_F(MqttLink, PublishesFromOtherThreadsArriveWholeAndInOrder)
{
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	const std::string topic = std::string("dev2app/") + DEVICE_ID;
	ASSERT_TRUE(app.subscribe(topic));
	std::this_thread::sleep_for(200ms);
	constexpr int REPORTS = 200;
	std::thread reporter([&] {
		for (int i = 0; i < REPORTS; i++) {
			std::string text = "report " + std::to_string(i);
			mqtt_publish_text(topic.c_str(), text.c_str(), text.size());
			std::this_thread::sleep_for(1ms);   // apart, as the tank's reports are
		}
	});
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	reporter.join();
	ASSERT_EQ(app.wait_count(topic, REPORTS, 10s), static_cast<size_t>(REPORTS));
	auto got = app.messages(topic);
	for (int i = 0; i < REPORTS; i++)
		EXPECT_EQ(got[static_cast<size_t>(i)].payload, "report " + std::to_string(i));
	EXPECT_TRUE(wait_log("message_type: 9999", 1));
}

// A broker that refuses the login: the broker's refusal on standard error and at fatal level,
// the loop's error line and the operator's line naming the reason beside it, the client
// cleaned up and the link marked down; the client connects by itself once the broker accepts
// the password.
TEST_F(MqttLink, RefusedLoginThenRecovery)
{
	broker.set_password("vehicled", "another-password");
	broker.stop();
	broker.start();
	testing::internal::CaptureStderr();
	SleepRecorder sleeps;
	start_controller();
	bool refused = wait_log("[FATAL] Connection failed", 3, 20s);
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(refused) << home.log();
	EXPECT_NE(err.find("Connection failed with code 135\n"), std::string::npos) << err;
	std::string log = home.log();
	size_t fatal = log.find("[FATAL] Connection failed\n");
	size_t loop = log.find("[WARN] mqtt loop error: ", fatal);
	ASSERT_NE(loop, std::string::npos) << log;
	size_t reason = log.find("[WARN] MQTT login refused by the broker: reason 135 (Not authorized)\n", loop);
	ASSERT_NE(reason, std::string::npos) << log;
	size_t clean = log.find("[NOTICE] 清理成功\n", reason);
	ASSERT_NE(clean, std::string::npos) << log;
	EXPECT_NE(log.find("[WARN] mqtt disconnected ...\n", clean), std::string::npos) << log;

	broker.set_password("vehicled", "qorvu");
	broker.stop();
	broker.start();
	ASSERT_TRUE(wait_subscribed(1, 30s));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	ASSERT_TRUE(app.publish(APP_TOPIC, PROBE));
	EXPECT_TRUE(wait_log("message_type: 9999", 1));
	EXPECT_EQ(g_mqtt_grc.load(), 0);
}

struct mosquitto* no_client();

// The MQTT thread's log, record by record, for each row of its failure table and for a
// connection accepted: what it writes up to the point where it waits again (connected, ended,
// or in the pause before its next attempt), and standard error.
TEST_F(MqttLink, Transcript)
{
	enum Case { ACCEPTED, NO_FIRST_CLIENT, CONNECT_FAILS, LOGIN_REFUSED };
	const struct {
		const char* name;
		Case kind;
		Transcript expected;
		const char* err;
	} rows[] = {
		{"accepted", ACCEPTED, {{"DEBUG", "Connected to broker"}}, ""},
		{"connect call fails", CONNECT_FAILS,
		 {{"WARN", "Failed to connect to broker: <*>"}, {"NOTICE", "清理成功"}}, ""},
		{"broker refuses the login", LOGIN_REFUSED,
		 {{"FATAL", "Connection failed"}, {"WARN", "mqtt loop error: <*>"},
		  {"WARN", "MQTT login refused by the broker: reason 135 (Not authorized)"}, {"NOTICE", "清理成功"},
		  {"WARN", "mqtt disconnected ..."}},
		 "Connection failed with code 135\n"},
		{"first client cannot be created", NO_FIRST_CLIENT,   // last: the thread that ended stays stopped
		 {{"FATAL", "Failed to create Mosquitto client"}, {"FATAL", "mqtt_init failed"}}, ""},
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		LogTail tail(home);
		StderrCapture err;
		switch (row.kind) {
		case ACCEPTED:
			start_controller();
			ASSERT_TRUE(wait_subscribed(1));
			std::this_thread::sleep_for(200ms); // nothing more comes
			break;
		case NO_FIRST_CLIENT:
			mqtt_set_client_factory(no_client);
			start_controller();
			ASSERT_TRUE(wait_log("mqtt_init failed", 1));
			controller_.join();
			mqtt_set_client_factory(nullptr);
			break;
		case CONNECT_FAILS:
		case LOGIN_REFUSED:
			if (row.kind == LOGIN_REFUSED)
				broker.set_password("vehicled", "another-password");
			broker.stop();
			if (row.kind == LOGIN_REFUSED)
				broker.start();
			pauses_.reset();
			hold_pauses();
			start_controller();
			// Either waits in the pause before its next attempt.
			ASSERT_TRUE(wait_until([&] { return pauses_.parked() == 1; }, 20s));
			break;
		}
		Transcript logged = tail.take();
		std::string errors = err.take();
		EXPECT_TRUE(same_transcript(row.expected, logged));
		EXPECT_EQ(errors, row.err);
		pauses_.release_all();
		if (row.kind == NO_FIRST_CLIENT) {
			EXPECT_TRUE(mqtt_reconnect_stop(1s)); // already ended; readies the next start
		} else {
			stop_mqtt_thread(controller_);
		}
		recorder_.reset();
		broker.set_password("vehicled", "qorvu");
		broker.stop();
		broker.start();
	}
}

// A refused login is paced as a connect that fails at once: one attempt per pause, each
// with its lines (the refusal at fatal level, the loop's error, the reason, the clean-up, the
// disconnect), the pauses 2, 4, 8, 10, 10 s through the sleep seam; once the broker has
// accepted a session, the next refusal waits 2 s again.
TEST_F(MqttLink, RefusedLoginsArePacedLikeFailedConnects)
{
	broker.set_password("vehicled", "another-password");
	broker.stop();
	broker.start();
	hold_pauses();
	testing::internal::CaptureStderr();
	start_controller();
	const std::vector<int64_t> schedule = {2, 4, 8, 10, 10};
	for (size_t attempt = 1; attempt <= schedule.size(); attempt++) {
		SCOPED_TRACE("attempt " + std::to_string(attempt));
		ASSERT_TRUE(wait_until([&] { return pauses_.parked() == static_cast<int>(attempt); }, 15s)) << home.log();
		const int n = static_cast<int>(attempt);
		EXPECT_EQ(broker.log_count("Sending CONNACK to 127.0.0.1 (0, 135)"), n) << "one attempt per pause";
		for (const char* line : {"[FATAL] Connection failed\n", "[WARN] mqtt loop error: ",
					 "[WARN] MQTT login refused by the broker: reason 135 (Not authorized)\n",
					 "[NOTICE] 清理成功\n", "[WARN] mqtt disconnected ...\n"})
			EXPECT_EQ(log_count(line), n) << line;
		EXPECT_EQ(pauses_.requests().back(), schedule[attempt - 1] * 1000000000LL);
		pauses_.release_one();
	}
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_GE(count_of(err, "Connection failed with code 135\n"), static_cast<int>(schedule.size()));

	// Accepted once: the back-off starts again at 2 s.
	ASSERT_TRUE(wait_until([&] { return pauses_.parked() == static_cast<int>(schedule.size()) + 1; }, 15s));
	broker.set_password("vehicled", "qorvu");
	broker.stop();
	broker.start();
	pauses_.release_one();
	ASSERT_TRUE(wait_subscribed(1, 20s)) << home.log();
	size_t parked = static_cast<size_t>(pauses_.parked());
	broker.set_password("vehicled", "another-password");
	broker.stop();
	broker.start();
	ASSERT_TRUE(wait_until([&] { return static_cast<size_t>(pauses_.parked()) == parked + 1; }, 20s)) << home.log();
	EXPECT_EQ(pauses_.requests().back(), 2000000000LL);
}

// A rebuild pause after a connect that failed at once: d seconds.
void expect_pause(int64_t seen_ns, int64_t d_s, size_t i)
{
	EXPECT_EQ(seen_ns, d_s * 1000000000LL) << "pause " << i;
}

struct mosquitto* no_client()
{
	return nullptr;
}

std::atomic<int> s_clients_made{0};

// The second and third clients cannot be created.
struct mosquitto* second_and_third_fail()
{
	int n = s_clients_made++;
	return n == 1 || n == 2 ? nullptr : mosquitto_new(nullptr, true, nullptr);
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
// with its lower-case m, and at once a new attempt (no pause), until one is created; only the
// connects that fail pause.
TEST_F(MqttLink, ClientThatCannotBeRecreatedIsTriedAgainAtOnce)
{
	broker.stop(); // the first client's connect fails, so the client is rebuilt
	s_clients_made = 0;
	mqtt_set_client_factory(second_and_third_fail);
	hold_pauses();
	start_controller();
	// Pause 1 after the first failed connect; after it two creations fail, the fourth client
	// is made and its connect fails: pause 2.
	ASSERT_TRUE(wait_until([&] { return pauses_.parked() == 1; }, 15s));
	pauses_.release_one();
	ASSERT_TRUE(wait_until([&] { return pauses_.parked() == 2; }, 15s));
	EXPECT_EQ(s_clients_made.load(), 4);
	EXPECT_EQ(pauses_.requests(), (std::vector<int64_t>{2000000000LL, 4000000000LL}));
	std::string log = home.log();
	size_t at = 0;
	for (int failure = 0; failure < 2; failure++) {
		size_t create = log.find("[FATAL] Failed to create Mosquitto client\n", at);
		ASSERT_NE(create, std::string::npos) << log;
		size_t clean = log.find("[NOTICE] 清理成功\n", create);
		ASSERT_NE(clean, std::string::npos) << log;
		at = log.find("[ERROR] Failed to create mosquitto client\n", clean);
		ASSERT_NE(at, std::string::npos) << log;
		at++;
	}
	EXPECT_EQ(log.find("mqtt_init failed"), std::string::npos) << "the thread goes on";

	mqtt_set_client_factory(nullptr);
	broker.start();
	pauses_.release_all();
	EXPECT_TRUE(wait_subscribed(1, 30s));
}

// A connect that fails at once (nothing listens) is followed by a pause of 2, 4, 8, 10, 10 s,
// through the sleep seam, instead of the next attempt at once, which against an unreachable
// broker fills the card with its lines. Meanwhile another thread publishes without pause, so a
// publish on a client being destroyed would show (under the sanitizer).
TEST_F(MqttLink, FailedConnectsPauseTwoToTenSeconds)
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
	EXPECT_GE(count_of(log, "清理成功"), 6);

	broker.start();
	EXPECT_TRUE(wait_subscribed(1));
}

// A stand-in broker on loopback that records each connection's time and CONNECT packet and
// then either closes it at once or answers CONNACK (accepted) first and then closes it.
class ClosingBroker {
public:
	ClosingBroker()
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		struct sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		for (int attempt = 0; attempt < 20; attempt++) {
			port_ = free_port();
			addr.sin_port = htons(static_cast<uint16_t>(port_));
			if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
				break;
		}
		listen(fd_, 8);
		thread_ = std::thread([this] { serve(); });
	}
	~ClosingBroker()
	{
		stop_ = true;
		shutdown(fd_, SHUT_RDWR);
		close(fd_);
		thread_.join();
	}
	int port() const { return port_; }
	void accept_sessions(bool yes) { connack_ = yes; }
	struct Connection {
		std::chrono::steady_clock::time_point at;
		std::vector<unsigned char> connect;
	};
	std::vector<Connection> connections()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return connections_;
	}
	bool wait_connections(size_t n, std::chrono::milliseconds timeout)
	{
		return wait_until([&] { return connections().size() >= n; }, timeout);
	}

private:
	void serve()
	{
		while (!stop_) {
			int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				continue;
			Connection conn{std::chrono::steady_clock::now(), {}};
			unsigned char buf[512];
			struct timeval tv{2, 0};
			setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
			ssize_t n = recv(c, buf, sizeof buf, 0);
			if (n > 0)
				conn.connect.assign(buf, buf + n);
			if (connack_) {
				const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
				send(c, connack, sizeof connack, MSG_NOSIGNAL);
				std::this_thread::sleep_for(50ms);
			}
			close(c);
			std::lock_guard<std::mutex> guard(lock_);
			connections_.push_back(conn);
		}
	}
	int fd_ = -1;
	int port_ = 0;
	std::atomic<bool> stop_{false};
	std::atomic<bool> connack_{true};
	std::mutex lock_;
	std::vector<Connection> connections_;
	std::thread thread_;
};

// What a CONNECT says: protocol level, flags, keep-alive, the length of its properties and the
// client identifier (MQTT 5: fixed header, "MQTT", level, flags, keep-alive, properties, then
// the payload's client identifier).
struct ConnectFields {
	int level = -1, flags = -1, keepalive = -1, properties = -1;
	std::vector<unsigned char> property_bytes;
	std::string client_id;
	bool has_client_id = false;
};
ConnectFields parse_connect(const std::vector<unsigned char>& p)
{
	ConnectFields f;
	size_t i = 1;
	while (i < p.size() && (p[i] & 0x80))   // remaining length
		i++;
	i++;
	if (p.size() < i + 10 || p[0] != 0x10 || std::string(p.begin() + i + 2, p.begin() + i + 6) != "MQTT")
		return f;
	i += 6;
	f.level = p[i++];
	f.flags = p[i++];
	f.keepalive = p[i] << 8 | p[i + 1];
	i += 2;
	f.properties = p[i++];   // short enough for one byte here
	if (i + static_cast<size_t>(f.properties) > p.size())
		return f;
	f.property_bytes.assign(p.begin() + i, p.begin() + i + f.properties);
	i += static_cast<size_t>(f.properties);
	if (i + 2 > p.size())
		return f;
	size_t len = static_cast<size_t>(p[i] << 8 | p[i + 1]);
	if (i + 2 + len <= p.size()) {
		f.client_id.assign(p.begin() + i + 2, p.begin() + i + 2 + len);
		f.has_client_id = true;
	}
	return f;
}

// The library's loop and back-off as a broker sees them. Every CONNECT: MQTT 5, clean start
// with user name and password and no will (flags 0xC2), keep-alive 60 s, the maximum packet
// size of ours (64 KiB and 1 KiB of room: 66,560) before the library's own receive maximum of
// 20, and an empty client identifier, for which the broker makes a random one for every client. A broker that accepts the
// session and then drops it sees the next attempt 2 s later each time (the back-off starts
// again after each accepted CONNACK); one that drops every connection before CONNACK sees
// 2 s, then 8 s. Real time, with generous bounds.
TEST(MqttBackOff, LibraryPausesAndTheConnectAsTheBrokerSeesThem)
{
	TempHome home;
	home.write("Deviceld.txt", std::string(DEVICE_ID) + "\n");
	home.open_log();
	set_topics(DEVICE_ID);
	ClosingBroker fake;
	ScopedEnv host("VEHICLED_BROKER_HOST", "127.0.0.1");
	ScopedEnv port("VEHICLED_BROKER_PORT", std::to_string(fake.port()));
	ScopedEnv user("VEHICLED_BROKER_USER", "vehicled");
	ScopedEnv password("VEHICLED_BROKER_PASSWORD", "qorvu");
	settings_reload();
	std::thread controller([] { thread_mqtt_reconnect(nullptr); });
	bool got = fake.wait_connections(3, 20s);
	fake.accept_sessions(false);
	got = got && fake.wait_connections(5, 30s);
	EXPECT_TRUE(mqtt_reconnect_stop());
	controller.join();
	ASSERT_TRUE(got) << fake.connections().size() << " connections\n" << home.log();

	auto conns = fake.connections();
	for (const auto& c : conns) {
		ConnectFields f = parse_connect(c.connect);
		EXPECT_EQ(f.level, 5);
		EXPECT_EQ(f.flags, 0xC2) << "user name, password, clean start, no will";
		EXPECT_EQ(f.keepalive, 60);
		EXPECT_EQ(f.property_bytes, (std::vector<unsigned char>{0x27, 0x00, 0x01, 0x04, 0x00, 0x21, 0x00, 0x14}));
		EXPECT_TRUE(f.has_client_id);
		EXPECT_EQ(f.client_id, "");
	}
	auto gap_s = [&](size_t i) {
		return std::chrono::duration<double>(conns[i].at - conns[i - 1].at).count();
	};
	// Connections 1 and 2 were accepted, so 3 and 4 follow after the first pause each time;
	// 4 was not, so 5 follows after the second.
	for (size_t i : {1u, 2u, 3u}) {
		EXPECT_GE(gap_s(i), 1.5) << "gap before connection " << i + 1;
		EXPECT_LE(gap_s(i), 4.5) << "gap before connection " << i + 1;
	}
	EXPECT_GE(gap_s(4), 7.0);
	EXPECT_LE(gap_s(4), 10.5);
}

// The maximum packet size in the CONNECT, as a stand-in broker reads it: announced by default
// and for any bound set (the bound in KiB and 1 KiB of room for header and topic), absent
// with 0, which leaves the library's receive maximum of 20 as the only property.
TEST(MqttConnect, PacketBoundAnnouncedByDefaultAndAbsentWithZero)
{
	TempHome home;
	home.open_log();
	set_topics(DEVICE_ID);
	const struct {
		const char* setting;   // VEHICLED_MQTT_MAX_PACKET_KB, nullptr: unset
		std::vector<unsigned char> properties;
	} rows[] = {
		{nullptr, {0x27, 0x00, 0x01, 0x04, 0x00, 0x21, 0x00, 0x14}},   // 65,536 + 1,024
		{"64", {0x27, 0x00, 0x01, 0x04, 0x00, 0x21, 0x00, 0x14}},
		{"1", {0x27, 0x00, 0x00, 0x08, 0x00, 0x21, 0x00, 0x14}},       // 1,024 + 1,024
		{"0", {0x21, 0x00, 0x14}},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.setting ? r.setting : "unset");
		ClosingBroker fake;
		ScopedEnv host("VEHICLED_BROKER_HOST", "127.0.0.1");
		ScopedEnv port("VEHICLED_BROKER_PORT", std::to_string(fake.port()));
		ScopedEnv user("VEHICLED_BROKER_USER", "vehicled");
		std::optional<ScopedEnv> bound;
		if (r.setting)
			bound.emplace("VEHICLED_MQTT_MAX_PACKET_KB", r.setting);
		else
			unsetenv("VEHICLED_MQTT_MAX_PACKET_KB");
		settings_reload();
		std::thread controller([] { thread_mqtt_reconnect(nullptr); });
		bool got = fake.wait_connections(1, 10s);
		EXPECT_TRUE(mqtt_reconnect_stop());
		controller.join();
		ASSERT_TRUE(got);
		ConnectFields f = parse_connect(fake.connections()[0].connect);
		EXPECT_EQ(f.level, 5);
		EXPECT_EQ(f.flags, 0xC2);
		EXPECT_EQ(f.property_bytes, r.properties);
	}
	settings_reload();
}

// A broker that takes the connection and never answers: one warn line 10 s after the
// connect (real time, generous bounds), and no other; the library keeps waiting by its own
// timing. A broker that answers leaves no such line.
TEST_F(MqttLink, OneLineWhenNoConnackComesWithinTenSeconds)
{
	const std::string line = "has not answered the connect within 10 s (no CONNACK)";
	{
		SilentListener silent;
		ScopedEnv port("VEHICLED_BROKER_PORT", std::to_string(silent.port()));
		settings_reload();
		auto start = std::chrono::steady_clock::now();
		start_controller();
		ASSERT_TRUE(wait_log(line, 1, 25s)) << home.log();
		double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		EXPECT_GE(after_s, 9.5);
		EXPECT_LE(after_s, 20.0);
		EXPECT_EQ(log_count("[WARN] MQTT broker 127.0.0.1:" + std::to_string(silent.port()) + " " + line +
				    ": still waiting, the library gives up after 60 s without an answer\n"),
			  1)
			<< home.log();
		std::this_thread::sleep_for(1500ms);
		EXPECT_EQ(log_count(line), 1);
		EXPECT_EQ(log_count("清理成功"), 0) << "the attempt goes on";
		ASSERT_TRUE(mqtt_reconnect_stop());
		controller_.join();
	}
	settings_reload();
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	std::this_thread::sleep_for(11s);
	EXPECT_EQ(log_count(line), 1) << "a broker that answers leaves no such line";
}

// A link lost and a broker that stays away: the library's own attempts bring no CONNACK, and
// 20 s after the loss (its longest pause and the 10 s wait) one line says so; once the broker
// is back the vehicle comes back without another.
TEST_F(MqttLink, OneLineWhenNoConnackComesAfterALostLink)
{
	const std::string line = "[WARN] MQTT broker 127.0.0.1:" + std::to_string(broker.port()) +
				 " has not accepted a connection within 20 s of the lost link (no CONNACK): unreachable, "
				 "or it takes the connection and does not answer; the library keeps trying\n";
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	broker.stop();
	auto lost = std::chrono::steady_clock::now();
	ASSERT_TRUE(wait_log(line, 1, 35s)) << home.log();
	double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
	EXPECT_GE(after_s, 19.0);
	EXPECT_LE(after_s, 30.0);
	broker.start();
	ASSERT_TRUE(wait_subscribed(2, 20s));
	EXPECT_EQ(log_count("no CONNACK"), 1) << home.log();
}

// The random share before a reconnection (VEHICLED_RECONNECT_JITTER_MS): none for a span of
// 0, within the span otherwise, and spread over it, so that vehicles dropped together do not
// come back together.
TEST(ReconnectJitter, NoneByDefaultAndSpreadOverItsSpan)
{
	EXPECT_EQ(reconnect_jitter_ms(0), 0);
	int low = 2000, high = -1;
	std::set<int> tenths;
	for (int i = 0; i < 2000; i++) {
		int j = reconnect_jitter_ms(2000);
		low = std::min(low, j);
		high = std::max(high, j);
		tenths.insert(j / 100);
	}
	EXPECT_GE(low, 0);
	EXPECT_LT(high, 2000);
	EXPECT_EQ(tenths.size(), 20u) << "every tenth of a second of the range is drawn";
}

// The Wi-Fi change's world for the slow-request tests: NetworkManager's profiles in a
// directory of the test's own, the device on "home", a change to "absent" that finds no such
// network (report 5) and falls back to "home".
struct WifiChangeWorld {
	explicit WifiChangeWorld(FakeTools& tools)
	{
		settings_reload();
		tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n");
		tools.rule("nmcli", "connect absent", 10, "Error: No network with SSID 'absent' found.\n");
		tools.rule("nmcli", "connect home", 0, "Device 'wlan0' successfully activated with 'a1b2'.\n");
		tools.rule("iwgetid", "*", 0, "home\n");
	}
	~WifiChangeWorld() { remove_tree(nm_dir); }
	std::string nm_dir = make_temp_dir("vehicled-nm");
	ScopedEnv nm{"VEHICLED_NM_CONNECTIONS_DIR", nm_dir + "/"};
	ScopedEnv internet{"VEHICLED_INTERNET_HOST", "internet.test"};
};

// A Wi-Fi change holds the MQTT thread through its 15 s settle (here a sleep of the seam that
// lasts until the test lets it go), and every message behind it waits: a second change, two
// drive commands and a probe sent meanwhile reach nothing until it returns. Then the second
// change and the probe run in arrival order, the reports of both changes first; the two drive
// commands, given while the request held the thread, are dropped with one warn line and never
// reach the board. The first drive command sent after the requests ended is applied.
TEST_F(MqttLink, MessagesBehindAWifiChangeKeepTheirOrderAndStaleDrivesAreDropped)
{
	// A's network is out of range (report 5), B's pass phrase is wrong (report 6); both fall
	// back to the network they left.
	WifiChangeWorld world(tools);
	tools.rule("nmcli", "connect cafe", 4, "Error: Connection activation failed: (7) Secrets were required, but not provided.\n");

	// The change parked in its 15 s settle wait; whatever happens below, the MQTT thread is let
	// go before the test's state goes.
	SleepHold settle(15000000000LL);

	wiringPiSetup();
	device_init(101);
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient backend(broker.port());
	ASSERT_TRUE(backend.subscribe(DEVICE_ID));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());

	const std::string second = R"({"head":{"message_type":2004},"body":{"wifi_ssid":"cafe","wifi_password":"pw-b"}})";
	ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"absent","wifi_password":"pw-a"}})"));
	ASSERT_TRUE(app.publish(APP_TOPIC, second));
	ASSERT_TRUE(settle.wait_held(1, 10s));
	// The 0101 car's channel 21: forward 200 is 55, reverse 50 is 76.
	const simboard::PinState before = simboard::pin(21);
	const std::string forward = gated(3, "tok-wifi", R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})");
	const std::string reverse = gated(3, "tok-wifi", R"("pwm_ctrl":{"type":1,"mode":2,"val":50},"pin_setctrl":{})");
	// A pin command is dropped alike (the 0101 car's pin 23 stays low).
	const std::string pin_on = gated(4, "tok-wifi", R"("pin_setctrl":{"pin":23,"val":1},"pwm_ctrl":{})");
	app.publish(APP_TOPIC, forward);
	app.publish(APP_TOPIC, PROBE);
	app.publish(APP_TOPIC, pin_on);
	app.publish(APP_TOPIC, reverse);
	// All of it has reached the controller's socket while the first change runs.
	const size_t sent = second.size() + forward.size() + std::strlen(PROBE) + pin_on.size() + reverse.size();
	ASSERT_TRUE(wait_until([&] { return controller_queued() >= sent; }, 10s)) << controller_queued() << " < " << sent;
	EXPECT_EQ(log_count("typeTemp:"), 0);
	auto reports = [&] {
		std::vector<std::string> out;
		for (const auto& m : backend.messages(DEVICE_ID))
			if (m.payload.find(R"("message_type":3004)") != std::string::npos)
				out.push_back(m.payload);
		return out;
	};
	EXPECT_TRUE(reports().empty());
	EXPECT_EQ(log_count("进入修改WiFi"), 0);

	settle.release();
	ASSERT_TRUE(wait_until([&] { return reports().size() >= 2; }, 10s));
	EXPECT_EQ(reports(), (std::vector<std::string>{
		R"({"body":{"wifi_status":5,"wifi_ssid":"home"},"head":{"message_type":3004}})",
		R"({"body":{"wifi_status":6,"wifi_ssid":"home"},"head":{"message_type":3004}})"}));
	EXPECT_TRUE(wait_log("进入修改WiFi", 2));
	const std::string dropped = "[WARN] Dropped 3 drive and pin commands that waited behind message 2004 (";
	ASSERT_TRUE(wait_log(dropped, 1)) << home.log();
	EXPECT_EQ(log_count("message_type: 9999"), 1);
	EXPECT_EQ(log_count("typeTemp:"), 0);
	EXPECT_EQ(log_count("pinTemp:"), 0);
	EXPECT_EQ(simboard::pin(23).level, 0) << "a stale pin command reached the board";
	EXPECT_EQ(simboard::pin(21).pwm_writes, before.pwm_writes) << "a stale drive command reached the board";
	EXPECT_EQ(simboard::pin(21).pwm_value, before.pwm_value);

	// A command given after the requests ended drives.
	app.publish(APP_TOPIC, reverse);
	ASSERT_TRUE(wait_until([] { return simboard::pin(21).pwm_value == 76; }, 5s));
	EXPECT_EQ(log_count("typeTemp:"), 1);
	std::string log = home.log();
	size_t second_change = log.find("进入修改WiFi", log.find("进入修改WiFi") + 1);
	size_t probe = log.find("message_type: 9999");
	size_t line = log.find(dropped);
	size_t applied = log.find("valTemp:50");
	ASSERT_NE(applied, std::string::npos) << log;
	EXPECT_LT(second_change, probe);
	EXPECT_LT(probe, line);
	EXPECT_LT(line, applied);
	EXPECT_EQ(count_of(log, dropped), 1);
	g_device_type = 0;
}

// More drive commands than the controller's socket holds, given while a Wi-Fi change holds the
// MQTT thread: the broker keeps the rest (TCP flow control) and sends it only as the socket is
// read after the change ended. Those commands were given during the change too, and none of
// them reaches the board; the one line counts them all. The first command after it drives.
TEST_F(MqttLink, DriveCommandsTheBrokerHeldBackBehindAFullSocketAreDroppedToo)
{
	WifiChangeWorld world(tools);
	SleepHold settle(15000000000LL);

	wiringPiSetup();
	device_init(101);
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient watcher(broker.port());
	ASSERT_TRUE(watcher.subscribe(APP_TOPIC));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"absent","wifi_password":"pw-a"}})"));
	ASSERT_TRUE(settle.wait_held(1, 10s));
	// 2000 commands of some 300 bytes: several times what a socket's receive buffer takes.
	const simboard::PinState before = simboard::pin(21);
	const std::string forward = gated(3, "tok-full", R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})" +
							     std::string(",\"pad\":\"") + std::string(120, 'p') + "\"");
	constexpr size_t COMMANDS = 2000;
	for (size_t i = 0; i < COMMANDS; i++)
		ASSERT_TRUE(app.publish(APP_TOPIC, forward));
	// The broker has taken them all (another subscriber got them), and the controller's socket
	// holds only part of them.
	ASSERT_EQ(watcher.wait_count(APP_TOPIC, COMMANDS + 1, 30s), COMMANDS + 1);
	ASSERT_LT(controller_queued(), COMMANDS * forward.size()) << "the socket took everything";
	settle.release();
	const std::string dropped = "[WARN] Dropped " + std::to_string(COMMANDS) +
				    " drive and pin commands that waited behind message 2004 (";
	ASSERT_TRUE(wait_log(dropped, 1, 30s)) << log_count("typeTemp:") << " applied\n" << home.log().substr(0, 4000);
	EXPECT_EQ(log_count("typeTemp:"), 0);
	EXPECT_EQ(simboard::pin(21).pwm_writes, before.pwm_writes) << "a stale drive command reached the board";
	const std::string reverse = gated(3, "tok-full", R"("pwm_ctrl":{"type":1,"mode":2,"val":50},"pin_setctrl":{})");
	ASSERT_TRUE(app.publish(APP_TOPIC, reverse));
	ASSERT_TRUE(wait_until([] { return simboard::pin(21).pwm_value == 76; }, 5s));
	EXPECT_EQ(log_count("typeTemp:"), 1);
	EXPECT_EQ(log_count("Dropped "), 1);
	g_device_type = 0;
}

// Ten scans sent back to back with a slow nmcli are all answered, in arrival order, each
// holding the messages behind it. The drive commands sent right after them had arrived before
// the scans ended: they are dropped, with one warn line, and never reach the board; one sent
// after the last answer drives. Judged by the effects too: the replies the back-end reads,
// nmcli's calls (each scan's two, one scan after the other) and the board's trace.
TEST_F(MqttLink, BurstOfSlowScansAllAnsweredInOrderAndTheDrivesBehindThemDropped)
{
	constexpr int NMCLI_MS = 100;
	tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:home\n", NMCLI_MS);
	tools.rule("nmcli", "SSID,SIGNAL", 0, "home:80\ncafe:40\n", NMCLI_MS);
	wiringPiSetup();
	device_init(101);
	simboard::record(true);
	simboard::clear_history();
	start_controller();
	ASSERT_TRUE(wait_subscribed(1));
	MqttTestClient backend(broker.port());
	ASSERT_TRUE(backend.subscribe(DEVICE_ID));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	constexpr int SCANS = 10;
	for (int i = 0; i < SCANS; i++)
		ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":2003},"body":{}})"));
	auto drive = [](int v) {
		return gated(3, "tok-scan", R"("pwm_ctrl":{"type":1,"mode":1,"val":)" + std::to_string(v) + R"(},"pin_setctrl":{})");
	};
	const int vals[] = {150, 160, 170};
	for (int v : vals)
		ASSERT_TRUE(app.publish(APP_TOPIC, drive(v)));
	auto replies = [&] {
		size_t n = 0;
		for (const auto& m : backend.messages(DEVICE_ID))
			n += m.payload.find("\"message_type\":\t3003") != std::string::npos ||
			     m.payload.find("\"message_type\": 3003") != std::string::npos ||
			     m.payload.find("\"message_type\":3003") != std::string::npos;
		return n;
	};
	ASSERT_TRUE(wait_until([&] { return replies() >= static_cast<size_t>(SCANS); }, 30s)) << replies();
	const std::string dropped = "[WARN] Dropped 3 drive and pin commands that waited behind message 2003 (";
	ASSERT_TRUE(wait_log(dropped, 1)) << home.log();
	std::string log = home.log();
	size_t at = 0;
	for (int i = 0; i < SCANS; i++) {
		at = log.find("进入查询WiFi", at);
		ASSERT_NE(at, std::string::npos) << "scan " << i << " not answered\n" << log;
		at++;
	}
	EXPECT_GT(log.find(dropped), at);
	EXPECT_EQ(log_count("typeTemp:"), 0);
	EXPECT_EQ(replies(), static_cast<size_t>(SCANS));

	// Each scan's two calls, one scan after the other, each started after the one before
	// had answered.
	auto calls = tools.calls("nmcli");
	auto starts = tools.call_starts("nmcli");
	ASSERT_EQ(calls.size(), static_cast<size_t>(2 * SCANS));
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i][3], i % 2 ? "SSID,SIGNAL" : "ACTIVE,SSID") << i;
		if (i > 0) {
			EXPECT_GE(starts[i] - starts[i - 1], NMCLI_MS * 1000000LL) << i;
		}
	}
	auto throttle_writes = [] {
		std::vector<long> throttle;
		for (const auto& c : simboard::history())
			if (c.name == "pwmWrite" && c.args.size() == 2 && c.args[0] == 21 && c.args[1] != 75)
				throttle.push_back(c.args[1]);
		return throttle;
	};
	EXPECT_TRUE(throttle_writes().empty()) << "a stale drive command reached the board";
	// After the last answer: applied (forward 180 is 57 on the 0101 car's channel 21).
	ASSERT_TRUE(app.publish(APP_TOPIC, drive(180)));
	ASSERT_TRUE(wait_log("valTemp:180", 1));
	EXPECT_EQ(throttle_writes(), std::vector<long>{57});
	EXPECT_EQ(log_count("typeTemp:"), 1);
	EXPECT_EQ(log_count("Dropped "), 1);
	simboard::record(false);
	g_device_type = 0;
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
