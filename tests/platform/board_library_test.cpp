// Opening the board's GPIO library: which file of a list is taken, the one error line when
// none opens or the one that opened lacks a call (and that *calls stays as it was then), and
// that the calls resolved are the library's own (they reach the simulated board's trace).
#include "board_library.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class BoardLibraryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = make_temp_dir("vehicled-board-library");
		// Long enough for the loader to read an ELF header's worth of it.
		write_file(text_file(), std::string(40, '#') + " not a library\n" + std::string(400, 'x') + "\n");
	}
	void TearDown() override { remove_tree(dir_); }
	std::string missing() const { return dir_ + "/libwiringPi.so"; }
	std::string text_file() const { return dir_ + "/notes.txt"; }

	std::string dir_;
};

TEST_F(BoardLibraryTest, ErrorLineNamesEveryFileTriedOrTheCallsLacking)
{
	const std::string sim = SIM_BOARD_LIBRARY, lacking = GPIO_LACKING_LIBRARY;
	struct Case {
		const char* what;
		std::vector<std::string> names;
		std::string error;
	};
	const Case cases[] = {
		{"a missing file", {missing()},
		 "wiringPi library not loaded: tried " + missing() + " (cannot open shared object file: No such file or directory)"},
		{"a text file", {text_file()}, "wiringPi library not loaded: tried " + text_file() + " (invalid ELF header)"},
		{"each file tried, in order", {missing(), text_file()},
		 "wiringPi library not loaded: tried " + missing() + " (cannot open shared object file: No such file or directory), " +
			 text_file() + " (invalid ELF header)"},
		{"a library without softPwmWrite", {lacking}, "wiringPi library " + lacking + " lacks softPwmWrite"},
		// The first file that opens is the board's library: one without a call is not passed
		// over for the next.
		{"a library without a call before a full one", {missing(), lacking, sim},
		 "wiringPi library " + lacking + " lacks softPwmWrite"},
		{"no file at all", {}, "wiringPi library not loaded: tried no file"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		boardlib::Calls calls{};
		std::string path = "untouched";
		EXPECT_EQ(boardlib::open_library(c.names, &calls, &path), c.error);
		EXPECT_EQ(calls.wiringPiSetup, nullptr);
		EXPECT_EQ(calls.softPwmCreate, nullptr);
		EXPECT_EQ(path, "untouched");
	}
}

TEST_F(BoardLibraryTest, TakesTheFirstFileThatOpensAndItsCallsReachItsBoard)
{
	const std::string trace = dir_ + "/trace";
	ScopedEnv trace_env("VEHICLED_SIM_TRACE", trace);
	boardlib::Calls calls{};
	std::string path;
	ASSERT_EQ(boardlib::open_library({missing(), text_file(), SIM_BOARD_LIBRARY}, &calls, &path), "");
	EXPECT_EQ(path, SIM_BOARD_LIBRARY);
	for (void* call : {(void*)calls.wiringPiSetup, (void*)calls.pinMode, (void*)calls.digitalWrite, (void*)calls.digitalRead,
			   (void*)calls.pwmSetClock, (void*)calls.pwmSetRange, (void*)calls.pwmWrite, (void*)calls.softPwmCreate,
			   (void*)calls.softPwmWrite, (void*)calls.delay, (void*)calls.delayMicroseconds})
		EXPECT_NE(call, nullptr);
	// The library's board, not the one linked into this test: only its trace sees the calls.
	ASSERT_EQ(calls.wiringPiSetup(), 0);
	calls.pinMode(21, 2);
	calls.pwmSetRange(21, 1000);
	calls.pwmWrite(21, 75);
	calls.softPwmCreate(27, 0, 100);
	std::string text = read_file(trace);
	for (const char* line : {" wiringPiSetup\n", " pinMode 21 2\n", " pwmSetRange 21 1000\n", " pwmWrite 21 75\n",
				 " softPwmCreate 27 0 100\n"})
		EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(BoardLibraryNamesTest, TheSettingNamesTheOnlyFileElseTheInstalledNames)
{
	EXPECT_EQ(boardlib::library_names("/opt/board/libwiringPi.so"), std::vector<std::string>{"/opt/board/libwiringPi.so"});
	const std::vector<std::string> defaults = boardlib::library_names(nullptr);
	EXPECT_EQ(boardlib::library_names(""), defaults);
	ASSERT_FALSE(defaults.empty());
	EXPECT_EQ(defaults.front(), "libwiringPi.so");
	for (const std::string& name : defaults)
		EXPECT_NE(name.find("libwiringPi.so"), std::string::npos) << name;
}

} // namespace
