// Parsing of vehiclectl's command line.
#include "cli.h"

#include "core/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vctl {

// Turns argv into an Options value or a single error text. parse_command_line works in two passes:
// it first sorts argv into option pairs and plain words, because the command that decides which
// options are legal may stand after them. It then checks the command name, its word count, each
// option and last the words themselves. takes_value, allowed and words_of are the tables it
// consults, and parse_number, parse_duration and valid_device_id judge single values. Defaults
// from settings() and the environment go in first, so that what the command line names replaces
// them.
const char* const USAGE =
	"usage: vehiclectl [-h HOST] [-p PORT] [-u USER] [-P PASSWORD] [-d ID] [--timeout DURATION] COMMAND\n"
	"  watch [--json] [--for DURATION]            what the device reports, one line per event\n"
	"  drive forward|back|left|right VAL [--for DURATION] [--rate HZ]\n"
	"  pin N on|off [--for DURATION] [--rate HZ]\n"
	"  teleop [--val VAL] [--rate HZ]             arrow keys drive, space stops, q quits\n"
	"  scan | wifi SSID PASSPHRASE|- | play LINK [--volume N] | rename NEWID DATE|now | reboot | camera-reload\n"
	"  backend approve|deny [--for DURATION]      answer every verification request\n"
	"  --version | --help\n"
	"Broker defaults come from VEHICLED_BROKER_HOST, _PORT, _USER, _PASSWORD; --token (or\n"
	"VEHICLED_TOKEN) sets the access token of drive, pin and teleop.";

namespace {

// An option listed here swallows the next argv entry whatever it looks like: -P -x gives the
// password -x. A new option with a value must be added here, or the scan rejects it as unknown.
bool takes_value(const std::string& opt)
{
	return opt == "-h" || opt == "-p" || opt == "-u" || opt == "-P" || opt == "-d" || opt == "--timeout" ||
	       opt == "--for" || opt == "--rate" || opt == "--volume" || opt == "--val" || opt == "--token";
}

// Which command takes which of its own options.
bool allowed(const std::string& command, const std::string& opt)
{
	if (opt == "--for")
		return command == "watch" || command == "drive" || command == "pin" || command == "backend";
	if (opt == "--rate")
		return command == "drive" || command == "pin" || command == "teleop";
	if (opt == "--volume")
		return command == "play";
	if (opt == "--val")
		return command == "teleop";
	if (opt == "--json")
		return command == "watch";
	if (opt == "--token")
		return command == "drive" || command == "pin" || command == "teleop";
	// What remains are the broker options, -d and --timeout, which every command accepts.
	return true;
}

// An unknown command also yields 0, so the caller has to check the name against its list before it
// compares the count.
size_t words_of(const std::string& command)
{
	if (command == "drive" || command == "pin" || command == "wifi" || command == "rename")
		return 2;
	if (command == "play" || command == "backend")
		return 1;
	return 0;
}

} // namespace

std::optional<long> parse_number(const std::string& text, long min, long max)
{
	// Eighteen digits stay below 2^63, so with a 64-bit long strtol cannot overflow and errno
	// needs no look. Leading zeros count towards the length; 007 is read as 7.
	if (text.empty() || text.size() > 18)
		return std::nullopt;
	// strtol by itself would skip leading blanks, take a sign and stop at trailing text; after
	// this test none of them can reach it.
	for (char c : text)
		if (c < '0' || c > '9')
			return std::nullopt;
	long v = std::strtol(text.c_str(), nullptr, 10);
	if (v < min || v > max)
		return std::nullopt;
	return v;
}

std::optional<std::chrono::milliseconds> parse_duration(const std::string& text)
{
	if (text.empty() || text.size() > 32)
		return std::nullopt;
	char* end = nullptr;
	// strtod reports a range error through errno but does not clear it on success, so a stale
	// value would reject good text.
	errno = 0;
	double v = std::strtod(text.c_str(), &end);
	if (end == text.c_str() || errno != 0 || !std::isfinite(v) || text[0] == '-' || text[0] == '+' ||
	    text[0] == ' ')
		return std::nullopt;
	// Whatever strtod left over is the unit: 1.5s gives v = 1.5 and unit "s", hence 1500 ms, and
	// 2m gives 120000 ms. A bare 10 means ten seconds.
	std::string unit(end);
	double ms;
	if (unit.empty() || unit == "s")
		ms = v * 1000;
	else if (unit == "ms")
		ms = v;
	else if (unit == "m")
		ms = v * 60000;
	else
		return std::nullopt;
	// The lower bound is tested before rounding, so 0.6ms is refused although it would round to 1,
	// while 1.5ms passes and becomes 2. 1440m is exactly the upper bound and still passes.
	if (!(ms >= 1) || ms > 86400000.0)
		return std::nullopt;
	return std::chrono::milliseconds(static_cast<long long>(std::llround(ms)));
}

bool valid_device_id(const std::string& id)
{
	if (id.empty() || id.size() > 64)
		return false;
	// The unsigned type matters: bytes from 0x80 up would be negative in a signed char and fail
	// the blank test, whereas here they pass. A slash would add a topic level, and + and # are
	// MQTT wildcards. The limit of 64 counts bytes.
	for (unsigned char c : id)
		if (c <= ' ' || c == 0x7f || c == '/' || c == '+' || c == '#')
			return false;
	return true;
}

std::optional<Options> parse_command_line(const std::vector<std::string>& argv, std::string& error)
{
	const Settings& s = settings();
	Options o;
	o.broker.host = s.broker_host;
	o.broker.port = s.broker_port;
	o.broker.user = s.broker_user;
	o.broker.password = s.broker_password;
	if (const char* token = std::getenv("VEHICLED_TOKEN"))
		o.token = token;

	// Pairs keep their argv order, so the last of several equal options wins.
	std::vector<std::pair<std::string, std::string>> opts;
	std::vector<std::string> words;
	for (size_t i = 1; i < argv.size(); i++) {
		const std::string& a = argv[i];
		if (a == "--version") {
			o.version = true;
		} else if (a == "--help") {
			o.help = true;
		} else if (a == "--json") {
			opts.push_back({a, ""});
		} else if (takes_value(a)) {
			if (i + 1 >= argv.size()) {
				error = a + " needs a value";
				return std::nullopt;
			}
			opts.push_back({a, argv[++i]});
		} else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && (a[1] >= '0' && a[1] <= '9'))) {
			// A lone - and a dash followed by a digit do not come here but count as words. The
			// first asks wifi to read the pass phrase from standard input; the second lets "drive
			// forward -5" fail as a bad value, not as an unknown option.
			error = "unknown option " + a;
			return std::nullopt;
		} else {
			words.push_back(a);
		}
	}
	// Returns before any command or option value is judged, so --help works beside a bad port. An
	// unknown option or a missing value has already ended the scan above.
	if (o.version || o.help)
		return o;
	if (words.empty()) {
		error = "no command given";
		return std::nullopt;
	}
	o.command = words[0];
	static const char* const commands[] = {"watch", "drive", "pin", "teleop", "scan", "wifi", "play",
					       "rename", "reboot", "camera-reload", "backend"};
	bool known = false;
	for (const char* c : commands)
		known = known || o.command == c;
	if (!known) {
		error = "unknown command " + o.command;
		return std::nullopt;
	}
	o.args.assign(words.begin() + 1, words.end());
	if (o.args.size() != words_of(o.command)) {
		error = o.command + " takes " + std::to_string(words_of(o.command)) + " argument" +
			(words_of(o.command) == 1 ? "" : "s");
		return std::nullopt;
	}

	for (const auto& [opt, value] : opts) {
		if (!allowed(o.command, opt)) {
			error = o.command + " does not take " + opt;
			return std::nullopt;
		}
		if (opt == "-h") {
			if (value.empty()) {
				error = "-h needs a host";
				return std::nullopt;
			}
			o.broker.host = value;
		} else if (opt == "-p") {
			auto port = parse_number(value, 1, 65535);
			if (!port) {
				error = "bad port " + value;
				return std::nullopt;
			}
			o.broker.port = static_cast<int>(*port);
		} else if (opt == "-u") {
			o.broker.user = value;
		} else if (opt == "-P") {
			o.broker.password = value;
		} else if (opt == "-d") {
			if (!valid_device_id(value)) {
				error = "bad device identifier";
				return std::nullopt;
			}
			o.device = value;
		} else if (opt == "--timeout" || opt == "--for") {
			auto d = parse_duration(value);
			if (!d) {
				error = "bad duration " + value + " (for example 5, 1.5s, 500ms, 2m)";
				return std::nullopt;
			}
			(opt == "--timeout" ? o.timeout : o.duration) = *d;
		} else if (opt == "--rate") {
			char* end = nullptr;
			double hz = std::strtod(value.c_str(), &end);
			// *end must be the terminator, which refuses 10x. The range is a negated "inside" test
			// because nan fails every comparison and would slip through a test for "outside".
			if (value.empty() || *end != '\0' || !(hz >= 0.5 && hz <= 1000)) {
				error = "bad rate " + value + " (0.5 to 1000 Hz)";
				return std::nullopt;
			}
			o.rate_hz = hz;
			o.rate_given = true;
		} else if (opt == "--volume") {
			char* end = nullptr;
			double v = std::strtod(value.c_str(), &end);
			if (value.empty() || *end != '\0' || !(v >= 0 && v <= 10)) {
				error = "bad volume " + value + " (0 to 10, 1 keeps the clip's level)";
				return std::nullopt;
			}
			o.volume = v;
		} else if (opt == "--val") {
			auto v = parse_number(value, 0, 255);
			if (!v) {
				error = "bad value " + value + " (0 to 255)";
				return std::nullopt;
			}
			o.val = static_cast<int>(*v);
		} else if (opt == "--json") {
			o.json = true;
		} else if (opt == "--token") {
			if (value.empty() || value.size() > 1023) {
				error = "the token must have 1 to 1023 characters";
				return std::nullopt;
			}
			o.token = value;
		}
	}

	if (o.command == "drive") {
		if (o.args[0] != "forward" && o.args[0] != "back" && o.args[0] != "left" && o.args[0] != "right") {
			error = "drive takes forward, back, left or right";
			return std::nullopt;
		}
		// The number is only checked, and args keeps the text. run_drive parses it again and
		// dereferences the result without a test, so both must use the same range; pin works the
		// same way.
		if (!parse_number(o.args[1], 0, 255)) {
			error = "bad value " + o.args[1] + " (0 to 255)";
			return std::nullopt;
		}
	} else if (o.command == "pin") {
		if (!parse_number(o.args[0], 0, 255)) {
			error = "bad pin " + o.args[0] + " (0 to 255)";
			return std::nullopt;
		}
		if (o.args[1] != "on" && o.args[1] != "off") {
			error = "pin takes on or off";
			return std::nullopt;
		}
	} else if (o.command == "backend") {
		if (o.args[0] != "approve" && o.args[0] != "deny") {
			error = "backend takes approve or deny";
			return std::nullopt;
		}
	} else if (o.command == "wifi") {
		if (o.args[0].empty() || o.args[0].size() > 32) {
			error = "the SSID must have 1 to 32 bytes";
			return std::nullopt;
		}
		if (o.args[1].size() > 127) {
			error = "the pass phrase must have at most 127 bytes";
			return std::nullopt;
		}
	} else if (o.command == "play") {
		if (o.args[0].empty() || o.args[0].size() > 511) {
			error = "the link must have 1 to 511 bytes";
			return std::nullopt;
		}
	} else if (o.command == "rename") {
		if (!valid_device_id(o.args[0])) {
			error = "bad device identifier " + o.args[0];
			return std::nullopt;
		}
		const std::string& date = o.args[1];
		// parse_number serves as the digit test. The length test is needed beside it, as the range
		// alone would let a short number such as 5 through.
		if (date != "now" && !(date.size() == 12 && parse_number(date, 0, 999999999999L))) {
			error = "the date must be YYYYMMDDHHMM (twelve digits) or now";
			return std::nullopt;
		}
	}
	return o;
}

} // namespace vctl
