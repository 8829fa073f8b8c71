// The commands of vehiclectl, each run on the main thread over a connected Session and
// returning the process's exit code.
#pragma once

#include "session.h"

namespace vctl {

int run_watch(Session& s);
int run_drive(Session& s);
int run_pin(Session& s);
int run_fire(Session& s);      // the tank's firing pin
int run_turret(Session& s);    // the tank's turret angle
int run_head(Session& s);      // pan and tilt of the head
int run_teleop(Session& s);
int run_request(Session& s);   // scan, wifi, play, rename, reboot, camera-reload
int run_backend(Session& s);

// The token sent with drive, pin and teleop commands: --token, VEHICLED_TOKEN, or one made
// for this run (a new token makes the device ask the back-end at once).
std::string command_token(const Options& o);
// Expiry sent with the token: an hour ahead.
int64_t token_expiry();

} // namespace vctl
