// The cut of received texts for the log.
#include "core/log_cut.h"

#include <cstring>

int log_cut_len(const char* text, std::size_t len, std::size_t max)
{
	if (!text)
		return 0;
	if (len <= max)
		return static_cast<int>(len);
	// text[max] is the first byte left out; while it continues a character (10xxxxxx), that
	// character's lead byte stands at or before the cut, so step back to it. A UTF-8 character
	// has at most three continuation bytes; more in a row are not UTF-8 and are cut anywhere.
	std::size_t n = max;
	for (int back = 0; back < 3 && n > 0; back++) {
		if ((static_cast<unsigned char>(text[n]) & 0xC0) != 0x80)
			break;
		n--;
	}
	if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
		n = max;
	return static_cast<int>(n);
}

int log_cut(const char* text, std::size_t max)
{
	if (!text)
		return 0;
	return log_cut_len(text, strnlen(text, max + 1), max);
}
