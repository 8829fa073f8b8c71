// vehiclectl: drive, watch and answer for a vehicle from a terminal, over its MQTT broker.
#include "cli.h"
#include "commands.h"
#include "session.h"
#include "vehicled_version.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace vctl;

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

	Session s;
	s.opt = *opt;
	// Signals go to one thread from the start: the library's network thread must not take them.
	SignalWatch watch(&s.link);
	if (std::string err = s.connect(); !err.empty())
		return fail(err);
	if (s.opt.command != "backend") {
		if (std::string err = s.resolve_device(s.timeout_or(std::chrono::seconds(5))); !err.empty())
			return fail(err);
	}
	int rc;
	const std::string& c = s.opt.command;
	if (c == "watch")
		rc = run_watch(s);
	else if (c == "drive")
		rc = run_drive(s);
	else if (c == "pin")
		rc = run_pin(s);
	else if (c == "teleop")
		rc = run_teleop(s);
	else if (c == "backend")
		rc = run_backend(s);
	else
		rc = run_request(s);
	s.link.close();
	return rc;
}
