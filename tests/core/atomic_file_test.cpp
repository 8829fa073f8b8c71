// Whole-file writes: the new content or the old file, never a torn or empty one.
#include "core/atomic_file.h"
#include "test_support.h"
#include "tiny_fs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;

namespace {

// Names in a directory other than "." and "..".
std::vector<std::string> entries(const std::string& dir)
{
	std::vector<std::string> names;
	if (DIR* d = opendir(dir.c_str())) {
		while (struct dirent* e = readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != "..")
				names.push_back(n);
		}
		closedir(d);
	}
	// readdir gives no order, so sorting lets callers compare the result with a fixed list.
	std::sort(names.begin(), names.end());
	return names;
}

// Permission bits only: 07777 drops the file type that st_mode also carries. If stat fails, the
// zeroed struct makes this 0, which matches no mode expected here.
mode_t mode_of(const std::string& path)
{
	struct stat st {};
	stat(path.c_str(), &st);
	return st.st_mode & 07777;
}

} // namespace

TEST(AtomicFileTest, WritesNewAndReplacesOldWithTheGivenMode)
{
	// The umask belongs to the whole process; it is pinned so the expected modes don't depend on
	// the caller's, and put back at the end.
	mode_t old_mask = umask(022);
	std::string dir = make_temp_dir("vehicled-atomic");
	struct {
		const char* before; // null: no file yet
		std::string content;
		mode_t mode;
	} cases[] = {
		{nullptr, "SM010100000001", 0644},
		{"old text that is longer than the new", "new", 0600},
		{"old", "", 0644},                           // an empty file is a content too
		{"old", std::string(200000, 'x') + "\n", 0666}, // several writes' worth; umask 022
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.content.substr(0, 20));
		const std::string path = dir + "/file.conf";
		// The cases share one path, so the last case's file has to go before a null "before" can
		// mean no file.
		unlink(path.c_str());
		if (c.before)
			write_file(path, c.before, 0644);
		std::string why = "untouched";
		ASSERT_EQ(atomic_file_write(path, c.content, c.mode, &why), 0) << why;
		EXPECT_EQ(read_file(path), c.content);
		// With umask 022, 0666 becomes 0644 while 0644 and 0600 stay. The old file is 0644, so the
		// 0600 case shows that the mode comes from the argument.
		EXPECT_EQ(mode_of(path), c.mode & ~0022u);
		EXPECT_EQ(entries(dir), std::vector<std::string>{"file.conf"}) << "temporary file left";
	}
	umask(old_mask);
	remove_tree(dir);
}

TEST(AtomicFileTest, FailureLeavesTheOldFileAndSaysWhy)
{
	std::string dir = make_temp_dir("vehicled-atomic");
	std::string why;
	EXPECT_EQ(atomic_file_write(dir + "/missing/file.conf", "x", 0644, &why), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_NE(why.find("cannot create " + dir + "/missing/"), std::string::npos) << why;
	remove_tree(dir);

	TinyFs fs(64);
	// The skip returns from the test here, so the first directory is already removed above.
	if (!fs.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	const std::string path = fs.path("Deviceld.txt");
	write_file(path, "SM010100000001");
	// The old file must be written before the space runs out.
	fs.fill();
	why.clear();
	EXPECT_EQ(atomic_file_write(path, std::string(8192, 'n'), 0644, &why), -1);
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(why, "cannot write " + path + ": No space left on device");
	EXPECT_EQ(read_file(path), "SM010100000001");
	fs.unfill();
	EXPECT_EQ(entries(fs.dir()), std::vector<std::string>{"Deviceld.txt"}) << "temporary file left";
	// With room again the same write goes through.
	EXPECT_EQ(atomic_file_write(path, "SM020200000002", 0644, &why), 0) << why;
	EXPECT_EQ(read_file(path), "SM020200000002");
}

// The two-step write: prepare leaves the target as it was and the new content whole and synced
// in a hidden temporary file beside it; commit puts it in place, discard drops it; the probe
// proves a file can be made without leaving one. Nothing but the target stays behind.
TEST(AtomicFileTest, PreparedWriteTakesEffectOnlyAtItsCommit)
{
	std::string dir = make_temp_dir("vehicled-atomic");
	const std::string path = dir + "/Deviceld.txt";
	write_file(path, "OLD00000000001\n");

	std::string tmp, why;
	ASSERT_EQ(atomic_file_prepare(path, "NEW00000000002", 0600, &tmp, &why), 0) << why;
	EXPECT_EQ(read_file(path), "OLD00000000001\n");
	EXPECT_EQ(read_file(tmp), "NEW00000000002");
	EXPECT_EQ(tmp.rfind(dir + "/.Deviceld.txt.tmp.", 0), 0u) << tmp;
	EXPECT_EQ(mode_of(tmp), 0600u);
	ASSERT_EQ(atomic_file_commit(tmp, path, &why), 0) << why;
	EXPECT_EQ(read_file(path), "NEW00000000002");
	EXPECT_EQ(entries(dir), std::vector<std::string>{"Deviceld.txt"});

	ASSERT_EQ(atomic_file_prepare(path, "DROPPED", 0600, &tmp, &why), 0) << why;
	atomic_file_discard(tmp);
	EXPECT_EQ(read_file(path), "NEW00000000002");
	EXPECT_EQ(entries(dir), std::vector<std::string>{"Deviceld.txt"});

	// Committing after the target's directory went: the failure, and no temporary file.
	ASSERT_EQ(atomic_file_prepare(path, "LOST", 0600, &tmp, &why), 0) << why;
	EXPECT_EQ(atomic_file_commit(tmp, dir + "/gone/Deviceld.txt", &why), -1);
	EXPECT_EQ(why, "cannot replace " + dir + "/gone/Deviceld.txt: No such file or directory");
	EXPECT_EQ(entries(dir), std::vector<std::string>{"Deviceld.txt"});

	ASSERT_EQ(atomic_file_probe(dir + "/device_wifi.conf", 0600, &why), 0) << why;
	EXPECT_EQ(entries(dir), std::vector<std::string>{"Deviceld.txt"});
	EXPECT_EQ(atomic_file_probe(dir + "/gone/device_wifi.conf", 0600, &why), -1);
	EXPECT_EQ(why.rfind("cannot create " + dir + "/gone/.device_wifi.conf.tmp.", 0), 0u) << why;
	remove_tree(dir);
}

// On a full card the preparation fails with the reason, leaves no temporary file, and the
// target is untouched.
TEST(AtomicFileTest, PreparationOnAFullCardLeavesNothing)
{
	TinyFs fs(64);
	if (!fs.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	write_file(fs.path("Deviceld.txt"), "OLD00000000001\n");
	fs.fill();
	std::string tmp = "unset", why;
	EXPECT_EQ(atomic_file_prepare(fs.path("Deviceld.txt"), std::string(8192, 'N'), 0666, &tmp, &why), -1);
	EXPECT_EQ(tmp, "unset");
	EXPECT_EQ(why, "cannot write " + fs.path("Deviceld.txt") + ": No space left on device");
	EXPECT_EQ(read_file(fs.path("Deviceld.txt")), "OLD00000000001\n");
	EXPECT_EQ(entries(fs.dir()), (std::vector<std::string>{".filler", "Deviceld.txt"}));
}
