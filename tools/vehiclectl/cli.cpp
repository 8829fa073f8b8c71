// Parsing of vehiclectl's command line.
#include "cli.h"

#include "core/settings.h"
#include "models.h"
#include "printable.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vctl {

const char* const USAGE =
	"usage: vehiclectl [-h HOST] [-p PORT] [-u USER] [-P PASSWORD|-] [--cafile FILE|DIR] [--cert FILE]\n"
	"                  [--key FILE] [-d ID] [--timeout DURATION] COMMAND\n"
	"  watch [--json] [--all] [--for DURATION]     what the device reports; repeats folded unless --all\n"
	"  drive forward|back|left|right VAL [--for DURATION] [--rate HZ]   cars and the tank\n"
	"  pin N on|off [--for DURATION] [--rate HZ]\n"
	"  fire [--for DURATION] [--rate HZ]           the tank: its firing pin, released at the end\n"
	"  turret                                      the tank: its turret angle\n"
	"  pan left|right [STEPS] | tilt up|down [STEPS]   the pan-tilt head, 3 degrees a step\n"
	"  teleop [--val VAL] [--steer VAL] [--rate HZ]   arrow keys drive, space stops, q quits\n"
	"  scan | wifi SSID PASSPHRASE|- | play LINK [--volume 0-2] | reboot | camera-reload\n"
	"  rename NEWID DATE|now [--force]             NEWID: 14 characters naming a model\n"
	"  backend approve|deny [--for DURATION]       answer every verification request\n"
	"  --version | --help\n"
	"Broker defaults come from VEHICLED_BROKER_HOST, _PORT, _USER (@id: the -d identifier),\n"
	"_PASSWORD, _PASSWORD_FILE, _TLS_CA, _TLS_CERT, _TLS_KEY (a CA turns TLS on, port 8883);\n"
	"-P - reads the password from standard input. --token (or VEHICLED_TOKEN) sets the access\n"
	"token of drive, pin, fire, pan, tilt and teleop.";

namespace {

constexpr size_t PASSWORD_MAX = 1024;   // an MQTT password is a short text
constexpr double VOLUME_MAX = 2;        // ffplay's volume factor: above 2 a clip only clips

// A setting of the environment; empty when unset.
std::string env_or(const char* name)
{
	const char* v = std::getenv(name);
	return v ? v : "";
}

// A decimal number within [min, max], the whole text; no NaN, no infinity.
std::optional<double> parse_decimal(const std::string& text, double min, double max)
{
	if (text.empty() || text.size() > 32 || text[0] == ' ' || text[0] == '+')
		return std::nullopt;
	char* end = nullptr;
	errno = 0;
	double v = std::strtod(text.c_str(), &end);
	if (*end != '\0' || errno != 0 || !std::isfinite(v) || !(v >= min && v <= max))
		return std::nullopt;
	return v;
}

bool takes_value(const std::string& opt)
{
	return opt == "-h" || opt == "-p" || opt == "-u" || opt == "-P" || opt == "-d" || opt == "--timeout" ||
	       opt == "--for" || opt == "--rate" || opt == "--volume" || opt == "--val" || opt == "--token" ||
	       opt == "--steer" || opt == "--cafile" || opt == "--cert" || opt == "--key";
}

// Which command takes which of its own options.
bool allowed(const std::string& command, const std::string& opt)
{
	const bool sends = command == "drive" || command == "pin" || command == "fire" || command == "pan" ||
			   command == "tilt" || command == "teleop";
	if (opt == "--for")
		return command == "watch" || command == "drive" || command == "pin" || command == "fire" ||
		       command == "backend";
	if (opt == "--rate")
		return sends;
	if (opt == "--volume")
		return command == "play";
	if (opt == "--val" || opt == "--steer")
		return command == "teleop";
	if (opt == "--json" || opt == "--all")
		return command == "watch";
	if (opt == "--force")
		return command == "rename";
	if (opt == "--token")
		return sends;
	return true;
}

// The command's words: at least min_words_of, at most words_of.
size_t words_of(const std::string& command)
{
	if (command == "drive" || command == "pin" || command == "wifi" || command == "rename" || command == "pan" ||
	    command == "tilt")
		return 2;
	if (command == "play" || command == "backend")
		return 1;
	return 0;
}

size_t min_words_of(const std::string& command)
{
	return command == "pan" || command == "tilt" ? 1 : words_of(command);
}

// A value within [min, max] or the refusal naming the range.
std::string range_error(const std::string& what, const std::string& value, long min, long max, const std::string& why)
{
	return "bad " + what + " " + value + " (" + std::to_string(min) + " to " + std::to_string(max) +
	       (why.empty() ? "" : " " + why) + ")";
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
	// Printable ASCII only: an identifier is shown on terminals and named in topics.
	for (unsigned char c : id)
		if (c <= ' ' || c >= 0x7f || c == '/' || c == '+' || c == '#')
			return false;
	return true;
}

std::optional<Options> parse_command_line(const std::vector<std::string>& argv, std::string& error)
{
	const Settings& s = settings();
	Options o;
	o.broker.host = s.broker_host;
	o.broker.user = s.broker_user;
	o.broker.password = s.broker_password;
	o.broker.tls_ca = env_or("VEHICLED_BROKER_TLS_CA");
	o.broker.tls_cert = env_or("VEHICLED_BROKER_TLS_CERT");
	o.broker.tls_key = env_or("VEHICLED_BROKER_TLS_KEY");
	bool port_given = !env_or("VEHICLED_BROKER_PORT").empty();
	o.broker.port = s.broker_port;
	if (const char* token = std::getenv("VEHICLED_TOKEN"))
		o.token = token;

	std::vector<std::pair<std::string, std::string>> opts;
	std::vector<std::string> words;
	for (size_t i = 1; i < argv.size(); i++) {
		const std::string& a = argv[i];
		if (a == "--version") {
			o.version = true;
		} else if (a == "--help") {
			o.help = true;
		} else if (a == "--json" || a == "--all" || a == "--force") {
			opts.push_back({a, ""});
		} else if (takes_value(a)) {
			if (i + 1 >= argv.size()) {
				error = a + " needs a value";
				return std::nullopt;
			}
			opts.push_back({a, argv[++i]});
		} else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
			error = "unknown option " + escaped_text(a);
			return std::nullopt;
		} else {
			words.push_back(a);
		}
	}
	if (o.version || o.help)
		return o;
	if (words.empty()) {
		error = "no command given";
		return std::nullopt;
	}
	o.command = words[0];
	static const char* const commands[] = {"watch", "drive", "pin", "fire", "turret", "pan", "tilt", "teleop",
					       "scan", "wifi", "play", "rename", "reboot", "camera-reload", "backend"};
	bool known = false;
	for (const char* c : commands)
		known = known || o.command == c;
	if (!known) {
		error = "unknown command " + escaped_text(o.command);
		return std::nullopt;
	}
	o.args.assign(words.begin() + 1, words.end());
	if (o.args.size() < min_words_of(o.command) || o.args.size() > words_of(o.command)) {
		size_t n = words_of(o.command);
		error = o.command + " takes " + (min_words_of(o.command) != n ? "1 or " : "") + std::to_string(n) +
			" argument" + (n == 1 ? "" : "s");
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
				error = "bad port " + escaped_text(value);
				return std::nullopt;
			}
			o.broker.port = static_cast<int>(*port);
			port_given = true;
		} else if (opt == "-u") {
			o.broker.user = value;
		} else if (opt == "-P") {
			o.password_from_stdin = value == "-";
			o.broker.password = value == "-" ? "" : value;
			o.password_given = true;
		} else if (opt == "--cafile") {
			o.broker.tls_ca = value;
		} else if (opt == "--cert") {
			o.broker.tls_cert = value;
		} else if (opt == "--key") {
			o.broker.tls_key = value;
		} else if (opt == "-d") {
			if (!valid_device_id(value)) {
				error = "bad device identifier " + escaped_text(value);
				return std::nullopt;
			}
			o.device = value;
		} else if (opt == "--timeout" || opt == "--for") {
			auto d = parse_duration(value);
			if (!d) {
				error = "bad duration " + escaped_text(value) + " (for example 5, 1.5s, 500ms, 2m)";
				return std::nullopt;
			}
			(opt == "--timeout" ? o.timeout : o.duration) = *d;
		} else if (opt == "--rate") {
			auto hz = parse_decimal(value, 0.5, 1000);
			if (!hz) {
				error = "bad rate " + escaped_text(value) + " (0.5 to 1000 Hz)";
				return std::nullopt;
			}
			o.rate_hz = *hz;
			o.rate_given = true;
		} else if (opt == "--volume") {
			auto v = parse_decimal(value, 0, VOLUME_MAX);
			if (!v) {
				error = "bad volume " + escaped_text(value) + " (0 to 2: a factor of the clip's level, 1 keeps it)";
				return std::nullopt;
			}
			o.volume = v;
		} else if (opt == "--val" || opt == "--steer") {
			auto v = parse_number(value, 0, 255);
			if (!v) {
				error = range_error("value", escaped_text(value), 0, 255, "");
				return std::nullopt;
			}
			(opt == "--val" ? o.val : o.steer) = static_cast<int>(*v);
		} else if (opt == "--json") {
			o.json = true;
		} else if (opt == "--all") {
			o.all = true;
		} else if (opt == "--force") {
			o.force = true;
		} else if (opt == "--token") {
			if (value.empty() || value.size() > 1023) {
				error = "the token must have 1 to 1023 characters";
				return std::nullopt;
			}
			o.token = value;
		}
	}
	// MQTT over TLS listens on 8883 by convention, plain MQTT on 1883.
	if (!port_given && !o.broker.tls_ca.empty())
		o.broker.port = 8883;
	if (o.broker.user == "@id") {
		if (o.device.empty() && o.command != "backend") {
			error = "the user @id is the device identifier: name the device with -d";
			return std::nullopt;
		}
		o.user_is_id = true;
		o.broker.user = o.device;
		if (o.broker.user.empty()) {
			error = "the user @id is the device identifier: name the device with -d";
			return std::nullopt;
		}
	}

	if (o.command == "drive") {
		if (o.args[0] != "forward" && o.args[0] != "back" && o.args[0] != "left" && o.args[0] != "right") {
			error = "drive takes forward, back, left or right";
			return std::nullopt;
		}
		if (!parse_number(o.args[1], 0, 255)) {
			error = range_error("value", escaped_text(o.args[1]), 0, 255, "");
			return std::nullopt;
		}
	} else if (o.command == "pin") {
		if (!parse_number(o.args[0], 0, 255)) {
			error = "bad pin " + escaped_text(o.args[0]) + " (0 to 255)";
			return std::nullopt;
		}
		if (o.args[1] != "on" && o.args[1] != "off") {
			error = "pin takes on or off";
			return std::nullopt;
		}
	} else if (o.command == "pan" || o.command == "tilt") {
		bool pan = o.command == "pan";
		const std::string& way = o.args[0];
		if (pan ? way != "left" && way != "right" : way != "up" && way != "down") {
			error = pan ? "pan takes left or right" : "tilt takes up or down";
			return std::nullopt;
		}
		// From one limit to the other: 40 steps of pan, 14 of tilt.
		long most = pan ? 40 : 14;
		if (o.args.size() == 2 && !parse_number(o.args[1], 1, most)) {
			error = range_error("number of steps", escaped_text(o.args[1]), 1, most,
					    pan ? "for pan 30 to 150 degrees" : "for tilt 70 to 110 degrees");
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
		if (o.args[1] == "-" && o.password_from_stdin) {
			error = "-P - and the pass phrase - both read standard input: give one of them otherwise";
			return std::nullopt;
		}
	} else if (o.command == "play") {
		if (o.args[0].empty() || o.args[0].size() > 511) {
			error = "the link must have 1 to 511 bytes";
			return std::nullopt;
		}
	} else if (o.command == "rename") {
		if (std::string err = check_new_identifier(o.args[0], o.force); !err.empty()) {
			error = err;
			return std::nullopt;
		}
		const std::string& date = o.args[1];
		if (date != "now" && !(date.size() == 12 && parse_number(date, 0, 999999999999L))) {
			error = "the date must be YYYYMMDDHHMM (twelve digits) or now";
			return std::nullopt;
		}
	}
	if (o.command == "teleop" && o.rate_hz < 2.5) {
		error = "teleop needs a rate of 2.5 Hz or more: the device's watchdog stops the vehicle between slower commands";
		return std::nullopt;
	}
	return o;
}

std::string check_new_identifier(const std::string& id, bool force)
{
	if (!valid_device_id(id))
		return "bad device identifier " + escaped_text(id);
	if (force)
		return "";
	if (!identifier_form(id))
		return "the new identifier " + escaped_text(id) + " has " + std::to_string(id.size()) +
		       " characters; an identifier has 14 letters and digits (--force sends it anyway)";
	Model m = model_of(id);
	if (!m.name)
		return "the new identifier " + id + " names no model (code " + m.code +
		       "; models: 0101, 0102, 0103, 0104 cars, 0202 tank, 0401 pan-tilt head): the device would "
		       "come back without one (--force sends it anyway)";
	return "";
}

std::string check_for_model(const Options& o, const std::string& device)
{
	const std::string& c = o.command;
	if (c != "drive" && c != "pin" && c != "fire" && c != "turret" && c != "pan" && c != "tilt" && c != "teleop")
		return "";
	Model m = model_of(device);
	std::string who = device + " (" + model_text(m) + ")";
	if (!m.name)
		return who + " has no model: the device drives nothing";
	if (c == "pin") {
		long pin = *parse_number(o.args[0], 0, 255);
		for (int p : m.pins)
			if (p == pin)
				return "";
		return "pin " + o.args[0] + " is none of " + who + "'s pins (" + pin_list(m.pins) + ")";
	}
	if (c == "fire" || c == "turret") {
		if (m.family != Family::tank)
			return who + " is no tank: " + c + " is the tank's";
		return "";
	}
	if (c == "pan" || c == "tilt") {
		if (m.family != Family::head)
			return who + " is no pan-tilt head: " + c + " is the head's";
		return "";
	}
	if (c == "teleop" && m.family == Family::head) {
		// Each arrow is one 3-degree step of the head: it has no throttle or steering value.
		if (o.val || o.steer)
			return who + " is a pan-tilt head: teleop moves it a step a key and takes no --val or --steer";
		return "";
	}
	if (m.family == Family::head)
		return who + " is a pan-tilt head: use pan left|right or tilt up|down";
	if (c == "teleop") {
		if (o.val && *o.val > m.throttle_max)
			return range_error("value", std::to_string(*o.val), 0, m.throttle_max, "on " + who);
		if (o.steer && *o.steer > m.steer_max)
			return range_error("steering value", std::to_string(*o.steer), 0, m.steer_max, "on " + who);
		return "";
	}
	// drive
	long val = *parse_number(o.args[1], 0, 255);
	bool steering = o.args[0] == "left" || o.args[0] == "right";
	int most = steering ? m.steer_max : m.throttle_max;
	if (val > most)
		return range_error(steering ? "steering value" : "value", o.args[1], 0, most,
				   "on " + who + (steering ? ": beyond it the steering is not moved" : ": beyond it the throttle is not moved"));
	return "";
}

std::string password_text(std::string text)
{
	if (!text.empty() && text.back() == '\n') {
		text.pop_back();
		if (!text.empty() && text.back() == '\r')
			text.pop_back();
	}
	return text;
}

std::string load_password(Options& o, std::FILE* in)
{
	if (o.password_from_stdin) {
		std::string text;
		char buf[512];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
			text.append(buf, n);
			if (text.size() > PASSWORD_MAX + 2)
				return "the password on standard input is longer than " + std::to_string(PASSWORD_MAX) + " bytes";
			// The first line is the password: a terminal or a pipe left open ends there.
			if (text.find('\n') != std::string::npos)
				break;
		}
		o.broker.password = password_text(text.substr(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1));
		return "";
	}
	if (o.password_given)
		return "";
	std::string path = env_or("VEHICLED_BROKER_PASSWORD_FILE");
	if (path.empty())
		return "";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return "the password file " + path + " cannot be read: " + std::strerror(errno);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return "the password file " + path + " is not a regular file: refused";
	}
	if ((st.st_mode & 077) != 0) {
		close(fd);
		char mode[8];
		std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
		return "the password file " + path + " is open to others (mode " + mode + ", must be 0600): refused";
	}
	std::string text;
	char buf[PASSWORD_MAX + 2];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
		if (text.size() > PASSWORD_MAX + 2)
			break;
	}
	close(fd);
	text = password_text(text);
	if (text.size() > PASSWORD_MAX) {
		return "the password file " + path + " holds more than " + std::to_string(PASSWORD_MAX) + " bytes: refused";
	}
	o.broker.password = text;
	return "";
}

} // namespace vctl
