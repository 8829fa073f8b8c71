// The infrared transceiver through the sleep seam: the send as levels of pin 25 held for the
// requested sleeps, the receive against a simulated receiver on pin 6 whose waveform follows
// the seam's time, so every edge lands exactly where the test puts it.
#include "core/gpio.h"
#include "gpio/sim_board.h"
#include "gpio/sim_infrared.h"
#include "peripherals/infrared.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

constexpr int64_t US = 1000;

class InfraredTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		home_.open_log();
		simboard::reset();
		simboard::set_auto_devices(false);
		wiringPiSetup();
		infrared_Init();
		// Each sleep holds pin 25 at the level it had when the sleep began; the seam's
		// running total is the time of the simulated receiver.
		sleeps_.set_hook([this](int64_t ns) {
			int level = simboard::pin(IR_TX_PIN).level;
			std::lock_guard<std::mutex> guard(lock_);
			if (!sent_.empty() && sent_.back().level == level)
				sent_.back().ns += ns;
			else
				sent_.push_back({level, ns});
			// A receiver that missed an edge would wait for ever: fail instead.
			if ((clock_ += ns) > 60 * 1000000000LL)
				throw std::runtime_error("the receiver waited a simulated minute");
		});
	}
	void TearDown() override
	{
		simboard::reset();
	}
	std::vector<simboard::IrSegment> sent()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return sent_;
	}
	void clear_sent()
	{
		std::lock_guard<std::mutex> guard(lock_);
		sent_.clear();
	}
	// A receiver on pin 6 (in place of any earlier one) playing wave from now + lead on the
	// seam's clock.
	void play(std::vector<simboard::IrSegment> wave, int64_t lead = 3000 * US)
	{
		simboard::detach_all();
		auto source = std::make_shared<simboard::InfraredSource>([this] { return clock_.load(); });
		source->play(std::move(wave), clock_.load() + lead);
		simboard::attach(source);
	}
	std::string receive(int n)
	{
		testing::internal::CaptureStdout();
		receiveNEC_Multi(n);
		return testing::internal::GetCapturedStdout();
	}

	TempHome home_;
	SleepRecorder sleeps_;
	std::mutex lock_;
	std::vector<simboard::IrSegment> sent_;
	std::atomic<int64_t> clock_{0};
};

TEST(InfraredText, PadsToSixteenDigitsAndSplitsInHalves)
{
	struct Row {
		const char* text;
		uint32_t first, second;
	};
	const Row rows[] = {
		{"", 0, 0},
		{"1A", 0, 0x1A},
		{"0123456789abcdef", 0x01234567, 0x89ABCDEF},
		{"FFFFFFFF", 0, 0xFFFFFFFF},
		{"12345678zz", 0x12, 0x345678},   // "%x" stops at the first other character
		{"g1", 0, 0},                     // a half with no leading digit reads 0
		{"ABCDEFGH12345678", 0xABCDEF, 0x12345678},
	};
	for (const Row& row : rows) {
		uint32_t values[2] = {7, 7};
		int count = -1;
		pad_and_convert(row.text, values, &count);
		EXPECT_EQ(count, 2) << row.text;
		EXPECT_EQ(values[0], row.first) << row.text;
		EXPECT_EQ(values[1], row.second) << row.text;
	}
}

TEST_F(InfraredTest, OverlongTextIsRefused)
{
	uint32_t values[2] = {7, 7};
	int count = -1;
	pad_and_convert("0123456789abcdef0", values, &count);
	EXPECT_EQ(count, 0);
	EXPECT_EQ(values[0], 7u);
	pad_and_convert(nullptr, values, &count);
	EXPECT_EQ(count, 0);

	sendHexString("0123456789abcdef0");
	EXPECT_TRUE(sleeps_.requests().empty());
	EXPECT_EQ(simboard::pin(IR_TX_PIN).digital_writes, 0);
	EXPECT_NE(home_.log().find("[WARN] 红外发送文本超过16个字符，未发送: 17"), std::string::npos);
}

TEST_F(InfraredTest, FrameOnTheAir)
{
	sendNEC(0x80000001);
	auto wave = sent();
	ASSERT_EQ(wave.size(), 68u);   // leader, 32 bits, closing mark: 34 marks and 34 spaces
	EXPECT_EQ(wave[0], (simboard::IrSegment{1, 9000 * US}));
	EXPECT_EQ(wave[1], (simboard::IrSegment{0, 4500 * US}));
	EXPECT_EQ(wave[2], (simboard::IrSegment{1, 560 * US}));    // bit 31 first: a 1
	EXPECT_EQ(wave[3], (simboard::IrSegment{0, 1690 * US}));
	EXPECT_EQ(wave[4], (simboard::IrSegment{1, 560 * US}));    // bit 30: a 0
	EXPECT_EQ(wave[5], (simboard::IrSegment{0, 560 * US}));
	EXPECT_EQ(wave[65], (simboard::IrSegment{0, 1690 * US}));  // bit 0: a 1
	EXPECT_EQ(wave[66], (simboard::IrSegment{1, 560 * US}));   // the closing mark
	EXPECT_EQ(wave[67], (simboard::IrSegment{0, 500000 * US}));
	EXPECT_EQ(simboard::pin(IR_TX_PIN).level, 0);
	EXPECT_EQ(simboard::pin(IR_RX_PIN).level, 0);
	EXPECT_EQ(simboard::pin(IR_RX_PIN).digital_writes, 1);
	EXPECT_EQ(wave, simboard::nec_waveform({0x80000001}, 500000 * US));
}

TEST_F(InfraredTest, TextGoesOutAsTwoFramesUpperHalfFirst)
{
	sendHexString("1A");
	EXPECT_EQ(sent(), simboard::nec_waveform({0, 0x1A}, 500000 * US));
	EXPECT_EQ(simboard::pin(IR_RX_PIN).digital_writes, 2);   // pin 6 low after each frame
	clear_sent();
	sendHexString("");
	EXPECT_EQ(sent(), simboard::nec_waveform({0, 0}, 500000 * US));
}

TEST_F(InfraredTest, ReceivesFramesOfARemote)
{
	play(simboard::nec_waveform({0xFF, 0x1A}, 40000 * US));
	EXPECT_EQ(receive(2), "Received HEX: 000000FF0000001A\n");

	play(simboard::nec_waveform({0, 0xFFFFFFFF, 0xA5A5A5A5, 0x0F0F0F0E}, 108000 * US));
	EXPECT_EQ(receive(4), "Received HEX: 00000000FFFFFFFFA5A5A5A50F0F0F0E\n");
}

TEST_F(InfraredTest, ReceivesWhatTheSenderSent)
{
	sendHexString("0123456789ABCDEF");
	auto wave = sent();
	play(wave);
	EXPECT_EQ(receive(2), "Received HEX: 0123456789ABCDEF\n");
}

TEST_F(InfraredTest, FrameCountsOutsideOneToFourAreRefused)
{
	for (int n : {0, 5, -1}) {
		EXPECT_EQ(receive(n), "") << n;
	}
	EXPECT_TRUE(sleeps_.requests().empty());
	EXPECT_NE(home_.log().find("[WARN] 红外接收帧数无效: 5 (1 到 4)"), std::string::npos);
}

} // namespace
