// The settings read from the environment: a value of its form is used; a bad one is not
// silently the default, it leaves one text naming the setting, the value and what is used
// instead (start-up logs it). Unset and empty are the default without a word.
#include "core/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>

using namespace testsupport;

namespace {

// Reads the settings with one variable set; restores the environment and the settings after.
struct OneSetting {
	OneSetting(const char* name, const char* value) : env(name, value) { settings_reload(); }
	~OneSetting() { settings_reload(); }
	ScopedEnv env;
};

TEST(Settings, BadValuesAreSaidWithWhatIsUsedInstead)
{
	// The forms and defaults are those of the settings table in README.
	const struct {
		const char* name;
		const char* value;
		int (*used)(const Settings&);
		int expected;          // the value in use afterwards
		const char* said;      // the text for it, nullptr: none
	} rows[] = {
		{"VEHICLED_RECONNECT_JITTER_MS", "9000", [](const Settings& s) { return s.reconnect_jitter_ms; }, 0,
		 "VEHICLED_RECONNECT_JITTER_MS=\"9000\" is not a whole number from 0 to 8000: using 0"},
		{"VEHICLED_RECONNECT_JITTER_MS", "2000", [](const Settings& s) { return s.reconnect_jitter_ms; }, 2000, nullptr},
		{"VEHICLED_RECONNECT_JITTER_MS", "", [](const Settings& s) { return s.reconnect_jitter_ms; }, 0, nullptr},
		{"VEHICLED_PRESENCE", "yes", [](const Settings& s) { return int(s.presence); }, 0,
		 "VEHICLED_PRESENCE=\"yes\" is not on or off: using off"},
		{"VEHICLED_PRESENCE", "on", [](const Settings& s) { return int(s.presence); }, 1, nullptr},
		{"VEHICLED_PRESENCE", "off", [](const Settings& s) { return int(s.presence); }, 0, nullptr},
		{"VEHICLED_PRESENCE", "ON", [](const Settings& s) { return int(s.presence); }, 0,
		 "VEHICLED_PRESENCE=\"ON\" is not on or off: using off"},
		{"VEHICLED_MQTT_MAX_PACKET_KB", "64k", [](const Settings& s) { return s.mqtt_max_packet_kb; }, 64,
		 "VEHICLED_MQTT_MAX_PACKET_KB=\"64k\" is not a whole number from 0 to 262144: using 64"},
		{"VEHICLED_MQTT_MAX_PACKET_KB", "0", [](const Settings& s) { return s.mqtt_max_packet_kb; }, 0, nullptr},
		{"VEHICLED_BROKER_PORT", "0", [](const Settings& s) { return s.broker_port; }, 1883,
		 "VEHICLED_BROKER_PORT=\"0\" is not a whole number from 1 to 65535: using 1883"},
		{"VEHICLED_BROKER_PORT", "99999999999999999999", [](const Settings& s) { return s.broker_port; }, 1883,
		 "VEHICLED_BROKER_PORT=\"99999999999999999999\" is not a whole number from 1 to 65535: using 1883"},
		{"VEHICLED_MQTT_KEEPALIVE", "4", [](const Settings& s) { return s.mqtt_keepalive_s; }, 60,
		 "VEHICLED_MQTT_KEEPALIVE=\"4\" is not a whole number from 5 to 65535: using 60"},
		{"VEHICLED_TOOL_TIMEOUT_S", "30s", [](const Settings& s) { return s.tool_timeout_s; }, 180,
		 "VEHICLED_TOOL_TIMEOUT_S=\"30s\" is not a whole number from 1 to 86400: using 180"},
		{"VEHICLED_CONFIG_TIMEOUT", "-1", [](const Settings& s) { return s.config_timeout_s; }, 30,
		 "VEHICLED_CONFIG_TIMEOUT=\"-1\" is not a whole number from 1 to 3600: using 30"},
		{"VEHICLED_LOG_MAX_MB", "1e3", [](const Settings& s) { return s.log_max_mb; }, 1024,
		 "VEHICLED_LOG_MAX_MB=\"1e3\" is not a whole number from 1 to 1048576: using 1024"},
		{"VEHICLED_LOG_BUFFER_KB", "lots", [](const Settings& s) { return s.log_buffer_kb; }, 1024,
		 "VEHICLED_LOG_BUFFER_KB=\"lots\" is not a whole number from 0 to 1048576: using 1024"},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(std::string(r.name) + "=" + r.value);
		OneSetting one(r.name, r.value);
		EXPECT_EQ(r.used(settings()), r.expected);
		if (r.said) {
			EXPECT_EQ(settings().bad_values, std::vector<std::string>{r.said});
		} else {
			EXPECT_TRUE(settings().bad_values.empty());
		}
	}
}

// A bad port under TLS falls back to the TLS port, as an unset one does; every bad value is
// said, in reading order.
TEST(Settings, EveryBadValueIsSaidOnceInOrder)
{
	OneSetting reload_after("VEHICLED_RECONNECT_JITTER_MS", "0");
	ScopedEnv ca("VEHICLED_BROKER_TLS_CA", "/nonexistent/ca.crt");
	ScopedEnv port("VEHICLED_BROKER_PORT", "mqtt");
	ScopedEnv presence("VEHICLED_PRESENCE", "true");
	settings_reload();
	EXPECT_EQ(settings().broker_port, 8883);
	EXPECT_EQ(settings().bad_values,
		  (std::vector<std::string>{"VEHICLED_BROKER_PORT=\"mqtt\" is not a whole number from 1 to 65535: using 8883",
					    "VEHICLED_PRESENCE=\"true\" is not on or off: using off"}));
	unsetenv("VEHICLED_BROKER_PORT");
	settings_reload();
	EXPECT_EQ(settings().broker_port, 8883);
	EXPECT_EQ(settings().bad_values.size(), 1u);
}

} // namespace
