// Shared set-up of the Wi-Fi tests: a temporary home with its log open, the fake system tools
// first on PATH, a temporary NetworkManager profile directory, a test internet host, the bare
// topic of a 0101 car and the Wi-Fi texts cleared.
#pragma once

#include "core/settings.h"
#include "identity/device_id.h"
#include "network/wifi.h"
#include "network/wifi_change.h"
#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <string>

class WifiWorld {
protected:
	WifiWorld()
		: nm_dir_(testsupport::make_temp_dir("vehicled-nm")),
		  nm_env_("VEHICLED_NM_CONNECTIONS_DIR", nm_dir_ + "/"),
		  host_env_("VEHICLED_INTERNET_HOST", "internet.test")
	{
		settings_reload();
		home_.open_log();
		std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", "AB010100000001");
		std::memset(current_ssid, 0, sizeof current_ssid);
		std::memset(wifi_Last_ssid, 0, sizeof wifi_Last_ssid);
		std::memset(wifi_Last_password, 0, sizeof wifi_Last_password);
		wifi_change_forget_requests();
	}
	~WifiWorld() { testsupport::remove_tree(nm_dir_); }

	// nmcli's answer as the real tool gives it: "Error: ..." lines on standard error with
	// nmcli's exit status for the failure (3 timeout, 4 activation failed, 10 no such network
	// or connection), anything else on standard output with status 0.
	void nmcli_answer(const std::string& pattern, const std::string& text)
	{
		if (text.rfind("Error:", 0) != 0) {
			tools_.rule("nmcli", pattern, 0, text);
			return;
		}
		int status = 4;
		if (text.find("No network with SSID") != std::string::npos ||
		    text.find("unknown connection") != std::string::npos)
			status = 10;
		else if (text.find("Timeout expired") != std::string::npos)
			status = 3;
		tools_.rule_stderr("nmcli", pattern, status, text);
	}

	testsupport::TempHome home_;
	testsupport::FakeTools tools_;
	std::string nm_dir_;
	testsupport::ScopedEnv nm_env_;
	testsupport::ScopedEnv host_env_;
};
