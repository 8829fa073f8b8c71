// The camera page: opencamsh keeps the browser open (camera thread, worker 2) and
// refresh_cam reloads it (MQTT thread, messages 2 and 2012).
#pragma once

void opencamsh();
void refresh_cam();
