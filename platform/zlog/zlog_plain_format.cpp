// The message text of the common records without the C library's printf: most of the
// controller's records (ten per drive command) hold only plain integers and texts, and
// vsnprintf costs several hundred instructions each for setting up its stream before the first
// character. The same bytes as vsnprintf for what is handled here; anything else is left to it.
#include "zlog_internal.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace zlog {

namespace {

enum class length { none, l, ll, z };

// One conversion: [width][.*][length]conversion, with no flags.
struct conversion {
	int width = 0;
	bool star_precision = false;
	length len = length::none;
	char conv = 0;
};

// Reads the conversion after a '%'; false for anything outside the plain set.
bool parse(const char*& p, conversion& s)
{
	if (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'' || *p == 'I')
		return false;
	while (*p >= '0' && *p <= '9') {
		s.width = s.width * 10 + (*p - '0');
		if (s.width > 4096)
			return false;
		p++;
	}
	if (*p == '.') {
		if (p[1] != '*')
			return false;
		s.star_precision = true;
		p += 2;
	}
	if (*p == 'l') {
		s.len = length::l;
		if (*++p == 'l') {
			s.len = length::ll;
			p++;
		}
	} else if (*p == 'z') {
		s.len = length::z;
		p++;
	}
	s.conv = *p;
	switch (s.conv) {
	case 'd':
	case 'i':
	case 'u':
		break;
	case 's':
	case 'c':
		if (s.len != length::none)
			return false;	// wide characters
		break;
	default:
		return false;
	}
	if (s.star_precision && s.conv != 's')
		return false;
	p++;
	return true;
}

class out {
public:
	out(char* at, size_t cap) : at_(at), cap_(cap) {}
	bool put(const char* s, size_t n)
	{
		if (n >= cap_ - len_)
			return false;
		std::memcpy(at_ + len_, s, n);
		len_ += n;
		return true;
	}
	bool pad(size_t shown, int width)
	{
		for (size_t k = shown; k < static_cast<size_t>(width); k++)
			if (!put(" ", 1))
				return false;
		return true;
	}
	size_t size() const { return len_; }

private:
	char* at_;
	size_t cap_;
	size_t len_ = 0;
};

// "00" to "99": two digits a division.
constexpr char PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
			 "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
			 "8081828384858687888990919293949596979899";

// Decimal digits of v, with a minus sign when negative is set; into the end of digits.
size_t decimal(unsigned long long v, bool negative, char (&digits)[24])
{
	size_t n = 0;
	while (v >= 100) {
		const unsigned pair = static_cast<unsigned>(v % 100) * 2;
		v /= 100;
		digits[sizeof digits - 1 - n++] = PAIRS[pair + 1];
		digits[sizeof digits - 1 - n++] = PAIRS[pair];
	}
	if (v >= 10) {
		const unsigned pair = static_cast<unsigned>(v) * 2;
		digits[sizeof digits - 1 - n++] = PAIRS[pair + 1];
		digits[sizeof digits - 1 - n++] = PAIRS[pair];
	} else {
		digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v);
	}
	if (negative)
		digits[sizeof digits - 1 - n++] = '-';
	return n;
}

} // namespace

bool format_plain(char* at, size_t cap, size_t* written, const char* format, va_list args)
{
	if (cap == 0)
		return false;
	out o(at, cap);
	for (const char* p = format; *p;) {
		const char* pct = strchrnul(p, '%');
		if (!o.put(p, static_cast<size_t>(pct - p)))
			return false;
		if (*pct == '\0')
			break;
		p = pct + 1;
		if (*p == '%') {
			if (!o.put("%", 1))
				return false;
			p++;
			continue;
		}
		// The two conversions nearly every record holds, without a width or a length.
		if (*p == 's') {
			const char* text = va_arg(args, const char*);
			if (!text || !o.put(text, std::strlen(text)))
				return false;	// null: the C library's "(null)"
			p++;
			continue;
		}
		if (*p == 'd') {
			const int v = va_arg(args, int);
			const unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
								   : static_cast<unsigned long long>(v);
			char digits[24];
			const size_t n = decimal(magnitude, v < 0, digits);
			if (!o.put(digits + sizeof digits - n, n))
				return false;
			p++;
			continue;
		}
		conversion s;
		if (!parse(p, s))
			return false;
		if (s.conv == 's') {
			int precision = s.star_precision ? va_arg(args, int) : -1;
			const char* text = va_arg(args, const char*);
			if (!text)
				return false;	// the C library's "(null)"
			size_t n = precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : std::strlen(text);
			if (!o.pad(n, s.width) || !o.put(text, n))
				return false;
			continue;
		}
		if (s.conv == 'c') {
			char c = static_cast<char>(va_arg(args, int));
			if (!o.pad(1, s.width) || !o.put(&c, 1))
				return false;
			continue;
		}
		unsigned long long magnitude;
		bool negative = false;
		if (s.conv == 'u') {
			switch (s.len) {
			case length::none: magnitude = va_arg(args, unsigned int); break;
			case length::l: magnitude = va_arg(args, unsigned long); break;
			case length::ll: magnitude = va_arg(args, unsigned long long); break;
			default: magnitude = va_arg(args, size_t); break;
			}
		} else {
			long long v;
			switch (s.len) {
			case length::none: v = va_arg(args, int); break;
			case length::l: v = va_arg(args, long); break;
			case length::ll: v = va_arg(args, long long); break;
			default: v = va_arg(args, ssize_t); break;
			}
			negative = v < 0;
			// The magnitude of the most negative value, without overflowing.
			magnitude = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
		}
		char digits[24];
		size_t n = decimal(magnitude, negative, digits);
		if (!o.pad(n, s.width) || !o.put(digits + sizeof digits - n, n))
			return false;
	}
	at[o.size()] = '\0';
	*written = o.size();
	return true;
}

} // namespace zlog
