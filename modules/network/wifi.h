// Wi-Fi operations over NetworkManager; scan_wifi_json answers message 2003 with 3003.
#pragma once

void scan_wifi_json();
