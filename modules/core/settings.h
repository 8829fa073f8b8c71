// Deployment settings of the controller: read once from the VEHICLED_* environment into one
// struct, each with its shipped default. Read by every module through settings(); tests call
// settings_reload() after setenv(). No secret held here is ever logged (bad_values names only
// settings of a form, never a secret).
#pragma once

#include <string>
#include <vector>

struct Settings {
	std::string home;                  // VEHICLED_HOME: the data directory
	std::string broker_host;           // VEHICLED_BROKER_HOST
	int broker_port;                   // VEHICLED_BROKER_PORT
	std::string broker_user;           // VEHICLED_BROKER_USER (empty: no user name sent)
	std::string broker_password;       // VEHICLED_BROKER_PASSWORD (secret)
	std::string broker_password_file;  // VEHICLED_BROKER_PASSWORD_FILE: a 0600 file holding the password, read at each connect
	std::string broker_tls_ca;         // VEHICLED_BROKER_TLS_CA: CA file or directory; set, the link is TLS
	std::string broker_tls_cert;       // VEHICLED_BROKER_TLS_CERT: client certificate (mutual TLS)
	std::string broker_tls_key;        // VEHICLED_BROKER_TLS_KEY: its private key, readable by the owner only
	int mqtt_keepalive_s;              // VEHICLED_MQTT_KEEPALIVE: seconds
	bool presence;                     // VEHICLED_PRESENCE: on = retained "online" and its will "offline"
	int reconnect_jitter_ms;           // VEHICLED_RECONNECT_JITTER_MS: random share before a reconnection, 0 = none
	int mqtt_max_packet_kb;            // VEHICLED_MQTT_MAX_PACKET_KB: largest packet announced in CONNECT (64), 0 = none
	int tool_timeout_s;                // VEHICLED_TOOL_TIMEOUT_S: bound of a tool run on the MQTT and status threads and at start
	std::string config_host;           // VEHICLED_CONFIG_HOST: host[:port] of the configuration service
	int config_timeout_s;              // VEHICLED_CONFIG_TIMEOUT: bound of the whole configuration exchange
	std::string camera_url;            // VEHICLED_CAMERA_URL: domestic camera page, ends in "dev="
	std::string camera_url_abroad;     // VEHICLED_CAMERA_URL_ABROAD: overseas camera page, ends in "dev="
	std::string desktop_user;          // VEHICLED_DESKTOP_USER: the X desktop account that runs the browser
	std::string internet_host;         // VEHICLED_INTERNET_HOST: pinged by the internet test
	std::string wifi_default_ssid;     // VEHICLED_WIFI_DEFAULT_SSID
	std::string wifi_default_password; // VEHICLED_WIFI_DEFAULT_PASSWORD (secret)
	std::string thermal_file;          // VEHICLED_THERMAL_FILE: CPU temperature in millidegrees
	std::string nm_connections_dir;    // VEHICLED_NM_CONNECTIONS_DIR: NetworkManager's stored profiles
	// The board loader reads VEHICLED_WIRINGPI_LIB itself (platform/ links no core); kept here so
	// that this list of settings stays whole.
	std::string wiringpi_lib;          // VEHICLED_WIRINGPI_LIB: the board's wiringPi file (empty: its usual names)
	std::string sim_trace;             // VEHICLED_SIM_TRACE: trace file of the simulated board (empty: none)
	std::string sim_inputs;            // VEHICLED_SIM_INPUTS: measured values of the simulated chips
	int log_max_mb;                    // VEHICLED_LOG_MAX_MB: MiB that log.log with its archives may take
	int log_buffer_kb;                 // VEHICLED_LOG_BUFFER_KB: KiB of shared memory holding records not yet written (0: written directly)
	std::string log_buffer_dir;        // VEHICLED_LOG_BUFFER_DIR: directory (tmpfs) of that buffer's file
	std::string browser;               // VEHICLED_BROWSER: program name of the camera page's browser
	// One text per setting whose value was not of its form, in reading order: its name, the
	// value and what is used instead. Start-up logs each as a warn line once logging is open.
	std::vector<std::string> bad_values;
};

// The environment variables that hold secrets. The commands the controller runs get the
// environment without them (command.cpp); a secret setting added above belongs here too.
extern const char* const SECRET_SETTINGS[];
extern const int SECRET_SETTINGS_COUNT;

// The settings as read at the first call (or the last settings_reload()).
const Settings& settings();

// Reads the environment again. Only for tests, and only while no other thread reads settings.
void settings_reload();

// A path under the data directory: home_path("zlog.conf") is "<home>/zlog.conf".
std::string home_path(const char* relative);
