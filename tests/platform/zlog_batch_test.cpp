// The writer's batches on their own: records copied into one block that grows past the room
// reserved for it keep their bytes and their order, and each write takes as many records as
// fit in BATCH_MAX (a larger record alone), as the writer's loop drives them.
#include "test_support.h"
#include "zlog_internal.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::string file_text(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

struct Case {
	const char* name;
	std::vector<size_t> lengths; // of the records, in order
	uint64_t reserve;            // room reserved before the first record
};

TEST(ZlogBatchTest, RecordsKeepBytesAndOrderAndEachWriteTakesWhatFits)
{
	const size_t max = zlog::batch::BATCH_MAX;
	std::vector<size_t> many;
	for (size_t i = 0; i < 3000; i++)
		many.push_back(1 + (i * 37) % 300);
	const Case cases[] = {
		{"grown from nothing", many, 0},
		{"grown past a small reserve", many, 100},
		{"reserved for all", many, 1 << 20},
		{"exactly BATCH_MAX, then one byte more", {max / 2, max / 2, 1}, 0},
		{"a larger record alone, first and later", {max + 1000, 10, 20, max * 3, 30}, 4096},
	};
	const std::string dir = make_temp_dir("zlog-batch");
	const struct timespec now = zlog::clock_now(); // one day for all: none ends a write early
	int n = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = dir + "/log" + std::to_string(n++) + ".log";
		zlog::file_output out(path, zlog::rotation{}, 0600, 0);
		std::string why;
		ASSERT_TRUE(out.open_at_start(&why)) << why;
		zlog::buffered_output b;
		b.out = &out;

		// Each record a run of one letter, the letter going round: a record moved, cut or
		// doubled shows in the file.
		std::vector<std::string> texts;
		std::string expected;
		for (size_t i = 0; i < c.lengths.size(); i++) {
			texts.emplace_back(c.lengths[i], static_cast<char>('a' + i % 26));
			expected += texts.back();
		}
		std::vector<size_t> writes; // bytes of each write
		long long before = 0;
		zlog::batch bt(b);
		bt.reserve(c.reserve);
		auto flush = [&] {
			bt.flush(nullptr, {});
			long long size = 0;
			uint64_t ino = 0;
			ASSERT_TRUE(out.current(&size, &ino));
			writes.push_back(static_cast<size_t>(size - before));
			before = size;
		};
		for (const std::string& t : texts) {
			zlog::ring_record rec{};
			rec.state = zlog::REC_COMMITTED;
			rec.data = t.data();
			rec.len = static_cast<uint32_t>(t.size());
			rec.now = now;
			if (!bt.add(rec)) {
				flush();
				ASSERT_TRUE(bt.add(rec));
			}
		}
		flush();
		EXPECT_EQ(file_text(path), expected);

		// Every write as large as the bound lets it be: what it took, and not the record after.
		size_t at = 0;
		for (size_t w : writes) {
			ASSERT_LT(at, c.lengths.size());
			size_t took = 0;
			size_t records = 0;
			while (at < c.lengths.size() && took + c.lengths[at] <= w) {
				took += c.lengths[at++];
				records++;
			}
			EXPECT_EQ(took, w) << "a write ends inside a record";
			EXPECT_TRUE(w <= max || records == 1) << "a write of " << w << " bytes over the bound";
			if (at < c.lengths.size()) {
				EXPECT_GT(w + c.lengths[at], max) << "a write ended before the bound";
			}
		}
		EXPECT_EQ(at, c.lengths.size());
	}
	remove_tree(dir);
}

} // namespace
