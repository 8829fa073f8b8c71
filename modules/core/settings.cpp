// Deployment settings: the environment, read once, over the shipped defaults.
#include "core/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds the program's settings by taking each value from an environment variable or, failing
// that, from a built-in default. The first call of settings() or home_path() runs read_settings()
// through storage(), and later calls return the same object without looking at the environment
// again. settings_reload() refills that object in place, so it must not run beside a reader.
const char* const SECRET_SETTINGS[] = {
	"VEHICLED_BROKER_PASSWORD",
	"VEHICLED_WIFI_DEFAULT_PASSWORD",
};
const int SECRET_SETTINGS_COUNT = sizeof SECRET_SETTINGS / sizeof SECRET_SETTINGS[0];

namespace {

// A variable that is set but empty counts as a value and replaces the default; only an unset one
// gives the fallback.
std::string env_text(const char* name, const char* fallback)
{
	const char* value = std::getenv(name);
	return value ? std::string(value) : std::string(fallback);
}

// Reads the settings that have a form (numbers in a range, on/off) and notes every value that
// has not: it is not silently the default, start-up says so. Unset and empty are the default.
class Reader {
public:
	explicit Reader(std::vector<std::string>& bad) : bad_(bad) {}

	int integer(const char* name, int fallback, int min, int max)
	{
		const char* value = std::getenv(name);
		if (!value || !*value)
			return fallback;
		errno = 0;
		char* end = nullptr;
		long parsed = std::strtol(value, &end, 10);
		if (errno == 0 && *end == '\0' && parsed >= min && parsed <= max)
			return static_cast<int>(parsed);
		reject(name, value, "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
		       std::to_string(fallback));
		return fallback;
	}

	bool on_off(const char* name, bool fallback)
	{
		const char* value = std::getenv(name);
		if (!value || !*value)
			return fallback;
		if (std::strcmp(value, "on") == 0)
			return true;
		if (std::strcmp(value, "off") == 0)
			return false;
		reject(name, value, "on or off", fallback ? "on" : "off");
		return fallback;
	}

private:
	void reject(const char* name, const char* value, const std::string& form, const std::string& used)
	{
		bad_.push_back(std::string(name) + "=\"" + value + "\" is not " + form + ": using " + used);
	}
	std::vector<std::string>& bad_;
};

Settings read_settings()
{
	Settings s;
	Reader env(s.bad_values);
	s.home = env_text("VEHICLED_HOME", "/home/orangepi/car/master");
	while (s.home.size() > 1 && s.home.back() == '/')
		s.home.pop_back();
	s.broker_host = env_text("VEHICLED_BROKER_HOST", "127.0.0.1");
	s.broker_tls_ca = env_text("VEHICLED_BROKER_TLS_CA", "");
	s.broker_tls_cert = env_text("VEHICLED_BROKER_TLS_CERT", "");
	s.broker_tls_key = env_text("VEHICLED_BROKER_TLS_KEY", "");
	// MQTT over TLS listens on 8883 by convention: the port when TLS is on and none is set.
	s.broker_port = env.integer("VEHICLED_BROKER_PORT", s.broker_tls_ca.empty() ? 1883 : 8883, 1, 65535);
	s.broker_user = env_text("VEHICLED_BROKER_USER", "");
	s.broker_password = env_text("VEHICLED_BROKER_PASSWORD", "qorvu");
	s.broker_password_file = env_text("VEHICLED_BROKER_PASSWORD_FILE", "");
	s.mqtt_keepalive_s = env.integer("VEHICLED_MQTT_KEEPALIVE", 60, 5, 65535);
	s.presence = env.on_off("VEHICLED_PRESENCE", false);
	// At most 8 s: after a lost link the library waits 2 s, and the pause stays within 10 s.
	s.reconnect_jitter_ms = env.integer("VEHICLED_RECONNECT_JITTER_MS", 0, 0, 8000);
	// 64 KiB: every handler's input fits in it (MQTT_MESSAGE_MAX), and announced in CONNECT the
	// broker forwards nothing larger, so a huge message is never read. 0 announces nothing.
	s.mqtt_max_packet_kb = env.integer("VEHICLED_MQTT_MAX_PACKET_KB", 64, 0, 256 * 1024);
	// nmcli waits up to 90 s for a connection to come up by default: twice that.
	s.tool_timeout_s = env.integer("VEHICLED_TOOL_TIMEOUT_S", 180, 1, 24 * 3600);
	s.config_host = env_text("VEHICLED_CONFIG_HOST", "127.0.0.1");
	s.config_timeout_s = env.integer("VEHICLED_CONFIG_TIMEOUT", 30, 1, 3600);
	s.camera_url = env_text("VEHICLED_CAMERA_URL", "http://127.0.0.1:8080/camera?dev=");
	s.camera_url_abroad = env_text("VEHICLED_CAMERA_URL_ABROAD", "http://127.0.0.1:8080/camera?dev=");
	s.desktop_user = env_text("VEHICLED_DESKTOP_USER", "orangepi");
	s.internet_host = env_text("VEHICLED_INTERNET_HOST", "www.baidu.com");
	s.wifi_default_ssid = env_text("VEHICLED_WIFI_DEFAULT_SSID", "tavik");
	s.wifi_default_password = env_text("VEHICLED_WIFI_DEFAULT_PASSWORD", "70914385");
	s.thermal_file = env_text("VEHICLED_THERMAL_FILE", "/sys/class/thermal/thermal_zone0/temp");
	s.nm_connections_dir = env_text("VEHICLED_NM_CONNECTIONS_DIR", "/etc/NetworkManager/system-connections/");
	s.wiringpi_lib = env_text("VEHICLED_WIRINGPI_LIB", "");
	s.sim_trace = env_text("VEHICLED_SIM_TRACE", "");
	s.sim_inputs = env_text("VEHICLED_SIM_INPUTS", "");
	// A 16 GB card keeps about 10 GB free beside the system image: 1 GiB of log is a tenth of
	// that, and holds the 30 idle days (about 0.6 MB an hour) with hours of driving besides.
	s.log_max_mb = env.integer("VEHICLED_LOG_MAX_MB", 1024, 1, 1024 * 1024);
	// A drive writes about 430 bytes of records per command: 1 MiB holds some 45 s of it at
	// 50 commands a second, longer than the 30 s after which systemd gives up on a stuck
	// service, for the price of 1 MiB of RAM.
	s.log_buffer_kb = env.integer("VEHICLED_LOG_BUFFER_KB", 1024, 0, 1024 * 1024);
	s.log_buffer_dir = env_text("VEHICLED_LOG_BUFFER_DIR", "/dev/shm");
	s.browser = env_text("VEHICLED_BROWSER", "chromium-browser");
	if (s.browser.empty())
		s.browser = "chromium-browser"; // a browser without a name starts nothing
	return s;
}

Settings& storage()
{
	// Initialised by the first call; the language makes concurrent first callers wait until it is
	// complete.
	static Settings s_settings = read_settings();
	return s_settings;
}

} // namespace

const Settings& settings()
{
	return storage();
}

void settings_reload()
{
	storage() = read_settings();
}

std::string home_path(const char* relative)
{
	return settings().home + "/" + relative;
}
