// The built controller as a process: its exit code without a data directory, and a normal
// start that writes its configuration and start-up lines and keeps running until killed.
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;
using namespace std::chrono_literals;

TEST(StartupE2ETest, MissingHomeExitsWith255)
{
	std::string work = make_temp_dir("vehicled-e2e");
	FakeTools tools;
	VehicledProcess proc({{"VEHICLED_HOME", work + "/missing"}}, work);
	ASSERT_GT(proc.pid(), 0);
	EXPECT_EQ(proc.wait_exit(20s), 255);
	EXPECT_NE(proc.err().find("Failed to create zlog.conf"), std::string::npos) << proc.err();
	remove_tree(work);
}

TEST(StartupE2ETest, StartsAndRunsUntilKilled)
{
	std::string work = make_temp_dir("vehicled-e2e");
	std::string home = work + "/home";
	ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
	write_file(home + "/Deviceld.txt", "AB010100000001\n");
	write_file(home + "/version.conf", "1.0.0\n");
	FakeTools tools;
	VehicledProcess proc({{"VEHICLED_HOME", home},
			      {"VEHICLED_BROKER_PORT", "1"}, // nothing listens: no traffic leaves loopback
			      {"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
			      {"VEHICLED_CONFIG_TIMEOUT", "2"},
			      {"VEHICLED_SIM_TRACE", work + "/trace"}},
			     work);
	ASSERT_GT(proc.pid(), 0);
	std::string log_path = home + "/log/log.log";
	bool topics = wait_until([&] { return read_file(log_path).find("1:app2dev/AB010100000001") != std::string::npos; }, 40s);
	std::string log = read_file(log_path);
	EXPECT_TRUE(topics) << log << proc.err();
	EXPECT_TRUE(proc.running()) << proc.err();
	EXPECT_NE(proc.out().find("zlog.conf has been created."), std::string::npos);
	EXPECT_TRUE(file_exists(home + "/zlog.conf"));
	for (const char* line : {"[INFO] 日志初始化成功", "[DEBUG] 读取到文件内容: AB010100000001", "[INFO] 开始初始化了",
				 "[INFO] 判断成功了"})
		EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
	// The GPIO library was set up: the simulated board traced it.
	EXPECT_NE(read_file(work + "/trace").find(" wiringPiSetup"), std::string::npos);
	// Worker threads start after the pauses of start-up; the status thread says so.
	EXPECT_TRUE(wait_until([&] { return read_file(log_path).find("thread_mqtt_beat start") != std::string::npos; }, 40s))
		<< read_file(log_path);
	EXPECT_TRUE(proc.running());
	proc.kill_now();
	EXPECT_FALSE(proc.running());
	remove_tree(work);
}
