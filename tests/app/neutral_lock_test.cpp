// vehicled-neutral and the single-instance lock, with the built program: while another
// process holds "vehicled.lock" (a controller started by hand while the service restarts), it
// sets nothing, says so in one line on standard error and exits 0 at once; once the lock is
// free it makes the stop's writes.
#include "test_support.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Lines of the simulated board's trace that write a pin or a channel.
int writes_in(const std::string& trace)
{
	int n = 0;
	for (const std::string& line : read_lines(trace))
		n += line.find(" pwmWrite ") != std::string::npos || line.find(" digitalWrite ") != std::string::npos;
	return n;
}

TEST(NeutralLockTest, SetsNothingWhileAControllerHoldsTheLock)
{
	const std::string work = make_temp_dir("vehicled-neutral-lock");
	const std::string home = work + "/home", trace = work + "/trace";
	ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
	write_file(home + "/Deviceld.txt", "AB010100000001\n");
	FakeTools tools;
	const std::map<std::string, std::string> env = {{"VEHICLED_HOME", home}, {"VEHICLED_SIM_TRACE", trace}};

	// The holder: the lock as the controller takes it, its pid written into the file.
	int fd = open((home + "/vehicled.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
	ASSERT_EQ(write(fd, "4242\n", 5), 5);
	{
		VehicledProcess neutral(env, work, VEHICLED_NEUTRAL_BINARY);
		EXPECT_EQ(neutral.wait_exit(20s), 0);
		EXPECT_EQ(neutral.err(), "vehicled-neutral: a controller is running on " + home + " (pid 4242); nothing set\n");
		EXPECT_EQ(writes_in(trace), 0) << read_file(trace);
	}
	EXPECT_EQ(read_file(home + "/vehicled.lock"), "4242\n") << "the holder's pid stays";

	// The controller is gone (the kernel drops its lock): now the stop's writes.
	close(fd);
	{
		VehicledProcess neutral(env, work, VEHICLED_NEUTRAL_BINARY);
		EXPECT_EQ(neutral.wait_exit(20s), 0);
		EXPECT_EQ(neutral.err(), "");
		EXPECT_GT(writes_in(trace), 0);
		EXPECT_NE(read_file(trace).find(" pwmWrite 21 75"), std::string::npos) << read_file(trace);
	}
	remove_tree(work);
}

} // namespace
