// Start-up clears what a kill left half done: the temporary files of the whole-file writes
// (zlog.conf, the identity file, a backup's cross-device copy, the Wi-Fi memory file) are
// removed before the first stage runs, with one warn line once the log is open; the files
// themselves, this process's own temporary files and names that only look alike stay.
#include "app/startup.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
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
	// Left by killed writers (pids that are not this process's).
	s_orphans = {
		".zlog.conf.tmp.999999.0",
		".Deviceld.txt.tmp.12.3",
		".device_wifi.conf.tmp.4711.17",
		"deviceback/.Deviceld.txt.202401011200.tmp.12.0",
	};
	const std::string own = ".device_wifi.conf.tmp." + std::to_string(getpid()) + ".0";
	const std::vector<std::string> kept = {
		"Deviceld.txt",
		"device_wifi.conf",
		"deviceback/Deviceld.txt.202401011200",
		own,                               // a write of this very process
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
	const std::string line = "[WARN] removed 4 temporary files that an interrupted write left behind";
	EXPECT_NE(home.log().find(line), std::string::npos) << home.log();

	// Nothing left: nothing said.
	size_t mark = home.log().size();
	for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
		startup_set_stage(static_cast<startup_stage>(i), ok_stage);
	EXPECT_EQ(startup_run(), 0);
	for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
		startup_set_stage(static_cast<startup_stage>(i), nullptr);
	EXPECT_EQ(home.log().substr(mark).find("temporary files"), std::string::npos);
}

} // namespace
