// The simulated board's files: the trace stays within its bound (renamed to "<trace>.1" and
// begun anew, in either mode, also when another process on the same trace rotated it first),
// and the chips' inputs file is read safely: a FIFO in its place does not block the reading,
// an oversized file is read only in part, and a file replaced whole is seen at the next reading.
#include "test_support.h"

#include "core/gpio.h"
#include "gpio/sim_board.h"
#include "gpio/sim_inputs.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

off_t size_of(const std::string& path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class SimFilesTest : public ::testing::Test {
protected:
	void SetUp() override { dir_ = make_temp_dir("vehicled-simfiles"); }
	void TearDown() override
	{
		simboard::reset();
		simboard::clear_sim_inputs();
		remove_tree(dir_);
	}
	std::string dir_;
};

TEST_F(SimFilesTest, TheTraceIsRotatedAtItsBoundInEitherMode)
{
	// Mode, calls, what each line looks like. A bound of 4 KiB: the two files never hold more
	// than the bound and one line each.
	struct Case {
		const char* mode;
		const char* line_start;	// what the new trace's lines begin with
	} cases[] = {{"full", ""}, {"changes", "20"}};
	for (const auto& c : cases) {
		std::string trace = dir_ + "/trace-" + c.mode + ".log";
		ScopedEnv path("VEHICLED_SIM_TRACE", trace);
		ScopedEnv mode("VEHICLED_SIM_TRACE_MODE", c.mode);
		ScopedEnv bound("VEHICLED_SIM_TRACE_MAX_KB", "4");
		simboard::reset();
		simboard::set_auto_devices(false);
		ASSERT_EQ(wiringPiSetup(), 0);
		pinMode(21, 2);
		for (int i = 0; i < 3000; i++)
			pwmWrite(21, 50 + i % 50);	// each a change, so the changes-only trace grows too
		EXPECT_LE(size_of(trace), 4096 + 80) << c.mode;
		EXPECT_GE(size_of(trace + ".1"), 4096) << c.mode;
		EXPECT_LE(size_of(trace + ".1"), 4096 + 80) << c.mode;
		EXPECT_FALSE(file_exists(trace + ".2")) << c.mode;
		// The new trace goes on with whole lines; the last call is its last line.
		std::string text = read_file(trace);
		ASSERT_FALSE(text.empty()) << c.mode;
		EXPECT_EQ(text.back(), '\n');
		std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
		EXPECT_NE(last.find(std::string("pwmWrite 21 ") + (std::string(c.mode) == "full" ? "" : "pwm21 ") +
				    std::to_string(50 + 2999 % 50) + "\n"), std::string::npos) << last;
		EXPECT_EQ(text.rfind(c.line_start, 0), 0u) << c.mode;
	}
}

TEST_F(SimFilesTest, ARotationByAnotherProcessMovesThisOneToTheNewTraceWithoutRotatingAgain)
{
	std::string trace = dir_ + "/trace.log";
	ScopedEnv path("VEHICLED_SIM_TRACE", trace);
	ScopedEnv bound("VEHICLED_SIM_TRACE_MAX_KB", "4");
	simboard::reset();
	simboard::set_auto_devices(false);
	ASSERT_EQ(wiringPiSetup(), 0);
	pinMode(21, 2);
	for (int i = 0; i < 100; i++)
		pwmWrite(21, 75);
	// Another process (vehicled-neutral) rotated the trace and wrote its own lines.
	ASSERT_EQ(rename(trace.c_str(), (trace + ".1").c_str()), 0);
	write_file(trace, "1 other process\n");
	// About 30 bytes a line: 60 more take this process's count past 4 KiB.
	for (int i = 0; i < 60; i++)
		pwmWrite(21, 75);
	// It wrote on into the old file until its count reached the bound, then found the trace
	// renamed and moved on to the new one, where the other process's line stays first.
	std::string text = read_file(trace);
	EXPECT_EQ(text.rfind("1 other process\n", 0), 0u) << text.substr(0, 100);
	EXPECT_NE(text.find(" pwmWrite 21 75\n"), std::string::npos) << text;
	EXPECT_GE(size_of(trace + ".1"), 4096);
	EXPECT_LT(size_of(trace), 4096);
	EXPECT_FALSE(file_exists(trace + ".2"));
}

TEST_F(SimFilesTest, TheInputsAreReadOnlyFromARegularFileWithinABound)
{
	std::string inputs = dir_ + "/inputs.conf";
	ScopedEnv path("VEHICLED_SIM_INPUTS", inputs);

	// A FIFO in the file's place: the reading takes the defaults at once instead of waiting
	// for a writer.
	ASSERT_EQ(mkfifo(inputs.c_str(), 0644), 0);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_DOUBLE_EQ(simboard::SimInputs::load().get("ina226.bus_voltage", 12.0), 12.0);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
	unlink(inputs.c_str());

	// A file replaced whole is seen at the next reading, its last line without a newline too.
	write_file(inputs + ".new", "# chips\nina226.bus_voltage=10.2\nads1115.ain2=2.5");
	ASSERT_EQ(rename((inputs + ".new").c_str(), inputs.c_str()), 0);
	auto now = simboard::SimInputs::load();
	EXPECT_DOUBLE_EQ(now.get("ina226.bus_voltage", 0), 10.2);
	EXPECT_DOUBLE_EQ(now.get("ads1115.ain2", 0), 2.5);

	// A huge file is read only up to 64 KiB: a key past that is not seen, one before it is.
	std::string big = "ina226.current=1.5\n" + std::string(70 * 1024, '#') + "\nads1115.ain3=3\n";
	write_file(inputs + ".new", big);
	ASSERT_EQ(rename((inputs + ".new").c_str(), inputs.c_str()), 0);
	auto partial = simboard::SimInputs::load();
	EXPECT_DOUBLE_EQ(partial.get("ina226.current", 0), 1.5);
	EXPECT_DOUBLE_EQ(partial.get("ads1115.ain3", -1), -1);
}

} // namespace
