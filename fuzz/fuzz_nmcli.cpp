// Fuzz target: the readers of nmcli's answers and of the Wi-Fi memory file. The first input
// byte picks the reader; the rest is what the fake nmcli prints (or the file holds):
// 0 the active network (get_current_wifi), 1 the scan table (scan_wifi_json), 2 the connect
// verdict, 3 the connect with fallback, 4 the memory file device_wifi.conf
// (extract_wifi_file, compare_ssid_with_file), 5 the pass phrase lookup over a stored profile.
#include "fuzz_support.h"

#include "network/wifi.h"

#include <string>

namespace {
std::string s_home;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	s_home = fuzzsupport::fuzz_setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1)
		return 0;
	std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
	switch (data[0] % 6) {
	case 0:
		fuzzsupport::tool_answer("nmcli", text);
		get_current_wifi();
		break;
	case 1:
		fuzzsupport::tool_answer("nmcli", text);
		scan_wifi_json();
		break;
	case 2:
		// Half the answers on standard error, as nmcli writes its failures.
		fuzzsupport::tool_answer("nmcli", text.substr(0, text.size() / 2), text.substr(text.size() / 2));
		connect_wifi("tavik", "70914385");
		break;
	case 3:
		fuzzsupport::tool_answer("nmcli", "", text);
		connect_wifi_with_fallback("tavik", "70914385", "other");
		break;
	case 4:
		fuzzsupport::put_file(s_home + "/device_wifi.conf", text);
		fuzzsupport::tool_answer("nmcli", "yes:tavik\n");
		extract_wifi_file();
		compare_ssid_with_file();
		break;
	default:
		fuzzsupport::put_file(s_home + "/nm/tavik.nmconnection", text);
		fuzzsupport::tool_answer("nmcli", "yes:tavik\n");
		write_wifi_conf();
		break;
	}
	return 0;
}
