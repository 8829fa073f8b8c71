// The log's own formatter for plain messages against the C library's vsnprintf: the same bytes
// for every format it takes, and every other format left to vsnprintf.
#include "zlog_internal.h"

#include <climits>
#include <cstdarg>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Holds zlog::format_plain() to the output of vsnprintf. plain() and library() wrap the two as
// variadic calls that return strings, and SAME gives both the same arguments, requiring that the
// format is taken and the bytes are equal. The other tests expect a refusal, for formats outside
// the plain set, a null string, or a buffer without room for text and terminator.
struct Result {
	bool plain;
	std::string text;
};

Result plain(size_t cap, const char* format, ...)
{
	// The filler makes a byte that is counted in n but never written show up as a difference.
	std::string out(cap, '\x7f');
	size_t n = 0;
	va_list ap;
	va_start(ap, format);
	bool done = zlog::format_plain(out.data(), cap, &n, format, ap);
	va_end(ap);
	return {done, done ? out.substr(0, n) : std::string()};
}

std::string library(const char* format, ...)
{
	char out[512];
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(out, sizeof out, format, ap);
	va_end(ap);
	// n is the full length even when the text was cut, so rows must stay under 512 bytes or this
	// reads past the buffer.
	return std::string(out, static_cast<size_t>(n));
}

// Each row formats the same arguments both ways.
#define SAME(...)                                                        \
	do {                                                             \
		Result r = plain(512, __VA_ARGS__);                      \
		EXPECT_TRUE(r.plain) << #__VA_ARGS__;                   \
		EXPECT_EQ(r.text, library(__VA_ARGS__)) << #__VA_ARGS__; \
	} while (0)

TEST(ZlogPlainFormat, SameBytesAsTheCLibrary)
{
	SAME("进入设备接收mqtt");
	SAME("typeTemp:%d", 1);
	SAME("modeTemp:%d", 255);
	SAME("g_verify_index= %d ", -1);
	SAME("目前时间戳:%1" PRId64, static_cast<int64_t>(1766325600));
	SAME("%1" PRId64, static_cast<int64_t>(-7));
	SAME("%d %d %d", INT_MIN, INT_MAX, 0);
	// Two digits are written a division: every count of digits, odd and even.
	SAME("%d %d %d %d %d %d %d %d %d", 9, 10, 99, 100, 101, 999, 1000, 12345, -100);
	SAME("%llu %llu", 10000000000000000000ULL, 9999999999999999999ULL);
	SAME("%ld|%lld|%lu|%llu", LONG_MIN, LLONG_MAX, ULONG_MAX, 0ULL);
	SAME("%zu %zd %u %i", SIZE_MAX, static_cast<ssize_t>(-3), UINT_MAX, -42);
	SAME("[%5d] [%2d] [%12s] [%1s] [%3c]", 42, 12345, "abc", "long text", 'x');
	SAME("token_time: %.*s", 4, "1766325600");
	SAME("token_time: %.*s", 256, "short");
	SAME("%.*s|%.*s", 0, "gone", -1, "negative precision shows it all");
	SAME("100%% of %s", "它");
	SAME("%c%c", 'o', 'k');
	SAME("");
	SAME("trailing %%");
}

TEST(ZlogPlainFormat, LeavesEverythingElseToTheCLibrary)
{
	const char* const others[] = {"%.2f", "%-5d", "%05d", "%+d", "% d", "%#x", "%x", "%p", "%hd",
				      "%hhu", "%ls", "%lc", "%.3s", "%.*d", "%e", "%g", "%n", "%", "%q"};
	// The int arguments do not match formats such as "%.2f", "%ls" or "%n", so the refusal must
	// come before one is read as a double or followed as a pointer.
	for (const char* format : others)
		EXPECT_FALSE(plain(512, format, 1, 2, 3).plain) << format;
	// The C library's "(null)" is its own.
	EXPECT_FALSE(plain(512, "%s", static_cast<const char*>(nullptr)).plain);
}

TEST(ZlogPlainFormat, TextThatDoesNotFitIsLeftToTheCallersGrowth)
{
	EXPECT_FALSE(plain(8, "12345678").plain);	// no room for the NUL
	EXPECT_EQ(plain(9, "12345678").text, "12345678");
	EXPECT_FALSE(plain(6, "%d", 123456).plain);
	// Padding counts as text: eight characters and the NUL need nine bytes.
	EXPECT_FALSE(plain(6, "%8s", "a").plain);
	// Even an empty text needs one byte for its NUL.
	EXPECT_FALSE(plain(0, "").plain);
}

} // namespace
