// vehiclectl's command line: the broker options as mosquitto_pub spells them (defaults from the
// VEHICLED_BROKER_* settings), the device, the command and its options, with the checks that
// turn bad input into a usage line. Pure parsing; main() calls it once.
#pragma once

#include "link.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vctl {

struct Options {
	BrokerOptions broker;
	std::string device;                          // -d; empty: the only device seen
	std::string command;                         // watch, drive, pin, fire, pan, teleop, scan, ...
	std::vector<std::string> args;               // the command's own words
	std::optional<std::chrono::milliseconds> timeout;  // --timeout
	std::optional<std::chrono::milliseconds> duration; // --for
	double rate_hz = 10;                         // --rate
	bool rate_given = false;
	std::optional<double> volume;                // --volume
	std::optional<int> val;                      // teleop --val: the throttle value
	std::optional<int> steer;                    // teleop --steer: the steering value
	bool json = false;                           // watch --json
	bool all = false;                            // watch --all: repeats are not folded
	bool force = false;                          // rename --force: an identifier of no model
	bool password_from_stdin = false;            // -P -
	bool password_given = false;                 // -P: the password files are not read
	bool user_is_id = false;                     // the user setting is "@id": the -d identifier
	std::string token;                           // --token (secret); empty: one made per run
	bool version = false;
	bool help = false;
};

// Parses argv. On bad input returns the error text (without the usage line) in error.
std::optional<Options> parse_command_line(const std::vector<std::string>& argv, std::string& error);

// The secrets that are not on the command line: the password from standard input (-P -) or
// from VEHICLED_BROKER_PASSWORD_FILE (owner-only, one trailing newline ignored). Empty or the
// one-line error (exit 1).
std::string load_password(Options& o, std::FILE* in);

// What the command asks of the device's model (from its identifier): the value within the
// model's range, the pin among its pins, the tank's and the head's own commands on that model
// only. Empty, or the refusal with the range in it (exit 2).
std::string check_for_model(const Options& o, const std::string& device);

// The rename's new identifier: the identifier's form and a model code naming a model (unless
// --force). Empty or the refusal.
std::string check_new_identifier(const std::string& id, bool force);

// A password as read from a file or a pipe: one trailing newline (or CR LF) dropped.
std::string password_text(std::string text);

// "1.5", "1.5s", "200ms", "2m": a positive duration of at most a day. Empty on bad text.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text);

// A whole number in [min, max], the whole text. Empty otherwise.
std::optional<long> parse_number(const std::string& text, long min, long max);

// A device identifier usable in a topic: 1 to 64 characters, none of "/+#", no control or blank.
bool valid_device_id(const std::string& id);

extern const char* const USAGE;

} // namespace vctl
