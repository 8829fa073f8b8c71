// The configuration parser: reads the file named to zlog_init and checks every line of its
// [global], [formats] and [rules] sections, so that a malformed file fails at start-up with
// its line number instead of logging in some unexpected way.
#include "zlog_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <strings.h>
#include <unistd.h>

namespace zlog {

namespace {

// A configuration is a few hundred bytes; anything this large is not one.
constexpr size_t MAX_CONF_SIZE = 1024 * 1024;

// The default format when [global] names none.
const char DEFAULT_FORMAT[] = "%d %V [%c:%F:%L] %m%n";

// Longest kept daily archive: a century.
constexpr long long MAX_DAYS = 36500;

// Where the parser stands, for its messages. line starts at 0 and conf_load raises it before it
// looks at a line, so the first line is 1. path is borrowed from the caller and must outlive the
// parser.
struct parser {
	const char* path;
	int line = 0;

	// The result is false in every case, so a check can report and give up in one statement. The
	// message carries whatever line holds at that moment, which is why conf_load sets it back
	// before it reports on something read earlier.
	bool fail(const std::string& why) const
	{
		report("%s:%d: %s", path, line, why.c_str());
		return false;
	}
};

// Carriage returns count as blanks, so a file with CRLF line ends parses like one with plain
// newlines. A text of blanks alone gives an empty string.
std::string trim(const std::string& s)
{
	size_t b = s.find_first_not_of(" \t\r");
	if (b == std::string::npos)
		return std::string();
	size_t e = s.find_last_not_of(" \t\r");
	return s.substr(b, e - b + 1);
}

// Drops a "#" comment (outside double quotes). False when a quote is left open.
bool strip_comment(std::string* line)
{
	bool quoted = false;
	for (size_t i = 0; i < line->size(); i++) {
		char c = (*line)[i];
		// Inside quotes a backslash takes the next character with it, so \" does not end the text.
		// In "a\"#b" # c the first # is still quoted and stays; the second starts the comment.
		if (quoted && c == '\\' && i + 1 < line->size()) {
			i++;
			continue;
		}
		if (c == '"') {
			quoted = !quoted;
		} else if (c == '#' && !quoted) {
			line->erase(i);
			break;
		}
	}
	return !quoted;
}

// Reads a quoted text starting at s[*pos] == '"'; *pos ends after the closing quote.
bool read_quoted(const std::string& s, size_t* pos, std::string* out)
{
	out->clear();
	for (size_t i = *pos + 1; i < s.size(); i++) {
		char c = s[i];
		if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
			*out += s[++i];
			continue;
		}
		if (c == '"') {
			*pos = i + 1;
			return true;
		}
		*out += c;
	}
	// No closing quote: *pos is unchanged and *out holds the text read so far.
	return false;
}

// A value that is exactly one quoted text.
bool quoted_value(const parser& p, const std::string& value, const char* what, std::string* out)
{
	size_t pos = 0;
	if (value.empty() || value[0] != '"')
		return p.fail(std::string(what) + " must be a quoted text");
	if (!read_quoted(value, &pos, out))
		return p.fail(std::string("missing closing quote in ") + what);
	// read_quoted left pos just after the closing quote, so only blanks may remain from there.
	if (!trim(value.substr(pos)).empty())
		return p.fail(std::string("unexpected text after the quoted ") + what);
	return true;
}

// "1024", "1KB", "2MB", "1k": K/M/G are powers of 1000, KB/MB/GB powers of 1024.
bool parse_bytes(const std::string& text, long long* out)
{
	size_t i = 0;
	long long v = 0;
	while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
		v = v * 10 + (text[i++] - '0');
		// Checked after each digit, so a long run of digits is refused before v itself can
		// overflow.
		if (v > (1LL << 40))
			return false;
	}
	if (i == 0)
		return false;
	// Blanks between number and unit are dropped, so "2 MB" reads like "2MB": v = 2 times 1048576
	// gives 2097152. "10M" gives 10000000.
	std::string unit = trim(text.substr(i));
	long long mult = 1;
	if (unit.empty() || strcasecmp(unit.c_str(), "b") == 0)
		mult = 1;
	else if (strcasecmp(unit.c_str(), "k") == 0)
		mult = 1000;
	else if (strcasecmp(unit.c_str(), "kb") == 0)
		mult = 1024;
	else if (strcasecmp(unit.c_str(), "m") == 0)
		mult = 1000 * 1000;
	else if (strcasecmp(unit.c_str(), "mb") == 0)
		mult = 1024 * 1024;
	else if (strcasecmp(unit.c_str(), "g") == 0)
		mult = 1000 * 1000 * 1000;
	else if (strcasecmp(unit.c_str(), "gb") == 0)
		mult = 1024 * 1024 * 1024;
	else
		return false;
	*out = v * mult;
	return true;
}

// Compares without regard to case; for an unknown or empty name *level stays as it was.
bool parse_level_name(const std::string& name, int* level)
{
	static const struct {
		const char* name;
		int level;
	} levels[] = {
		{"debug", ZLOG_LEVEL_DEBUG}, {"info", ZLOG_LEVEL_INFO},   {"notice", ZLOG_LEVEL_NOTICE},
		{"warn", ZLOG_LEVEL_WARN},   {"error", ZLOG_LEVEL_ERROR}, {"fatal", ZLOG_LEVEL_FATAL},
	};
	for (const auto& l : levels) {
		if (strcasecmp(name.c_str(), l.name) == 0) {
			*level = l.level;
			return true;
		}
	}
	return false;
}

// The character set for categories and format names: ASCII letters, digits, "_" and "-". An empty
// name is refused.
bool valid_name(const std::string& s)
{
	if (s.empty())
		return false;
	for (char c : s) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			  c == '_' || c == '-';
		if (!ok)
			return false;
	}
	return true;
}

// Handles one key of [global]. A repeated key replaces the earlier value. What cannot be judged
// yet is only stored with its line number: the default format is compiled and the two buffer sizes
// are compared in conf_load, after the last line.
bool parse_global(const parser& p, const std::string& key, const std::string& value, conf* c,
		  std::string* default_format, int* default_format_line, int* buffer_line)
{
	if (strcasecmp(key.c_str(), "strict init") == 0) {
		if (strcasecmp(value.c_str(), "true") == 0)
			c->strict_init = true;
		else if (strcasecmp(value.c_str(), "false") == 0)
			c->strict_init = false;
		else
			return p.fail("strict init must be true or false, not \"" + value + "\"");
		return true;
	}
	if (strcasecmp(key.c_str(), "buffer min") == 0 || strcasecmp(key.c_str(), "buffer max") == 0) {
		long long bytes = 0;
		if (!parse_bytes(value, &bytes))
			return p.fail("bad size \"" + value + "\" for " + key);
		*buffer_line = p.line;
		if (strcasecmp(key.c_str(), "buffer min") == 0)
			c->buffer_min = static_cast<size_t>(bytes);
		else
			c->buffer_max = static_cast<size_t>(bytes);
		return true;
	}
	if (strcasecmp(key.c_str(), "default format") == 0) {
		*default_format_line = p.line;
		return quoted_value(p, value, "default format", default_format);
	}
	if (strcasecmp(key.c_str(), "file perms") == 0) {
		// Four characters leave room for a leading zero, as in "0600"; the check against 0777
		// below then refuses values such as "1777".
		if (value.empty() || value.size() > 4)
			return p.fail("file perms must be octal, like 600, not \"" + value + "\"");
		mode_t mode = 0;
		for (char d : value) {
			if (d < '0' || d > '7')
				return p.fail("file perms must be octal, like 600, not \"" + value + "\"");
			// Builds the octal value digit by digit: "640" goes 6, 52, 416, which is 0640.
			mode = mode * 8 + static_cast<mode_t>(d - '0');
		}
		if (mode > 0777)
			return p.fail("file perms " + value + " beyond 777");
		c->file_perms = mode;
		return true;
	}
	return p.fail("unknown key \"" + key + "\" in [global]");
}

// category.level, with the level "*", "name", "=name" or "!name".
bool parse_selector(const parser& p, const std::string& sel, rule* r)
{
	// Splits at the first dot, so a category cannot contain one: "a.b.info" gives category "a" and
	// the unknown level "b.info".
	size_t dot = sel.find('.');
	if (dot == std::string::npos)
		return p.fail("selector \"" + sel + "\" is not category.level");
	r->category = sel.substr(0, dot);
	std::string level = sel.substr(dot + 1);
	// "*" is not a valid name, so it has to be let through separately.
	if (r->category != "*" && !valid_name(r->category))
		return p.fail("bad category \"" + r->category + "\"");
	if (level == "*") {
		r->levels.op = level_selector::all;
		return true;
	}
	r->levels.op = level_selector::at_least;
	// The prefix only picks the comparison and is removed before the name is looked up: "!debug"
	// becomes all_but with level 20. "=*" fails, because "*" alone is not a level name.
	if (!level.empty() && (level[0] == '=' || level[0] == '!')) {
		r->levels.op = level[0] == '=' ? level_selector::exact : level_selector::all_but;
		level.erase(0, 1);
	}
	if (!parse_level_name(level, &r->levels.level))
		return p.fail("unknown level \"" + level + "\" in \"" + sel + "\"");
	return true;
}

// "30D": daily files kept 30 days; "10MB": rotate at that size; "0": never.
bool parse_rotation(const parser& p, const std::string& text, rotation* rot)
{
	// The first character that is not a digit must be the last one: in "30D" that is index 2 of 3
	// characters. A lone "D" is excluded by the size check and, like "1.5D", is refused by
	// parse_bytes below.
	if (!text.empty() && (text.back() == 'D' || text.back() == 'd') &&
	    text.find_first_not_of("0123456789") == text.size() - 1 && text.size() > 1) {
		long long days = std::stoll(text.substr(0, text.size() - 1));
		if (days < 1 || days > MAX_DAYS)
			return p.fail("days to keep out of range in \"" + text + "\"");
		rot->kind = rotation_kind::daily;
		rot->days = days;
		return true;
	}
	long long bytes = 0;
	if (!parse_bytes(text, &bytes))
		return p.fail("bad size field \"" + text + "\" (a size such as 10MB, or days such as 30D)");
	// Any zero size turns rotation off, "0MB" as well as "0".
	rot->kind = bytes == 0 ? rotation_kind::none : rotation_kind::size;
	rot->bytes = bytes;
	return true;
}

// category.level  "file" [, size] [; format]
bool parse_rule(const parser& p, const std::string& line, rule* r, std::string* format_name)
{
	// The selector ends at the first blank or quote, so a rule needs no blank before its file
	// path.
	size_t end = line.find_first_of(" \t\"");
	if (end == std::string::npos)
		return p.fail("rule without an output");
	if (!parse_selector(p, line.substr(0, end), r))
		return false;
	std::string rest = trim(line.substr(end));
	if (rest.empty() || rest[0] != '"')
		return p.fail("the output must be a quoted file path");
	size_t pos = 0;
	if (!read_quoted(rest, &pos, &r->path))
		return p.fail("missing closing quote of the file path");
	if (r->path.empty())
		return p.fail("empty file path");
	rest = trim(rest.substr(pos));
	format_name->clear();
	// The path is already consumed here, so a ";" inside its quotes is not mistaken for the start
	// of the format name.
	size_t semi = rest.find(';');
	std::string size_part = semi == std::string::npos ? rest : rest.substr(0, semi);
	size_part = trim(size_part);
	if (!size_part.empty()) {
		if (size_part[0] != ',')
			return p.fail("unexpected \"" + size_part + "\" after the file path");
		std::string field = trim(size_part.substr(1));
		if (field.empty())
			return p.fail("empty size field after ','");
		if (!parse_rotation(p, field, &r->rot))
			return false;
	}
	if (semi != std::string::npos) {
		*format_name = trim(rest.substr(semi + 1));
		// A ";" with nothing after it is accepted; the empty name makes conf_load use the default
		// format.
		if (!format_name->empty() && !valid_name(*format_name))
			return p.fail("bad format name \"" + *format_name + "\"");
	}
	return true;
}

// Appends the whole file to *out. On failure it reports the reason itself, and *out may hold part
// of the file.
bool read_file(const char* path, std::string* out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		report("cannot read %s: %s", path, strerror(errno));
		return false;
	}
	char chunk[4096];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		// A signal interrupted the read before it brought any data; try again.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			report("cannot read %s: %s", path, strerror(errno));
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		out->append(chunk, static_cast<size_t>(n));
		// Checked after each chunk, so at most one chunk beyond the limit is held in memory, even
		// when path names an endless source.
		if (out->size() > MAX_CONF_SIZE) {
			report("%s: larger than %zu bytes, not a configuration", path, MAX_CONF_SIZE);
			close(fd);
			return false;
		}
	}
	close(fd);
	return true;
}

} // namespace

// Works in two passes. The first reads every line, keeping format texts and the format name of
// each rule; the second compiles the formats and gives each rule its pointer. Sections may
// therefore come in any order, and a rule may name a format defined further down. On failure *c is
// left partly filled and is not to be used; zlog_init discards it.
bool conf_load(const char* path, conf* c)
{
	std::string text;
	if (!path) {
		report("no configuration file given");
		return false;
	}
	if (!read_file(path, &text))
		return false;

	parser p{path};
	enum { none, global, formats, rules } section = none;
	std::string default_format = DEFAULT_FORMAT;
	int default_format_line = 0;
	int buffer_line = 0;
	std::map<std::string, std::pair<std::string, int>> format_texts; // name: text, line
	std::vector<std::pair<std::string, size_t>> rule_formats;       // format name per rule

	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		// The last line may lack its newline; start then passes the end of the text and the loop
		// stops.
		if (nl == std::string::npos)
			nl = text.size();
		std::string line = text.substr(start, nl - start);
		start = nl + 1;
		p.line++;
		// The strcasecmp calls stop at a NUL, so a value with one inside would compare equal to
		// its first part.
		if (line.find('\0') != std::string::npos)
			return p.fail("NUL byte in the line");
		// Runs on one line at a time, so a quoted text cannot span lines.
		if (!strip_comment(&line))
			return p.fail("missing closing quote");
		line = trim(line);
		if (line.empty())
			continue;
		if (line[0] == '[') {
			if (line.back() != ']')
				return p.fail("section header without ']'");
			// A lone "[" has failed the check above, so the line has at least two characters and
			// size() - 2 cannot wrap around.
			std::string name = trim(line.substr(1, line.size() - 2));
			if (strcasecmp(name.c_str(), "global") == 0)
				section = global;
			else if (strcasecmp(name.c_str(), "formats") == 0)
				section = formats;
			else if (strcasecmp(name.c_str(), "rules") == 0)
				section = rules;
			else
				return p.fail("unknown section [" + name + "]");
			continue;
		}
		if (section == none)
			return p.fail("line outside any section");
		if (section == rules) {
			rule r;
			std::string format_name;
			if (!parse_rule(p, line, &r, &format_name))
				return false;
			r.line = p.line;
			c->rules.push_back(std::move(r));
			// Keeps an index, not a pointer, because c->rules may move its elements as it grows.
			rule_formats.emplace_back(format_name, c->rules.size() - 1);
			continue;
		}
		// Splits at the first "="; later ones belong to the value, so a format text may contain
		// them.
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			return p.fail("expected key = value");
		std::string key = trim(line.substr(0, eq));
		std::string value = trim(line.substr(eq + 1));
		if (section == global) {
			if (!parse_global(p, key, value, c, &default_format, &default_format_line, &buffer_line))
				return false;
			continue;
		}
		if (!valid_name(key))
			return p.fail("bad format name \"" + key + "\"");
		if (format_texts.count(key))
			return p.fail("format \"" + key + "\" defined twice");
		std::string ftext;
		if (!quoted_value(p, value, "format", &ftext))
			return false;
		format_texts[key] = {ftext, p.line};
	}

	// Buffers: the limits checked once the whole [global] is known.
	p.line = buffer_line;
	// The two sizes may be set in either order, so they can be compared only now. With min 4KB and
	// max 2KB, 4096 > 2048 fails, reported at the line of whichever key came last.
	if (c->buffer_max < 64)
		return p.fail("buffer max must be at least 64 bytes");
	if (c->buffer_min < 1 || c->buffer_min > c->buffer_max)
		return p.fail("buffer min must be between 1 and buffer max");

	// Formats, compiled now so that a bad one fails with its line.
	auto compile = [&](const std::string& name, const std::string& ftext, int line) -> const format* {
		// The compiled format is owned by c->formats through its own allocation, so the pointer
		// returned here stays valid while that vector grows.
		auto f = std::make_unique<format>();
		f->name = name;
		std::string why;
		if (!format_compile(ftext, &c->date_ids, f.get(), &why)) {
			p.line = line;
			p.fail(why);
			return nullptr;
		}
		c->formats.push_back(std::move(f));
		return c->formats.back().get();
	};
	// Compiled even when no rule uses it, so a bad default format fails in every case.
	const format* default_fmt = compile("", default_format, default_format_line);
	if (!default_fmt)
		return false;
	std::map<std::string, const format*> by_name;
	// Goes by name, not by line: of two bad formats, the one whose name sorts first is reported.
	// Formats that no rule uses are checked too.
	for (const auto& [name, def] : format_texts) {
		const format* f = compile(name, def.first, def.second);
		if (!f)
			return false;
		by_name[name] = f;
	}
	for (const auto& [name, index] : rule_formats) {
		rule& r = c->rules[index];
		if (name.empty()) {
			r.fmt = default_fmt;
			continue;
		}
		auto it = by_name.find(name);
		if (it == by_name.end()) {
			// p.line still belongs to an earlier step; the message must point at the rule.
			p.line = r.line;
			return p.fail("unknown format \"" + name + "\"");
		}
		r.fmt = it->second;
	}
	return true;
}

// Takes printf arguments and adds the prefix and the newline itself. A message too long for the
// buffer is cut, and the newline is kept.
void report(const char* fmt, ...)
{
	// One line, one write, so that it stays whole among other output.
	char line[1024];
	int n = snprintf(line, sizeof line, "zlog: ");
	va_list ap;
	va_start(ap, fmt);
	int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
	va_end(ap);
	// vsnprintf returns the length it wanted, not what it stored, so the sum can exceed the
	// buffer. With m = 2000, len is 2006 and is cut to 1022, exactly the text stored; the newline
	// goes to index 1022.
	size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
	if (len > sizeof line - 2)
		len = sizeof line - 2;
	// Replaces the terminating NUL, which write does not need because it is given the length.
	line[len++] = '\n';
	if (::write(STDERR_FILENO, line, len) < 0) {
		// Nowhere left to tell.
	}
}

} // namespace zlog
