// main's start-up through its stage seam: the stages in their order, and for each stage that
// must not fail its exit code and its log line, with none of the later stages run; the power
// monitor and the sound server only warn. Codes and lines typed from the start-up table.
#include "app/startup.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::vector<int> s_ran;     // stages called, in order
int s_failing = -1;         // the stage that fails
int s_failure = 1;          // what it returns

template <int Stage>
int fake_stage()
{
	s_ran.push_back(Stage);
	return Stage == s_failing ? s_failure : 0;
}

const startup_stage_fn fakes[STARTUP_STAGE_COUNT] = {
	fake_stage<0>, fake_stage<1>, fake_stage<2>, fake_stage<3>, fake_stage<4>,
	fake_stage<5>, fake_stage<6>, fake_stage<7>, fake_stage<8>, fake_stage<9>,
};

class StartupTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		home_.open_log();   // stands in for the log stage, which is faked too
		for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
			startup_set_stage(static_cast<startup_stage>(i), fakes[i]);
	}
	void TearDown() override
	{
		for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
			startup_set_stage(static_cast<startup_stage>(i), nullptr);
		s_failing = -1;
		s_failure = 1;
	}
	TempHome home_;
};

TEST_F(StartupTest, StagesRunInOrderAndEachFailureHasItsCodeAndLine)
{
	const struct {
		int failing;          // -1: none
		int failure;          // the stage's result
		int exit_code;
		const char* line;     // the failure's log line, "" for none
	} rows[] = {
		{-1, 0, 0, ""},
		{STARTUP_LOG, 2, -1, "[ERROR] 日志初始化失败，错误代码：2"},
		{STARTUP_GPIO, -1, -2, "[FATAL] WiringPi setup failed!"},
		{STARTUP_ID, 1, -3, "[ERROR] 设备id读取失败"},
		{STARTUP_TOPICS, 1, -4, "[ERROR] 设备id判断失败"},
		{STARTUP_CONFIG, 1, -5, "[ERROR] 请求数据失败"},
		{STARTUP_I2C, 1, -6, "[ERROR] 软件iic初始化失败"},
		{STARTUP_MONITOR, 1, 0, "[WARN] 此版本电压没有使用INA226"},
		{STARTUP_AUDIO, -1, 0, "[WARN] audio初始化有问题"},
		{STARTUP_REQUEST_WORKER, -1, -7, "[WARN] 多线程初始化失败"},
		{STARTUP_THREADS, 4, -7, "[WARN] 多线程初始化失败"},
	};
	size_t mark = 0;
	for (const auto& r : rows) {
		SCOPED_TRACE("failing stage " + std::to_string(r.failing));
		s_ran.clear();
		s_failing = r.failing;
		s_failure = r.failure;
		EXPECT_EQ(startup_run(), r.exit_code);
		// Every stage up to the failing one, in order; after a fatal failure no other.
		std::vector<int> expected;
		int last = r.exit_code != 0 ? r.failing : STARTUP_STAGE_COUNT - 1;
		for (int i = 0; i <= last; i++)
			expected.push_back(i);
		EXPECT_EQ(s_ran, expected);
		std::string log = home_.log().substr(mark);
		mark = home_.log().size();
		if (*r.line) {
			EXPECT_NE(log.find(std::string(r.line) + "\n"), std::string::npos) << log;
		}
		for (const char* other : {"初始化失败", "setup failed", "读取失败", "判断失败", "请求数据失败", "没有使用INA226",
					  "audio初始化有问题"}) {
			if (!*r.line || std::string(r.line).find(other) == std::string::npos) {
				EXPECT_EQ(log.find(other), std::string::npos) << other << "\n" << log;
			}
		}
	}
}

// The request worker is already running when the workers' stage fails: the process must still
// end with start-up's code, not abort on a joinable thread as main returns.
TEST_F(StartupTest, FailedWorkersStageEndsTheProcessWithItsCode)
{
	// Forked, not run again from exec: the arm64 suite runs under qemu, where the test binary
	// cannot exec itself. The fixture starts no thread that the fork could leave behind.
	const std::string style = GTEST_FLAG_GET(death_test_style);
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_EXIT(
		{
			startup_set_stage(STARTUP_REQUEST_WORKER, nullptr);   // the real worker
			s_failing = STARTUP_THREADS;
			std::exit(-startup_run());
		},
		::testing::ExitedWithCode(7), "");
	GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
