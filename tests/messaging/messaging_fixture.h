// Fixture of the messaging tests: a temporary home with an identity file and an open log, fake
// system tools on PATH (nothing real is ever run), the device's topics and the start-up state of
// the authorization; helpers that build envelopes and read the log as it grows.
#pragma once

#include "core/json_util.h"
#include "identity/device_id.h"
#include "messaging/auth.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt_client.h"
#include "test_support.h"

#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace messagingtest {

// Ends an in-process MQTT thread (thread_mqtt_reconnect) through its stop seam, if it runs.
inline void stop_mqtt_thread(std::thread& controller)
{
	if (!controller.joinable())
		return;
	if (mqtt_reconnect_stop()) {
		controller.join();
	} else {
		ADD_FAILURE() << "the MQTT thread did not stop";
		controller.detach();
	}
}

constexpr const char* DEVICE_ID = "AB010100000001";

// The topic names as start-up would build them for id.
inline void set_topics(const char* id)
{
	std::snprintf(g_app2dev_topic, sizeof g_app2dev_topic, "app2dev/%s", id);
	std::snprintf(g_dev2app_topic, sizeof g_dev2app_topic, "dev2app/%s", id);
	std::snprintf(g_ser2dev_topic, sizeof g_ser2dev_topic, "ser2dev/%s", id);
	std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", id);
}

// A gated envelope (types 2, 3, 4): token, "token_time" now + offset seconds, further fields.
inline std::string gated(int type, const std::string& token, const std::string& fields = "",
			 long offset = 3600)
{
	std::string body = R"("token":")" + token + R"(","token_time":")" +
			   std::to_string(static_cast<long long>(std::time(nullptr)) + offset) + "\"";
	if (!fields.empty())
		body += "," + fields;
	return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{)" + body + "}}";
}

inline std::string verdict(const std::string& status, const std::string& only_id)
{
	return R"({"head":{"message_type":2006},"body":{"status":")" + status + R"(","only_id":")" + only_id + "\"}}";
}

class MessagingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		home.write("Deviceld.txt", std::string(DEVICE_ID) + "\n");
		home.open_log();
		set_topics(DEVICE_ID);
		auth_reset();
	}
	void TearDown() override
	{
		if (HasFailure())
			std::fprintf(stderr, "---- controller log ----\n%s---- end of log ----\n", home.log().c_str());
	}

	// Dispatches a document as the receive callback would (nullptr topic: the server's); its
	// handler has run when this returns.
	int receive(const std::string& json, const char* topic = nullptr)
	{
		JsonPtr doc(cJSON_Parse(json.c_str()));
		EXPECT_TRUE(doc) << json;
		return device_message_receive(doc.get(), topic);
	}

	// The log text written since the previous call.
	std::string new_log()
	{
		std::string log = home.log();
		std::string fresh = log.size() > mark_ ? log.substr(mark_) : "";
		mark_ = log.size();
		return fresh;
	}

	testsupport::TempHome home;
	testsupport::FakeTools tools;
	size_t mark_ = 0;
};

} // namespace messagingtest
