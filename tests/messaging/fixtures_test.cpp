// The shared MQTT and HTTP fixtures do what other tests rely on: a broker that checks the
// password and comes back on the same port, and an HTTP server with canned replies.
#include "broker.h"
#include "http_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace testsupport;
using namespace std::chrono_literals;

TEST(BrokerFixture, RoundTripChecksPasswordAndSurvivesRestart)
{
	Broker broker;
	MqttTestClient a(broker.port());
	ASSERT_TRUE(a.subscribe("t/#"));
	MqttTestClient b(broker.port());
	ASSERT_TRUE(b.wait_connected());
	ASSERT_TRUE(b.publish("t/1", "hello"));
	auto m = a.wait_message([](const MqttMessage& m) { return m.topic == "t/1"; }, 5s);
	ASSERT_TRUE(m);
	EXPECT_EQ(m->payload, "hello");

	MqttTestClient wrong(broker.port(), "vehicled", "not-the-password");
	EXPECT_FALSE(wrong.wait_connected(1500ms));

	int port = broker.port();
	broker.stop();
	EXPECT_FALSE(port_open(port));
	broker.start();
	EXPECT_EQ(broker.port(), port);
	// The client reconnects by itself and subscribes again.
	a.clear();
	ASSERT_TRUE(wait_until([&] { return b.publish("t/2", "again") && !a.messages("t/2").empty(); }, 15s));
	EXPECT_TRUE(broker.wait_log("u'vehicled'", 1s));
}

TEST(HttpFixture, CannedReplyAndRecordedRequest)
{
	HttpServer http;
	http.reply("POST", "/x", 500, R"({"e":1})");
	httplib::Client client("127.0.0.1", http.port());
	auto res = client.Post("/x", R"({"a":1})", "application/json");
	ASSERT_TRUE(res);
	EXPECT_EQ(res->status, 500);
	EXPECT_EQ(res->body, R"({"e":1})");
	auto missing = client.Get("/nothing");
	ASSERT_TRUE(missing);
	EXPECT_EQ(missing->status, 404);
	auto reqs = http.requests();
	ASSERT_EQ(reqs.size(), 2u);
	EXPECT_EQ(reqs[0].body, R"({"a":1})");
	EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}
