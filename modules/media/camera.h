// The camera page: a Chromium browser on the board's desktop, opened as the desktop user on
// the camera page base URL (camera_url setting) followed by the bare identifier. opencamsh
// runs on the camera thread (worker 2), which calls it again 200 ms after every browser exit
// once g_webrtc_index is 1; refresh_cam reloads every Chromium window through xdotool on the
// request worker (messages 2 and 2012). Owns gwebcam, the last browser command, and sets
// XAUTHORITY in the process environment for the reload. Tools: su, the browser (VEHICLED_BROWSER,
// chromium-browser unless set), xdotool.
#pragma once

#include <cstddef>

constexpr std::size_t CAMERA_URL_MAX = 55;       // page address, longer ones are cut
constexpr std::size_t CAMERA_COMMAND_SIZE = 254; // browser command and its terminator

extern char gwebcam[CAMERA_COMMAND_SIZE]; // browser command of the last launch

void opencamsh();
int opencamsh_china();
int opencamsh_abroad();
void refresh_cam();
