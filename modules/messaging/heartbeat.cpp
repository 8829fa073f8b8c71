// Placeholder of the status reports until the peripherals subsystem lands.
#include "messaging/heartbeat.h"

void mqtt_wirte() {}
