// The controller and vehicled-neutral as packaged (board/, the board loader): pointed at the
// simulated board's library through VEHICLED_WIRINGPI_LIB they drive it (its trace shows the
// model's set-up and the stop's writes); with a file that is missing, is no library or lacks a
// call, the controller ends start-up with -2 (254), the line naming the file and the reason
// before "WiringPi setup failed!", and vehicled-neutral sets nothing and says why in one line.
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class BoardLoaderTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		work_ = make_temp_dir("vehicled-board-loader");
		home_ = work_ + "/home";
		ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
		write_file(home_ + "/Deviceld.txt", "AB010100000001\n");
		write_file(home_ + "/version.conf", "1.0.0\n");
		write_file(work_ + "/notes.txt", std::string(40, '#') + " not a library\n" + std::string(400, 'x') + "\n");
	}
	void TearDown() override { remove_tree(work_); }

	std::map<std::string, std::string> env(const std::string& library) const
	{
		return {{"VEHICLED_HOME", home_},
			{"VEHICLED_WIRINGPI_LIB", library},
			{"VEHICLED_SIM_TRACE", trace()},
			{"VEHICLED_BROKER_PORT", "1"}, // nothing listens: no traffic leaves loopback
			{"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
			{"VEHICLED_CONFIG_TIMEOUT", "2"}};
	}
	std::string trace() const { return work_ + "/trace"; }
	std::string log() const { return read_file(home_ + "/log/log.log"); }

	std::string work_, home_;
	FakeTools tools_;
};

TEST_F(BoardLoaderTest, DrivesTheLibraryTheSettingNames)
{
	{
		VehicledProcess controller(env(SIM_BOARD_LIBRARY), work_, VEHICLED_BOARD_BINARY);
		ASSERT_GT(controller.pid(), 0);
		// Car 0101's set-up: both channels in PWM mode at 480 and 1000, the neutral value 75.
		bool set_up = wait_until([&] { return read_file(trace()).find(" pwmWrite 2 75\n") != std::string::npos; }, 60s);
		EXPECT_TRUE(set_up) << read_file(trace()) << log() << controller.err();
		std::string text = read_file(trace());
		for (const char* line : {" wiringPiSetup\n", " pinMode 21 2\n", " pwmSetClock 21 480\n", " pwmSetRange 21 1000\n",
					 " pwmWrite 21 75\n"})
			EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
		EXPECT_TRUE(controller.running()) << log() << controller.err();
		EXPECT_EQ(log().find("simulated board:"), std::string::npos) << "the loader cannot tell\n" << log();
		EXPECT_EQ(log().find("[ERROR] wiringPi"), std::string::npos) << log();
		controller.kill_now();
	}
	remove_tree(trace());
	VehicledProcess neutral(env(SIM_BOARD_LIBRARY), work_, VEHICLED_NEUTRAL_BOARD_BINARY);
	EXPECT_EQ(neutral.wait_exit(60s), 0) << neutral.err();
	EXPECT_EQ(neutral.err(), "");
	EXPECT_NE(read_file(trace()).find(" pwmWrite 21 75\n"), std::string::npos) << read_file(trace());
}

TEST_F(BoardLoaderTest, ALibraryThatDoesNotLoadIsASetupFailure)
{
	const std::string missing = work_ + "/lib/libwiringPi.so", text = work_ + "/notes.txt", lacking = GPIO_LACKING_LIBRARY;
	struct Case {
		const char* what;
		std::string library;
		std::string line;
	};
	const Case cases[] = {
		{"a missing file", missing,
		 "wiringPi library not loaded: tried " + missing + " (cannot open shared object file: No such file or directory)"},
		{"a text file", text, "wiringPi library not loaded: tried " + text + " (invalid ELF header)"},
		{"a library without softPwmWrite", lacking, "wiringPi library " + lacking + " lacks softPwmWrite"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		remove_tree(home_ + "/log");
		{
			VehicledProcess controller(env(c.library), work_, VEHICLED_BOARD_BINARY);
			EXPECT_EQ(controller.wait_exit(60s), 254) << controller.err();
			// The reason, then the failure's own line, and nothing after them.
			std::vector<std::string> lines = read_lines(home_ + "/log/log.log");
			ASSERT_GE(lines.size(), 2u) << log();
			// After the time stamp "2027-01-04 09:45:33.732 ".
			EXPECT_EQ(lines[lines.size() - 2].substr(24), "[ERROR] " + c.line) << log();
			EXPECT_EQ(lines.back().substr(24), "[FATAL] WiringPi setup failed!") << log();
			EXPECT_EQ(controller.err(), "");
		}
		VehicledProcess neutral(env(c.library), work_, VEHICLED_NEUTRAL_BOARD_BINARY);
		EXPECT_EQ(neutral.wait_exit(60s), 1);
		EXPECT_EQ(neutral.err(), "vehicled-neutral: GPIO library setup failed: " + c.line + "; nothing set\n");
		EXPECT_FALSE(file_exists(trace())) << "no board was driven";
	}
}

} // namespace
