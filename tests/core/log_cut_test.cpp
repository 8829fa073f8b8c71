// The cut of received texts for the log: at most 256 bytes, never through a UTF-8 character.
#include "core/log_cut.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string repeat(const std::string& s, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += s;
	return out;
}

TEST(LogCut, CutsAtTheBoundOnACharacterBoundary)
{
	// é is 2 bytes, 中 3, 😀 4 (UTF-8). Where a character would straddle byte 256, it goes.
	struct Row {
		std::string text;
		int expected;
	} rows[] = {
		{"", 0},
		{"abc", 3},
		{std::string(256, 'a'), 256},
		{std::string(100000, 'a'), 256},
		{std::string(254, 'a') + "é", 256},
		{std::string(255, 'a') + "é", 255},
		{std::string(253, 'a') + "中", 256},
		{std::string(254, 'a') + "中", 254},
		{std::string(255, 'a') + "中", 255},
		{std::string(252, 'a') + "😀", 256},
		{std::string(253, 'a') + "😀", 253},
		{std::string(255, 'a') + "😀", 255},
		{repeat("中", 86), 255},             // 85 whole characters fill 255 bytes
		{repeat("é", 200), 256},
		{std::string(300, '\x80'), 256},   // not UTF-8 at all: cut at the bound
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.text.size());
		EXPECT_EQ(log_cut(row.text.c_str()), row.expected);
		EXPECT_EQ(log_cut_len(row.text.data(), row.text.size()), row.expected);
	}
	EXPECT_EQ(log_cut(nullptr), 0);
	// A buffer without terminator is read no further than its length or the bound.
	const char unterminated[3] = {'a', 'b', 'c'};
	EXPECT_EQ(log_cut_len(unterminated, sizeof unterminated), 3);
	EXPECT_EQ(log_cut("abcdef", 4), 4);
}

} // namespace
