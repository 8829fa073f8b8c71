// The received message's parse arena: the same documents as a heap parse, one holder at a
// time, the heap beyond the block, and nothing of a document outliving it in the arena.
#include "core/json_arena.h"
#include "core/json_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_UNDER_ASAN 1
#endif
#endif

namespace {

const std::string DRIVE = R"({"head":{"message_type":3},"body":{"token":"t0k3n","token_time":"1766325600",)"
			  R"("pwm_ctrl":{"type":1,"mode":2,"val":300},"pin_setctrl":{}}})";

std::string printed(const cJSON* doc)
{
	JsonText text(cJSON_PrintUnformatted(doc));
	return text ? text.get() : "";
}

std::string heap_printed(const std::string& text)
{
	JsonPtr doc(cJSON_ParseWithLength(text.data(), text.size()));
	return doc ? printed(doc.get()) : "";
}

class JsonArena : public ::testing::Test {
protected:
	void SetUp() override
	{
#if defined(__SANITIZE_ADDRESS__) || defined(ARENA_UNDER_ASAN)
		GTEST_SKIP() << "the address sanitizer's builds parse on the heap";
#endif
		json_arena_install();
	}
};

TEST_F(JsonArena, ParsesTheSameDocumentsAsTheHeap)
{
	std::string many = "[";
	for (int i = 0; i < 3000; i++)
		many += (i ? "," : "") + std::string(R"({"k":"v)") + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
	many += "]";
	for (const std::string& text : {DRIVE, std::string(R"({"a":[1,2.5,-3e2,true,false,null,"x"]})"), many}) {
		JsonArenaDoc doc(text.data(), text.size());
		ASSERT_NE(doc.get(), nullptr);
		EXPECT_GT(doc.arena_bytes(), 0u);
		EXPECT_LE(doc.arena_bytes(), 16u * 1024);	// the rest of a large one is on the heap
		EXPECT_EQ(printed(doc.get()), heap_printed(text));
	}
}

TEST_F(JsonArena, OneHolderAtATimeAndTheBlockComesBack)
{
	JsonPtr copy;
	{
		JsonArenaDoc first(DRIVE.data(), DRIVE.size());
		ASSERT_GT(first.arena_bytes(), 0u);
		JsonArenaDoc second(DRIVE.data(), DRIVE.size());
		EXPECT_EQ(second.arena_bytes(), 0u);	// on the heap while the first holds the block
		EXPECT_EQ(printed(second.get()), printed(first.get()));
		// What a handler keeps beyond its message is a copy, made on the heap.
		copy.reset(cJSON_Duplicate(json_member(first.get(), "body"), true));
	}
	const std::string other = R"({"head":{"message_type":2001},"body":{"link":"http://x/y.mp3","key":"zzzzzzzz"}})";
	JsonArenaDoc next(other.data(), other.size());
	EXPECT_GT(next.arena_bytes(), 0u);
	EXPECT_STREQ(json_text(copy.get(), "token"), "t0k3n");
	EXPECT_EQ(json_int(json_member(copy.get(), "pwm_ctrl"), "val"), 300);
}

TEST_F(JsonArena, AFailedParseGivesTheBlockBack)
{
	for (const char* bad : {"{", "{\"a\":[1,2,", "nul", "{\"a\":\"unterminated"}) {
		JsonArenaDoc doc(bad, std::strlen(bad));
		EXPECT_EQ(doc.get(), nullptr) << bad;
	}
	JsonArenaDoc doc(DRIVE.data(), DRIVE.size());
	EXPECT_GT(doc.arena_bytes(), 0u);
}

TEST_F(JsonArena, ThreadsParsingAtOnceEachGetWholeDocuments)
{
	const std::string expected = heap_printed(DRIVE);
	std::vector<std::thread> threads;
	std::vector<int> wrong(4, 0);
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 2000; i++) {
				JsonArenaDoc doc(DRIVE.data(), DRIVE.size());
				if (!doc.get() || printed(doc.get()) != expected)
					wrong[static_cast<size_t>(t)]++;
			}
		});
	}
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
