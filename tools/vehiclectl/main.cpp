// vehiclectl: drive, watch and answer for a vehicle from a terminal, over its MQTT broker.
#include "cli.h"
#include "commands.h"
#include "session.h"
#include "vehicled_version.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace vctl;

namespace {

// A failure before any command left: after Ctrl-C it is the stop, not the failure.
int failed_before_sending(const std::string& err)
{
	if (stop().requested()) {
		std::fprintf(stderr, "vehiclectl: stopped before anything was sent\n");
		return EXIT_INTERRUPTED;
	}
	return fail(err);
}

} // namespace

int main(int argc, char** argv)
{
	std::vector<std::string> args(argv, argv + argc);
	std::string error;
	auto opt = parse_command_line(args, error);
	if (!opt) {
		std::fprintf(stderr, "vehiclectl: %s\n%s\n", error.c_str(), USAGE);
		return EXIT_USAGE;
	}
	if (opt->version) {
		std::printf("vehiclectl %s\n", VEHICLED_VERSION);
		return 0;
	}
	if (opt->help) {
		std::printf("%s\n", USAGE);
		return 0;
	}

	if (std::string err = load_password(*opt, stdin); !err.empty())
		return fail(err);
	// With -d the model is known before the broker is: a value it ignores is refused at once.
	if (!opt->device.empty()) {
		if (std::string err = check_for_model(*opt, opt->device); !err.empty()) {
			std::fprintf(stderr, "vehiclectl: %s\n", err.c_str());
			return EXIT_USAGE;
		}
	}

	Session s;
	s.opt = *opt;
	// Signals go to one thread from the start: the library's network thread must not take them.
	SignalWatch watch(&s.link);
	if (std::string err = s.connect(); !err.empty())
		return failed_before_sending(err);
	const std::string& c = s.opt.command;
	if (c != "backend") {
		if (std::string err = s.resolve_device(s.timeout_or(HEARTBEAT_WAIT)); !err.empty())
			return failed_before_sending(err);
		if (s.opt.device.empty()) {
			if (std::string err = check_for_model(s.opt, s.device); !err.empty()) {
				std::fprintf(stderr, "vehiclectl: %s\n", err.c_str());
				return EXIT_USAGE;
			}
		}
	}
	// Everything but watching needs the device on the broker: its presence, or its heartbeat.
	if (c != "backend" && c != "watch") {
		if (std::string err = s.check_online(); !err.empty())
			return failed_before_sending(err);
	}
	int rc;
	if (c == "watch")
		rc = run_watch(s);
	else if (c == "drive")
		rc = run_drive(s);
	else if (c == "pin")
		rc = run_pin(s);
	else if (c == "fire")
		rc = run_fire(s);
	else if (c == "turret")
		rc = run_turret(s);
	else if (c == "pan" || c == "tilt")
		rc = run_head(s);
	else if (c == "teleop") {
		rc = run_teleop(s);
		// Said once the terminal is back to normal.
		if (rc == EXIT_INTERRUPTED)
			std::fprintf(stderr, "vehiclectl: stopped by Ctrl-C: the device's watchdog sets neutral about 0.5 s "
					     "after the last command\n");
	}
	else if (c == "backend")
		rc = run_backend(s);
	else
		rc = run_request(s);
	s.link.close();
	return rc;
}
