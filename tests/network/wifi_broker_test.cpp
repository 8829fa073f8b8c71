// The scan over a real broker: a test client plays the app, sends a 2003 request on
// "app2dev/<id>" and reads the formatted 3003 reply on the bare-identifier topic. The
// controller's MQTT thread runs in-process; nmcli is a fake.
#include "broker.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "messaging/mqtt_client.h"
#include "network/wifi.h"
#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char DEVICE[] = "AB010100000001";

class WifiBrokerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_HOST", "127.0.0.1"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_PORT", std::to_string(broker_.port())));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_USER", "vehicled"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_PASSWORD", "qorvu"));
		settings_reload();
		home_.open_log();
		std::snprintf(g_app2dev_topic, sizeof g_app2dev_topic, "app2dev/%s", DEVICE);
		std::snprintf(g_dev2app_topic, sizeof g_dev2app_topic, "dev2app/%s", DEVICE);
		std::snprintf(g_ser2dev_topic, sizeof g_ser2dev_topic, "ser2dev/%s", DEVICE);
		std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", DEVICE);
		std::memset(current_ssid, 0, sizeof current_ssid);
		controller_ = std::thread([] { thread_mqtt_reconnect(nullptr); });
	}
	void TearDown() override
	{
		if (mqtt_reconnect_stop()) {
			controller_.join();
		} else {
			ADD_FAILURE() << "the MQTT thread did not stop";
			controller_.detach();
		}
	}

	// Declared first, so it is destroyed last, after the environment, home and tools.
	Broker broker_;
	std::vector<std::unique_ptr<ScopedEnv>> env_;
	TempHome home_;
	FakeTools tools_;
	std::thread controller_;
};

TEST_F(WifiBrokerTest, ScanRequestGetsTheFormattedListOnTheBareTopic)
{
	tools_.rule("nmcli", "ACTIVE,SSID", 0, "no:cafe\nyes:home\n");
	// Of the two "home" rows 72 beats 40, "weak" at 49 misses the threshold of 50, and ":90" has
	// no SSID, which leaves home 72, then cafe 55.
	tools_.rule("nmcli", "SSID,SIGNAL", 0, "home:40\nhome:72\ncafe:55\nweak:49\n:90\n");
	// A request published before the controller has subscribed would be lost.
	ASSERT_TRUE(broker_.wait_log(std::string(" 0 app2dev/") + DEVICE, 30s));

	MqttTestClient app(broker_.port());
	ASSERT_TRUE(app.wait_connected());
	// Subscribing comes before publishing, or the reply could pass unseen.
	ASSERT_TRUE(app.subscribe(DEVICE));
	ASSERT_TRUE(app.publish(std::string("app2dev/") + DEVICE, R"({"head":{"message_type":2003},"body":{}})"));
	auto reply = app.wait_message([](const MqttMessage& m) { return m.topic == DEVICE; }, 10s);
	ASSERT_TRUE(reply);
	// cJSON's formatted layout: tabs, line breaks, a tab after each colon; body before head.
	EXPECT_EQ(reply->payload, "{\n"
				  "\t\"body\":\t{\n"
				  "\t\t\"current_connected\":\t\"home\",\n"
				  "\t\t\"available_wifi\":\t[{\n"
				  "\t\t\t\t\"ssid\":\t\"home\",\n"
				  "\t\t\t\t\"strength\":\t72\n"
				  "\t\t\t}, {\n"
				  "\t\t\t\t\"ssid\":\t\"cafe\",\n"
				  "\t\t\t\t\"strength\":\t55\n"
				  "\t\t\t}]\n"
				  "\t},\n"
				  "\t\"head\":\t{\n"
				  "\t\t\"message_type\":\t3003\n"
				  "\t}\n"
				  "}");
}

} // namespace
