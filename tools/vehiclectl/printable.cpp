// Escaping of received texts and range-checked reading of received numbers.
#include "printable.h"

#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>

namespace vctl {

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the bytes there are
// not one (a lone continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t utf8_sequence(std::string_view s, size_t i, unsigned long& cp)
{
	auto b = static_cast<unsigned char>(s[i]);
	size_t len;
	unsigned long min;
	if (b < 0x80) {
		cp = b;
		return 1;
	} else if (b >= 0xc2 && b <= 0xdf) {
		len = 2, min = 0x80, cp = b & 0x1f;
	} else if (b >= 0xe0 && b <= 0xef) {
		len = 3, min = 0x800, cp = b & 0x0f;
	} else if (b >= 0xf0 && b <= 0xf4) {
		len = 4, min = 0x10000, cp = b & 0x07;
	} else {
		return 0;
	}
	if (i + len > s.size())
		return 0;
	for (size_t k = 1; k < len; k++) {
		auto c = static_cast<unsigned char>(s[i + k]);
		if ((c & 0xc0) != 0x80)
			return 0;
		cp = (cp << 6) | (c & 0x3f);
	}
	if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
		return 0;
	return len;
}

std::string hex_byte(unsigned char b)
{
	char buf[8];
	std::snprintf(buf, sizeof buf, "\\x%02x", b);
	return buf;
}

} // namespace

bool hidden_code_point(unsigned long cp)
{
	return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x200e || cp == 0x200f ||
	       (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string escaped_text(std::string_view s)
{
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();) {
		unsigned long cp = 0;
		size_t len = utf8_sequence(s, i, cp);
		if (len == 0) {
			out += hex_byte(static_cast<unsigned char>(s[i]));
			i++;
			continue;
		}
		if (cp == '\\')
			out += "\\\\";
		else if (cp == '\n')
			out += "\\n";
		else if (cp == '\r')
			out += "\\r";
		else if (cp == '\t')
			out += "\\t";
		else if (cp < 0x20 || cp == 0x7f)
			out += hex_byte(static_cast<unsigned char>(cp));
		else if (hidden_code_point(cp)) {
			char buf[32];
			std::snprintf(buf, sizeof buf, "\\u{%04lX}", cp);
			out += buf;
		} else
			out.append(s.substr(i, len));
		i += len;
	}
	return out;
}

std::string safe_json(std::string_view s)
{
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();) {
		unsigned long cp = 0;
		size_t len = utf8_sequence(s, i, cp);
		if (len == 0) {
			// Only inside strings: cJSON writes nothing else above 0x7f.
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\\\x%02x", static_cast<unsigned char>(s[i]));
			out += buf;
			i++;
			continue;
		}
		// C0 bytes never reach here raw: cJSON has escaped them already.
		if (cp >= 0x7f && hidden_code_point(cp)) {
			char buf[32];
			std::snprintf(buf, sizeof buf, "\\u%04lx", cp);
			out += buf;
		} else {
			out.append(s.substr(i, len));
		}
		i += len;
	}
	return out;
}

std::optional<long> integer_in(const cJSON* item, long min, long max)
{
	if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble))
		return std::nullopt;
	double t = std::trunc(item->valuedouble);
	// Compared as doubles first: only a value known to fit is converted.
	if (t < static_cast<double>(min) || t > static_cast<double>(max))
		return std::nullopt;
	return static_cast<long>(t);
}

std::optional<double> bounded_number(const cJSON* item, double min, double max)
{
	if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble))
		return std::nullopt;
	double v = item->valuedouble;
	if (v < min || v > max)
		return std::nullopt;
	return v;
}

} // namespace vctl
