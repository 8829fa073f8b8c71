// Start-up clears what a kill left half done: the temporary files of the whole-file writes
// (zlog.conf, the identity file, a backup's cross-device copy, the Wi-Fi memory file) are
// removed before the first stage runs, with one warn line once the log is open, whatever pid
// their names carry (pids repeat in a container); the files themselves, the temporary files
// this process holds open and names that only look alike stay.
#include "app/startup.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

std::vector<std::string> s_present_at_log_stage; // orphans the first stage still saw
std::vector<std::string> s_orphans;
std::string s_home;

int log_stage()
{
	for (const std::string& name : s_orphans)
		if (file_exists(s_home + "/" + name))
			s_present_at_log_stage.push_back(name);
	return 0;
}

int ok_stage()
{
	return 0;
}

TEST(StartupOrphansTest, TemporaryFilesOfKilledWritesGoBeforeTheFirstStage)
{
	TempHome home;
	home.open_log();
	s_home = home.dir();
	ASSERT_EQ(mkdir(home.path("deviceback").c_str(), 0755), 0);
	// Left by killed writers, one of them a process that had this process's pid (a container
	// that starts the same processes in the same order gives the same pids).
	const std::string own_pid = std::to_string(getpid());
	s_orphans = {
		".zlog.conf.tmp.999999.0",
		".Deviceld.txt.tmp.12.3",
		".device_wifi.conf.tmp.4711.17",
		"deviceback/.Deviceld.txt.202401011200.tmp.12.0",
		".device_wifi.conf.tmp." + own_pid + ".3",
	};
	// Writes of this very process still running: their files are open.
	const std::string held = ".device_wifi.conf.tmp." + own_pid + ".0";
	const std::string held_other = ".zlog.conf.tmp.777.1";
	const std::vector<std::string> kept = {
		"Deviceld.txt",
		"device_wifi.conf",
		"deviceback/Deviceld.txt.202401011200",
		held,
		held_other,
		".Deviceld.txt.tmp.12",            // not the temporary name's form
		".Deviceld.txt.tmp.12.x",
		".Deviceld.txtx.tmp.12.3",         // another file's
		".other.tmp.12.3",
		"deviceback/.other.202401011200.tmp.12.0",
	};
	for (const std::string& name : s_orphans)
		home.write(name, "PASSWORD=secret\n");
	for (const std::string& name : kept)
		home.write(name, "kept\n");
	int held_fd = open(home.path(held).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	int held_other_fd = open(home.path(held_other).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(held_fd, 0);
	ASSERT_GE(held_other_fd, 0);
	ASSERT_EQ(mkdir(home.path(".zlog.conf.tmp.5.5").c_str(), 0755), 0); // a directory is nobody's file

	for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
		startup_set_stage(static_cast<startup_stage>(i), i == STARTUP_LOG ? log_stage : ok_stage);
	s_present_at_log_stage.clear();
	EXPECT_EQ(startup_run(), 0);
	for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
		startup_set_stage(static_cast<startup_stage>(i), nullptr);

	EXPECT_EQ(s_present_at_log_stage, std::vector<std::string>{});
	for (const std::string& name : s_orphans)
		EXPECT_FALSE(file_exists(home.path(name))) << name;
	for (const std::string& name : kept)
		EXPECT_EQ(home.read(name), "kept\n") << name;
	EXPECT_TRUE(file_exists(home.path(".zlog.conf.tmp.5.5")));
	close(held_fd);
	close(held_other_fd);
	const std::string line = "[WARN] removed 5 temporary files that an interrupted write left behind";
	EXPECT_NE(home.log().find(line), std::string::npos) << home.log();

	// Let go, the two held files are orphans of the next start like any other; then nothing
	// is left, and nothing said.
	auto start_again = [] {
		for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
			startup_set_stage(static_cast<startup_stage>(i), ok_stage);
		EXPECT_EQ(startup_run(), 0);
		for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
			startup_set_stage(static_cast<startup_stage>(i), nullptr);
	};
	size_t mark = home.log().size();
	start_again();
	EXPECT_NE(home.log().substr(mark).find("[WARN] removed 2 temporary files"), std::string::npos) << home.log();
	EXPECT_FALSE(file_exists(home.path(held)));
	EXPECT_FALSE(file_exists(home.path(held_other)));
	mark = home.log().size();
	start_again();
	EXPECT_EQ(home.log().substr(mark).find("temporary files"), std::string::npos);
}

} // namespace
