// The operator's line for a broker that takes the connection and never answers it: one warn
// line when no CONNACK has come 10 s after the connect. Only a line: the library keeps its own
// timing (it gives up on the connection after the keep-alive and tries again). Armed by the
// MQTT thread (worker 3) after its connect call and at each loss of the link inside the
// network loop, disarmed by the broker's CONNACK, accepted or refused, and when the client is
// destroyed. The watch has a thread of its own, started and ended by worker 3, that sleeps on
// its deadline.
#pragma once

#include <chrono>
#include <string>

// How long the broker may take with its CONNACK before the line.
constexpr std::chrono::seconds CONNACK_WAIT{10};

// Starts the watch's thread (worker 3, before its first connect); nothing is armed.
void connack_watch_start();
// Ends it (worker 3, when it ends); an armed watch says nothing.
void connack_watch_stop();

// Says line as a warn line once after from now, unless disarmed or armed again before.
void connack_watch_arm(std::chrono::milliseconds after, std::string line);
void connack_watch_disarm();
