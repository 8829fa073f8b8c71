// Status reports: the heartbeat (type 1) about every 30 status cycles and the tank's turret
// angle on every cycle. Called by the status thread (worker 1) while g_mqtt_grc is 0.
#pragma once

void mqtt_wirte();
