// The camera page: a Chromium browser on the board's desktop, opened as the desktop user on
// the camera page base URL (camera_url setting) followed by the bare identifier. opencamsh
// runs on the camera thread (worker 2), which calls it again 200 ms after every browser exit
// once g_webrtc_index is 1; refresh_cam reloads every Chromium window through xdotool on the
// MQTT thread (messages 2 and 2012). Owns gwebcam, the last browser command, and sets
// XAUTHORITY in the process environment for the reload. Tools: su, the browser (VEHICLED_BROWSER,
// chromium-browser unless set), xdotool. While the desktop user does not exist, su's refusal
// reaches standard error (the journal) once a minute, not at every start.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t CAMERA_URL_MAX = 55;       // page address, longer ones are cut
constexpr std::size_t CAMERA_COMMAND_SIZE = 254; // browser command and its terminator

extern char gwebcam[CAMERA_COMMAND_SIZE]; // browser command of the last launch

void opencamsh();
int opencamsh_china();
int opencamsh_abroad();
void refresh_cam();

// Clock (monotonic nanoseconds) of the once-a-minute notice of a missing desktop user, and a
// fresh notice state; nullptr restores the monotonic clock. For tests only.
using camera_clock_fn = int64_t (*)();
void camera_set_clock(camera_clock_fn clock);
