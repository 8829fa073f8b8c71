// vehiclectl's command line: the broker options as mosquitto_pub spells them (defaults from the
// VEHICLED_BROKER_* settings), the device, the command and its options, with the checks that
// turn bad input into a usage line. Pure parsing; main() calls it once.
#pragma once

#include "link.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vctl {

struct Options {
	BrokerOptions broker;
	std::string device;                          // -d; empty: the only device seen
	std::string command;                         // watch, drive, pin, teleop, scan, ...
	std::vector<std::string> args;               // the command's own words
	std::optional<std::chrono::milliseconds> timeout;  // --timeout
	std::optional<std::chrono::milliseconds> duration; // --for
	double rate_hz = 10;                         // --rate
	bool rate_given = false;
	std::optional<double> volume;                // --volume
	int val = 150;                               // teleop --val
	bool json = false;                           // watch --json
	std::string token;                           // --token (secret); empty: one made per run
	bool version = false;
	bool help = false;
};

// Parses argv. On bad input returns the error text (without the usage line) in error.
std::optional<Options> parse_command_line(const std::vector<std::string>& argv, std::string& error);

// "1.5", "1.5s", "200ms", "2m": a positive duration of at most a day. Empty on bad text.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text);

// A whole number in [min, max], the whole text. Empty otherwise.
std::optional<long> parse_number(const std::string& text, long min, long max);

// A device identifier usable in a topic: 1 to 64 characters, none of "/+#", no control or blank.
bool valid_device_id(const std::string& id);

extern const char* const USAGE;

} // namespace vctl
