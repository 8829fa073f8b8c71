// Placeholder of the Wi-Fi operations until the network subsystem lands.
#include "network/wifi.h"

void scan_wifi_json() {}
