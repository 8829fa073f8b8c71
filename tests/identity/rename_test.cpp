// Device rename: the backup move (also across file systems), the new identity file, the
// reboot, the refusal of a date text with "/", hostile date texts and identifiers, and the
// backup that the identifier lookup falls back on at the next start.
#include "core/settings.h"
#include "identity/device_id.h"
#include "identity/device_rename.h"
#include "test_support.h"
#include "tiny_fs.h"
#include "transcript.h"

#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::FakeTools;
using testsupport::TempHome;

namespace {

using Argv = std::vector<std::string>;

// Names in dir that begin with prefix.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix)
{
	std::vector<std::string> names;
	if (DIR* d = opendir(dir.c_str())) {
		while (struct dirent* e = readdir(d))
			if (std::string(e->d_name).rfind(prefix, 0) == 0)
				names.push_back(e->d_name);
		closedir(d);
	}
	return names;
}

const char OLD_ID[] = "AB010100000001\n";
const char NEW_ID[] = "CD020200000002";

class RenameTest : public ::testing::Test {
protected:
	RenameTest() : cwd_(testsupport::make_temp_dir("vehicled-cwd"))
	{
		home_.open_log();
		old_cwd_ = getcwd(nullptr, 0);
		EXPECT_EQ(chdir(cwd_.c_str()), 0);
	}
	~RenameTest() override
	{
		if (old_cwd_) {
			EXPECT_EQ(chdir(old_cwd_), 0);
			std::free(old_cwd_);
		}
		testsupport::remove_tree(cwd_);
	}

	std::string backup(const std::string& date) const { return home_.path("deviceback/Deviceld.txt." + date); }
	std::size_t reboots() const { return tools_.calls("sudo").size(); }

	TempHome home_;
	FakeTools tools_;
	std::string cwd_;
	char* old_cwd_ = nullptr;
};

TEST_F(RenameTest, MovesTheIdentityFileWritesTheNewOneAndReboots)
{
	home_.write("Deviceld.txt", OLD_ID);
	EXPECT_EQ(device_changename_back("202401011200", NEW_ID), 0);
	EXPECT_EQ(testsupport::read_file(backup("202401011200")), OLD_ID);
	EXPECT_EQ(home_.read("Deviceld.txt"), NEW_ID); // exactly the identifier, no line end
	EXPECT_EQ(tools_.calls("sudo"), (std::vector<Argv>{{"sudo", "reboot"}}));
	struct stat st;
	ASSERT_EQ(stat(home_.path("deviceback").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The rename's log, record by record: the directory made, the name, the move, the new file
// and the reboot; the refusals of a missing identity file, of a date with "/" and of a backup
// directory that is a file.
TEST_F(RenameTest, Transcript)
{
	using testsupport::Transcript;
	const std::string identity = home_.path("Deviceld.txt");
	const std::string dir = home_.path("deviceback");
	const struct {
		const char* name;
		bool identity_file;
		bool dir_is_file;
		const char* date;
		int rc;
		Transcript expected;
	} rows[] = {
		{"renamed", true, false, "202401011200", 0,
		 {{"DEBUG", "设备文件存在，准备备份"}, {"DEBUG", "已创建目录: " + dir},
		  {"DEBUG", "新文件名: Deviceld.txt.202401011200"},
		  {"DEBUG", "尝试移动文件: " + identity + " -> " + dir + "/Deviceld.txt.202401011200"},
		  {"DEBUG", "文件已移动至 " + dir + "/Deviceld.txt.202401011200"}, {"DEBUG", "成功写入设备ID到 " + identity}}},
		{"no identity file", false, false, "202401011200", 0, {{"WARN", "设备文件不存在: " + identity}}},
		{"date with a slash", true, false, "2024/01/01", -1,
		 {{"DEBUG", "设备文件存在，准备备份"}, {"DEBUG", "已创建目录: " + dir}, {"DEBUG", "新文件名: Deviceld.txt.2024/01/01"},
		  {"WARN", "设备文件备份失败"}}},
		{"backup directory is a file", true, true, "202401011200", -1,
		 {{"DEBUG", "设备文件存在，准备备份"}, {"DEBUG", "新文件名: Deviceld.txt.202401011200"},
		  {"DEBUG", "尝试移动文件: " + identity + " -> " + dir + "/Deviceld.txt.202401011200"},
		  {"WARN", "rename()失败: " + identity + " -> " + dir + "/Deviceld.txt.202401011200, 错误: Not a directory"},
		  {"WARN", "移动文件失败: Not a directory"}, {"WARN", "设备文件备份失败"}}},
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		testsupport::remove_tree(dir);
		unlink(identity.c_str());
		if (row.identity_file)
			home_.write("Deviceld.txt", OLD_ID);
		if (row.dir_is_file)
			home_.write("deviceback", "");
		tools_.clear_calls("sudo");
		testsupport::LogTail tail(home_);
		EXPECT_EQ(device_changename_back(row.date, NEW_ID), row.rc);
		EXPECT_TRUE(testsupport::same_transcript(row.expected, tail.take()));
		EXPECT_EQ(reboots(), row.rc == 0 && row.identity_file ? 1u : 0u);
	}
}

TEST_F(RenameTest, WithoutIdentityFileNothingHappens)
{
	EXPECT_EQ(device_changename_back("202401011200", NEW_ID), 0);
	EXPECT_FALSE(testsupport::file_exists(home_.path("deviceback")));
	EXPECT_FALSE(testsupport::file_exists(home_.path("Deviceld.txt")));
	EXPECT_EQ(reboots(), 0u);
}

TEST_F(RenameTest, LaterDateWinsTheFallbackAndTheSameDateReplaces)
{
	home_.write("Deviceld.txt", "FIRST000000001\n");
	ASSERT_EQ(device_changename_back("202401011200", "SECOND00000002"), 0);
	ASSERT_EQ(device_changename_back("202312312359", "THIRD000000003"), 0); // earlier date
	ASSERT_EQ(device_changename_back("202401011200", "FOURTH00000004"), 0); // same date: replaces
	EXPECT_EQ(testsupport::read_file(backup("202401011200")), "THIRD000000003");
	EXPECT_EQ(testsupport::read_file(backup("202312312359")), "SECOND00000002");
	EXPECT_EQ(reboots(), 3u);

	// At the next start without an identity file, the newest backup names the device.
	unlink(home_.path("Deviceld.txt").c_str());
	char* line = read_device_back_fail();
	ASSERT_NE(line, nullptr);
	EXPECT_STREQ(line, "THIRD000000003");
}

TEST_F(RenameTest, DateTextWithASlashIsRefused)
{
	home_.write("Deviceld.txt", OLD_ID);
	home_.write("outside", "keep");
	for (const char* date : {"../outside", "a/b", "/tmp/x", "2024/01/01"}) {
		SCOPED_TRACE(date);
		EXPECT_EQ(device_changename_back(date, NEW_ID), -1);
		EXPECT_EQ(home_.read("Deviceld.txt"), OLD_ID);
	}
	EXPECT_EQ(home_.read("outside"), "keep");
	EXPECT_EQ(reboots(), 0u);
}

TEST_F(RenameTest, HostileDateTextsAndIdentifiersStayFileNamesAndContent)
{
	// None of these passes through a shell; each names one backup entry and is written as is.
	const std::string values[] = {
		"it's", "$(touch c)", "`touch c`", "x; touch c", "x | touch c", "x\ntouch c", "-rf",
		"..", "*", std::string(400, 'd'),
	};
	for (const auto& v : values) {
		SCOPED_TRACE(v.substr(0, 40));
		home_.write("Deviceld.txt", OLD_ID);
		ASSERT_EQ(device_changename_back(v.c_str(), v.c_str()), 0);
		std::string name = ("Deviceld.txt." + v).substr(0, 255);
		EXPECT_EQ(testsupport::read_file(home_.path("deviceback/" + name)), OLD_ID);
		EXPECT_EQ(home_.read("Deviceld.txt"), v);
		EXPECT_FALSE(testsupport::file_exists(cwd_ + "/c"));
		EXPECT_FALSE(testsupport::file_exists(home_.path("c")));
	}
	EXPECT_EQ(tools_.calls("sudo"), std::vector<Argv>(std::size(values), Argv{"sudo", "reboot"}));
}

TEST_F(RenameTest, MoveAcrossFileSystemsCopiesAndDeletes)
{
	char templ[] = "/dev/shm/vehicled-backup-XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr);
	std::string shm = templ;
	struct stat a, b;
	ASSERT_EQ(stat(home_.dir().c_str(), &a), 0);
	ASSERT_EQ(stat(shm.c_str(), &b), 0);
	if (a.st_dev == b.st_dev) {
		testsupport::remove_tree(shm);
		GTEST_SKIP() << "/dev/shm and the temporary directory share a file system";
	}
	ASSERT_EQ(symlink(shm.c_str(), home_.path("deviceback").c_str()), 0);
	std::string content(5000, '\0');
	for (std::size_t i = 0; i < content.size(); i++)
		content[i] = static_cast<char>(i * 7);
	home_.write("Deviceld.txt", content);
	EXPECT_EQ(device_changename_back("202401011200", NEW_ID), 0);
	EXPECT_EQ(testsupport::read_file(shm + "/Deviceld.txt.202401011200"), content);
	EXPECT_EQ(home_.read("Deviceld.txt"), NEW_ID);
	std::string log = home_.log();
	EXPECT_NE(log.find("rename()失败"), std::string::npos);
	EXPECT_NE(log.find("[DEBUG] 跨文件系统移动成功: " + home_.path("deviceback/Deviceld.txt.202401011200")), std::string::npos);
	testsupport::remove_tree(shm);
}

TEST_F(RenameTest, FailedMoveKeepsTheIdentityFile)
{
	home_.write("Deviceld.txt", OLD_ID);
	home_.write("deviceback", "a file where the directory belongs");
	EXPECT_EQ(device_changename_back("202401011200", NEW_ID), -1);
	EXPECT_EQ(home_.read("Deviceld.txt"), OLD_ID);
	EXPECT_EQ(reboots(), 0u);
	// The new identifier was written to a temporary file before the move; it is gone again.
	EXPECT_EQ(names_starting(home_.dir(), ".Deviceld.txt"), std::vector<std::string>{});
}

// A rename on a full card: the new identity file cannot be written. No reboot, the failure
// line, the reason in the log and on standard error (the log may lie on the same card). The
// old identity file stays in the backup directory (backups are only ever added), so the
// identity file is absent and the next start takes the identifier from the newest backup;
// later renames find no identity file and do nothing.
TEST_F(RenameTest, FullCardLeavesTheBackupAndNoIdentityFile)
{
	testsupport::TinyFs fs(64);
	if (!fs.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	testsupport::ScopedEnv home("VEHICLED_HOME", fs.dir()); // the log stays in the fixture's home
	settings_reload();
	const std::string identity = fs.path("Deviceld.txt");
	testsupport::write_file(identity, OLD_ID);
	ASSERT_EQ(mkdir(fs.path("deviceback").c_str(), 0755), 0);
	testsupport::write_file(fs.path("deviceback/Deviceld.txt.202301011200"), "EARLIER0000001\n");
	fs.fill();

	testing::internal::CaptureStderr();
	EXPECT_EQ(device_changename_back("202401011200", std::string(8192, 'N').c_str()), -1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(reboots(), 0u);
	EXPECT_FALSE(testsupport::file_exists(identity));
	EXPECT_EQ(testsupport::read_file(fs.path("deviceback/Deviceld.txt.202401011200")), OLD_ID);
	EXPECT_EQ(testsupport::read_file(fs.path("deviceback/Deviceld.txt.202301011200")), "EARLIER0000001\n");
	EXPECT_EQ(names_starting(fs.dir(), ".Deviceld.txt"), std::vector<std::string>{}) << "temporary file left";
	const std::string why = "rename: cannot write " + identity + ": No space left on device; no reboot";
	EXPECT_EQ(err, "vehicled: " + why + "\n");
	std::string log = home_.log();
	// The rename's lines in their order: the move, then the failed write.
	size_t moved = log.find("[DEBUG] 文件已移动至 " + fs.path("deviceback/Deviceld.txt.202401011200"));
	size_t failed = log.find("[ERROR] 无法写入文件: " + identity);
	ASSERT_NE(moved, std::string::npos) << log;
	ASSERT_NE(failed, std::string::npos) << log;
	EXPECT_LT(moved, failed);
	EXPECT_NE(log.find("[ERROR] " + why), std::string::npos) << log;
	EXPECT_EQ(log.find("put back"), std::string::npos);
	// The lookup of the next start finds the old identifier in the newest backup.
	EXPECT_EQ(std::string(device_id_read_once()), OLD_ID);

	// With room again, a rename finds no identity file: nothing is done.
	fs.unfill();
	EXPECT_EQ(device_changename_back("202402011200", NEW_ID), 0);
	EXPECT_FALSE(testsupport::file_exists(identity));
	EXPECT_EQ(reboots(), 0u);
	EXPECT_NE(home_.log().find("[WARN] 设备文件不存在: " + identity), std::string::npos);
	settings_reload();
}

TEST_F(RenameTest, DirectoryCreationWalksEveryPrefix)
{
	EXPECT_EQ(create_directory_if_not_exists(home_.path("a/b/c").c_str()), 0);
	EXPECT_TRUE(testsupport::file_exists(home_.path("a/b/c")));
	EXPECT_EQ(create_directory_if_not_exists(home_.path("a/b/c/").c_str()), 0);
	EXPECT_EQ(create_directory_if_not_exists(std::string(1024, 'x').c_str()), -1);
	EXPECT_NE(home_.log().find("[ERROR] 路径过长: "), std::string::npos);
	EXPECT_TRUE(remove_file(home_.path("a/b/c").c_str()));
	EXPECT_FALSE(remove_file(home_.path("a/b/c").c_str()));
	EXPECT_EQ(copy_file(home_.path("missing").c_str(), home_.path("copy").c_str()), -1);
}

} // namespace
