// Device identity: registry, identifier and backups, topics, version text.
#include "identity/device_id.h"
#include "motion/device_control.h"
#include "sim_board.h"
#include "test_support.h"
#include "transcript.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

TEST(RegistryTest, HashBucketsOfTheCodes)
{
	// Bucket of each code in a 10-bucket table: acc = acc * 32 + byte, modulo 10.
	struct {
		const char* code;
		uint32_t bucket;
	} rows[] = {{"0101", 5}, {"0102", 6}, {"0103", 7}, {"0104", 8}, {"0201", 9},
		    {"0202", 0}, {"0301", 3}, {"0401", 7}, {"", 0}};
	for (const auto& r : rows)
		EXPECT_EQ(hash(r.code, 10), r.bucket) << r.code;
	// Bytes count as unsigned: 0xFF adds 255, not -1.
	EXPECT_EQ(hash("\xff", 1000), 255u);
}

TEST(RegistryTest, LookupThroughSharedBuckets)
{
	HashTable* table = createHashTable(10);
	ASSERT_NE(table, nullptr);
	hash_insert_init(table);
	struct {
		const char* code;
		int32_t value;
	} rows[] = {{"0101", 1}, {"0102", 2}, {"0103", 3}, {"0104", 4}, {"0201", 5},
		    {"0202", 6}, {"0301", 7}, {"0401", 8}, {"0999", -1}, {"010", -1}, {"", -1}};
	for (const auto& r : rows)
		EXPECT_EQ(find(table, r.code), r.value) << r.code;
	// "0401" was inserted after "0103" into bucket 7, so it heads the chain.
	ASSERT_NE(table->buckets[7], nullptr);
	EXPECT_STREQ(table->buckets[7]->key, "0401");
	EXPECT_STREQ(table->buckets[7]->next->key, "0103");
	destroyHashTable(table);
}

class IdentityTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		home_.open_log();
		g_device_name_exists = 0;
		g_device_type = 0;
	}
	void TearDown() override { g_device_type = 0; }
	void backup(const std::string& name, const std::string& content)
	{
		mkdir(home_.path("deviceback").c_str(), 0755);
		home_.write("deviceback/" + name, content);
	}
	TempHome home_;
	SleepRecorder sleeps_;
};

// The identifier is the line as read: of line ends only a newline standing directly behind
// the fourteenth character goes (when the topics are formed, in the identifier's own buffer).
// A line of fourteen characters or fewer keeps everything else, a CR and blanks too; a longer
// one loses its trailing CR, LF and blanks and is cut at fourteen. Every row is a 0101 car.
TEST_F(IdentityTest, IdentifierAsReadAndAsItNamesTheTopics)
{
	struct {
		const char* file;
		const char* as_read;   // device_inspect's text and its log line
		const char* settled;   // the identifier of the topics
		bool cut_said;         // the warn line of a cut identifier
	} rows[] = {
		{"AB010100000001\nsecond line\n", "AB010100000001\n", "AB010100000001", false},
		{"AB010100000001", "AB010100000001", "AB010100000001", false},
		{"AB010100000001\r\n", "AB010100000001\r\n", "AB010100000001", false}, // a CRLF file
		{"AB010100000001\r", "AB010100000001\r", "AB010100000001", false},
		{"AB010100000001 \t \n", "AB010100000001 \t \n", "AB010100000001", false},
		{"AB010100000001XYZ\n", "AB010100000001XYZ\n", "AB010100000001", true},
		{"AB0101000000012345678901234567890\n", "AB010100000001234567890123456", "AB010100000001", true}, // 29 read
		// Fourteen characters or fewer: nothing is trimmed.
		{"AB0101\n", "AB0101\n", "AB0101\n", false},
		{"AB0101 \r\n", "AB0101 \r\n", "AB0101 \r\n", false},
		{"AB010100000\r\n", "AB010100000\r\n", "AB010100000\r\n", false},
		{"AB0101000000 \n", "AB0101000000 \n", "AB0101000000 \n", false},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.file));
		sleeps_.clear();
		g_device_type = 0;
		size_t mark = home_.log().size();
		home_.write("Deviceld.txt", r.file);
		ASSERT_EQ(device_id_file_init(), 0);
		EXPECT_STREQ(device_id_function(), r.as_read);
		ASSERT_EQ(device_mqtt_topic_init(), 0);
		EXPECT_STREQ(device_id_function(), r.settled);
		const std::string id = r.settled;
		EXPECT_EQ(std::string(mqtt_topic_app2dev_number()), "app2dev/" + id);
		EXPECT_EQ(std::string(mqtt_topic_dev2app_number()), "dev2app/" + id);
		EXPECT_EQ(std::string(mqtt_topic_ser2dev_number()), "ser2dev/" + id);
		EXPECT_EQ(std::string(mqtt_topic_pure_number()), id);
		EXPECT_EQ(g_device_name_exists, 0);
		EXPECT_EQ(g_device_type, 101);
		EXPECT_EQ(sleeps_.requests(), std::vector<int64_t>{10000000000LL});
		std::string log = home_.log().substr(mark);
		EXPECT_NE(log.find(std::string("[DEBUG] 读取到文件内容: ") + r.as_read + "\n"), std::string::npos) << log;
		EXPECT_EQ(log.find("is longer than 14 characters: cut to \"AB010100000001\"") != std::string::npos, r.cut_said)
			<< log;
	}
}

TEST_F(IdentityTest, ModelCodesWithoutAModelUseTheRescueTopics)
{
	struct {
		const char* id;
		bool rescue;
	} rows[] = {
		{"XX040100000001", false}, // shares its bucket with 0103
		{"XX010300000001", false},
		{"XX020200000001", false},
		{"XX020100000001", true},  // registered, but no model
		{"XX030100000001", true},
		{"XX999900000001", true},  // not registered
		{"XX01", true},            // too short for a whole code
		{"AB02010000000123", true}, // cut at fourteen, its code still names no model
		{"AB01+1000000#1", true},  // MQTT wildcards would subscribe to other devices
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.id);
		g_device_name_exists = 0;
		home_.write("Deviceld.txt", r.id);
		device_id_file_init();
		device_mqtt_topic_init();
		EXPECT_EQ(g_device_name_exists, r.rescue ? 1 : 0);
		std::string expected_id = r.rescue ? "00000000000000" : r.id;
		EXPECT_EQ(std::string(mqtt_topic_app2dev_number()), "app2dev/" + expected_id);
		EXPECT_EQ(std::string(mqtt_topic_pure_number()), expected_id);
		EXPECT_EQ(std::string(mqtt_topic_ser2dev_number()), "ser2dev/" + expected_id);
	}
	EXPECT_NE(home_.log().find("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"), std::string::npos);
}

TEST_F(IdentityTest, WaitsForTheIdentityFileWithoutBackup)
{
	int polls = 0;
	sleeps_.set_hook([&](int64_t) {
		if (++polls == 2)
			home_.write("Deviceld.txt", ""); // empty: still waiting
		if (polls == 3)
			home_.write("Deviceld.txt", "AB010200000009");
	});
	EXPECT_STREQ(device_inspect(), "AB010200000009");
	EXPECT_EQ(sleeps_.requests(), std::vector<int64_t>(3, 1000000000LL));
}

// A FIFO or a directory where the identity file belongs: never opened blocking (a FIFO would
// hold start-up in open() until a writer came), reported once at warn level and waited on as
// an absent file until a real one takes its place.
TEST_F(IdentityTest, IdentityPathThatIsNoRegularFileIsWaitedOn)
{
	const std::string path = home_.path("Deviceld.txt");
	struct {
		const char* kind;
		int (*make)(const char*);
		int (*remove)(const char*);
	} rows[] = {
		{"fifo", [](const char* p) { return mkfifo(p, 0644); }, unlink},
		{"directory", [](const char* p) { return mkdir(p, 0755); }, rmdir},
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.kind);
		ASSERT_EQ(row.make(path.c_str()), 0);
		size_t mark = home_.log().size();
		int polls = 0;
		sleeps_.set_hook([&](int64_t) {
			if (++polls == 3) {
				row.remove(path.c_str());
				write_file(path, "AB010300000004");
			}
		});
		auto found = std::async(std::launch::async, [] { return std::string(device_inspect()); });
		if (found.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
			// Blocked in open(): a writer releases it, so that the test can end.
			int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
			if (fd >= 0)
				close(fd);
			FAIL() << "device_inspect blocked on the " << row.kind;
		}
		EXPECT_EQ(found.get(), "AB010300000004");
		EXPECT_EQ(polls, 3);
		std::string log = home_.log().substr(mark);
		const std::string warn = "[WARN] identity file " + path + " is not a regular file: waiting for one";
		EXPECT_NE(log.find(warn), std::string::npos) << log;
		EXPECT_EQ(log.find(warn), log.rfind(warn)) << "reported more than once";
		EXPECT_NE(log.find("打开失败，等待中..."), std::string::npos);
		unlink(path.c_str());
		sleeps_.set_hook(nullptr);
	}
}

// An empty identity file whose backup is gone by the second look (renamed away between the
// two reads): no identifier from the vanished backup; the wait goes on, a second at a time,
// until the file has a line.
TEST_F(IdentityTest, EmptyFileWhoseBackupVanishesIsWaitedOn)
{
	static int reads;
	reads = 0;
	device_set_backup_reader([]() -> char* {
		static char old_id[] = "OLD00000000001";
		return reads++ == 0 ? old_id : nullptr;
	});
	home_.write("Deviceld.txt", "");
	int pauses = 0;
	sleeps_.set_hook([&](int64_t) {
		if (++pauses == 2)
			home_.write("Deviceld.txt", "CUR00000000005\n");
	});
	EXPECT_STREQ(device_inspect(), "CUR00000000005\n");
	sleeps_.set_hook(nullptr);
	device_set_backup_reader(nullptr);
	EXPECT_EQ(reads, 2);
	EXPECT_EQ(sleeps_.requests(), (std::vector<int64_t>{1000000000LL, 1000000000LL}));
	EXPECT_NE(home_.log().find("文件为空，等待中..."), std::string::npos);
}

TEST_F(IdentityTest, BackupFallback)
{
	backup("Deviceld.txt.202401010000", "OLD00000000001\n");
	backup("Deviceld.txt.202512312359", "NEW00000000002\n");
	backup("Deviceld.txt.202306151200", "MID00000000003\n");
	backup("Deviceld.txt.notadate", "BAD00000000004\n");
	mkdir(home_.path("deviceback/Deviceld.txt.209901010000").c_str(), 0755); // a directory never counts

	char* name = find_latest_file(home_.path("deviceback").c_str());
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "Deviceld.txt.202512312359");
	std::free(name);

	// No identity file: the newest backup's line at once, without waiting, as read (its line
	// end goes when the topics are formed).
	EXPECT_STREQ(device_inspect(), "NEW00000000002\n");
	EXPECT_TRUE(sleeps_.requests().empty());

	// An empty identity file: the backup too, its line as read.
	backup("Deviceld.txt.202512312359", "NEW00000000002 \r\n");
	home_.write("Deviceld.txt", "");
	EXPECT_STREQ(device_inspect(), "NEW00000000002 \r\n");

	// An identity path that is not a regular file counts as absent: the backup at once.
	mkdir(home_.path("Deviceld.txt.dir").c_str(), 0755);
	unlink(home_.path("Deviceld.txt").c_str());
	ASSERT_EQ(rename(home_.path("Deviceld.txt.dir").c_str(), home_.path("Deviceld.txt").c_str()), 0);
	EXPECT_STREQ(device_inspect(), "NEW00000000002 \r\n");
	rmdir(home_.path("Deviceld.txt").c_str());

	// A readable identity file wins, but the backup is read and logged first.
	home_.write("Deviceld.txt", "CUR00000000005");
	EXPECT_STREQ(device_inspect(), "CUR00000000005");
	std::string log = home_.log();
	size_t backup_line = log.rfind("读取到备份文件内容: NEW00000000002");
	size_t file_line = log.rfind("读取到文件内容: CUR00000000005");
	ASSERT_NE(backup_line, std::string::npos);
	ASSERT_NE(file_line, std::string::npos);
	EXPECT_LT(backup_line, file_line);
	EXPECT_NE(log.find("回退路径为: " + home_.path("deviceback/Deviceld.txt.202512312359")), std::string::npos);
}

TEST_F(IdentityTest, TimestampsOfBackupNames)
{
	struct {
		const char* name;
		bool parses;
	} rows[] = {
		{"Deviceld.txt.202401010000", true},
		{"Deviceld.txt.202401010000extra", true}, // characters behind the minute are ignored
		{"Deviceld.txt.2024", false},
		{"Deviceld.txt.", false},
		{"Deviceld", false},
		{"x.abc", false},
	};
	for (const auto& r : rows)
		EXPECT_EQ(extract_timestamp(r.name) > 0, r.parses) << r.name;
	EXPECT_EQ(extract_timestamp("a.202401010000"), extract_timestamp("b.202401010000xyz"));
	EXPECT_LT(extract_timestamp("a.202401010000"), extract_timestamp("a.202401010001"));

	// Only an unparsable backup: none is chosen.
	backup("Deviceld.txt.garbage", "BAD00000000004\n");
	EXPECT_EQ(read_device_back_fail(), nullptr);
	EXPECT_NE(home_.log().find("未找到任何备份文件"), std::string::npos);
}

TEST_F(IdentityTest, VersionIsReadOnEveryCall)
{
	EXPECT_EQ(program_version(), nullptr);
	EXPECT_NE(home_.log().find("[DEBUG] 版本文件无"), std::string::npos);
	home_.write("version.conf", "");
	EXPECT_EQ(program_version(), nullptr);
	home_.write("version.conf", "v1.2.3\n");
	EXPECT_STREQ(program_version(), "v1.2.3\n");
	home_.write("version.conf", "v1.2.4");
	EXPECT_STREQ(program_version(), "v1.2.4");
	home_.write("version.conf", std::string(100, '9'));
	EXPECT_EQ(std::string(program_version()), std::string(29, '9'));
}

// The status thread reads the version at every heartbeat: a FIFO or a directory in the file's
// place must neither hold it nor be taken for a version.
TEST_F(IdentityTest, VersionFileThatIsNoRegularFileCountsAsNone)
{
	auto said = [this] {
		const std::string log = home_.log(), what = "version.conf is not a regular file";
		int n = 0;
		for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
			n++;
		return n;
	};
	std::string path = home_.path("version.conf");
	ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
	auto read = std::async(std::launch::async, [] { return program_version(); });
	if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
		int unblock = open(path.c_str(), O_WRONLY | O_NONBLOCK);	// lets the stuck open go
		ADD_FAILURE() << "program_version() waited on a FIFO";
		read.wait();
		close(unblock);
	} else {
		EXPECT_EQ(read.get(), nullptr);
	}
	EXPECT_EQ(program_version(), nullptr);
	EXPECT_EQ(said(), 1);	// said once
	unlink(path.c_str());
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
	EXPECT_EQ(program_version(), nullptr);
	EXPECT_EQ(said(), 1);
	rmdir(path.c_str());
	home_.write("version.conf", "v2\n");
	EXPECT_STREQ(program_version(), "v2\n");
}

// Every code as device_mqtt_topic_init sees it, by the model it selects (ids and topics from
// the registry table: "0401" shares bucket 7 with "0103" and still selects 401). The 10 s pause
// comes after the model is set up and before the topics exist.
TEST_F(IdentityTest, EveryCodeSelectsItsModelBeforeThePauseAndTheTopicsAfter)
{
	struct {
		const char* code;
		int32_t model;   // 0: no model, rescue topics
	} rows[] = {
		{"0101", 101}, {"0102", 102}, {"0103", 103}, {"0104", 104}, {"0201", 0},
		{"0202", 202}, {"0301", 0},   {"0401", 401}, {"0999", 0},   {"1010", 0},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.code);
		simboard::reset();
		g_device_type = 0;
		g_device_name_exists = 0;
		g_app2dev_topic[0] = g_dev2app_topic[0] = g_ser2dev_topic[0] = g_pure_topic[0] = '\0';
		const std::string id = std::string("SM") + r.code + "00000001";
		home_.write("Deviceld.txt", id + "\n");
		ASSERT_EQ(device_id_file_init(), 0);

		sleeps_.clear();
		int32_t model_at_pause = -1;
		std::string topic_at_pause = "unset";
		int channel_writes_at_pause = -1;
		sleeps_.set_hook([&](int64_t ns) {
			if (ns != 10000000000LL)
				return;
			model_at_pause = g_device_type.load();
			topic_at_pause = g_app2dev_topic;
			channel_writes_at_pause = simboard::pin(21).pwm_writes;
		});
		ASSERT_EQ(device_mqtt_topic_init(), 0);
		sleeps_.set_hook(nullptr);

		EXPECT_EQ(sleeps_.requests(), std::vector<int64_t>{10000000000LL});
		EXPECT_EQ(g_device_type.load(), r.model);
		EXPECT_EQ(model_at_pause, r.model) << "the model is set up before the pause";
		EXPECT_EQ(channel_writes_at_pause, r.model ? 1 : 0) << "neutral written before the pause";
		EXPECT_EQ(topic_at_pause, "") << "no topic before the pause";
		EXPECT_EQ(g_device_name_exists, r.model ? 0 : 1);
		const std::string name = r.model ? id : "00000000000000";
		EXPECT_EQ(std::string(mqtt_topic_app2dev_number()), "app2dev/" + name);
		EXPECT_EQ(std::string(mqtt_topic_dev2app_number()), "dev2app/" + name);
		EXPECT_EQ(std::string(mqtt_topic_ser2dev_number()), "ser2dev/" + name);
		EXPECT_EQ(std::string(mqtt_topic_pure_number()), name);
	}
	simboard::reset();
}

// The start-up's log, record by record, for each way of coming by the identifier (identity
// file, backup, both, an unreadable backup, a file waited for) and for a code without a model;
// then the version text's three cases.
TEST_F(IdentityTest, Transcript)
{
	const std::string dir = home_.path("deviceback");
	const std::string newest = dir + "/Deviceld.txt.202401011200";
	const Transcript no_backup = {{"ERROR", "无法打开目录: " + dir}, {"WARN", "未找到任何备份文件"}};
	const Transcript with_backup = {{"DEBUG", "回退路径为: " + newest}, {"DEBUG", "读取到备份文件内容: AB010200000009\n"}};
	auto selected = [](const char* id, const char* code, Transcript model) {
		Transcript t = {{"INFO", "开始初始化了"}};
		t.insert(t.end(), model.begin(), model.end());
		t.push_back({"INFO", std::string("使用型号") + code});
		t.push_back({"INFO", "判断成功了"});
		t.push_back({"INFO", std::string("1:app2dev/") + id + ",2:dev2app/" + id + ",3:" + id + ",4:ser2dev/" + id});
		return t;
	};
	const Transcript car0101 = selected("AB010100000001", "0101", {{"DEBUG", "car0101 initialized successfully!"}});
	const Transcript car0102 = selected("AB010200000009", "0102", {{"DEBUG", "car0102 initialized successfully!"}});
	auto join = [](std::initializer_list<Transcript> parts) {
		Transcript t;
		for (const Transcript& p : parts)
			t.insert(t.end(), p.begin(), p.end());
		return t;
	};
	struct Row {
		const char* name;
		std::function<void()> prepare;
		Transcript expected;
	};
	const Row rows[] = {
		{"identity file, no backup", [&] { home_.write("Deviceld.txt", "AB010100000001\n"); },
		 join({no_backup, {{"DEBUG", "读取到文件内容: AB010100000001\n"}}, car0101})},
		{"identity file and a backup",
		 [&] {
			 home_.write("Deviceld.txt", "AB010100000001\n");
			 backup("Deviceld.txt.202401011200", "AB010200000009\n");
		 },
		 join({with_backup, {{"DEBUG", "读取到文件内容: AB010100000001\n"}}, car0101})},
		{"backup only", [&] { backup("Deviceld.txt.202401011200", "AB010200000009\n"); },
		 join({with_backup, car0102})},
		{"empty identity file and a backup: the backup read again",
		 [&] {
			 home_.write("Deviceld.txt", "");
			 backup("Deviceld.txt.202401011200", "AB010200000009\n");
		 },
		 join({with_backup, with_backup, car0102})},
		{"backup without a line",
		 [&] {
			 home_.write("Deviceld.txt", "AB010100000001\n");
			 backup("Deviceld.txt.202401011200", "");
		 },
		 join({{{"DEBUG", "回退路径为: " + newest}, {"DEBUG", "读取备份文件失败"}},
		       {{"DEBUG", "读取到文件内容: AB010100000001\n"}}, car0101})},
		{"identity file waited for",
		 [&] {
			 home_.write("Deviceld.txt", "");
			 sleeps_.set_hook([&](int64_t ns) {
				 if (ns == 1000000000LL && !testsupport::file_exists(home_.path("gone"))) {
					 home_.write("gone", "");
					 unlink(home_.path("Deviceld.txt").c_str());
				 } else if (ns == 1000000000LL) {
					 home_.write("Deviceld.txt", "AB010100000001\n");
				 }
			 });
		 },
		 join({no_backup, {{"DEBUG", "文件为空，等待中..."}},
		       {{"DEBUG", "文件 " + home_.path("Deviceld.txt") + " 打开失败，等待中..."}},
		       {{"DEBUG", "读取到文件内容: AB010100000001\n"}}, car0101})},
		{"code without a model", [&] { home_.write("Deviceld.txt", "AB099900000001\n"); },
		 join({no_backup, {{"DEBUG", "读取到文件内容: AB099900000001\n"}}, {{"INFO", "开始初始化了"}},
		       {{"ERROR", "没有找到设备号,尝试启用备用mqtt,topic进行改名"}}, {{"INFO", "判断成功了"}},
		       {{"INFO", "1:app2dev/00000000000000,2:dev2app/00000000000000,3:00000000000000,4:ser2dev/00000000000000"}}})},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		simboard::reset();
		g_device_type = 0;
		g_device_name_exists = 0;
		testsupport::remove_tree(dir);
		unlink(home_.path("Deviceld.txt").c_str());
		unlink(home_.path("gone").c_str());
		row.prepare();
		LogTail tail(home_);
		ASSERT_EQ(device_id_file_init(), 0);
		ASSERT_EQ(device_mqtt_topic_init(), 0);
		sleeps_.set_hook(nullptr);
		EXPECT_TRUE(same_transcript(row.expected, tail.take()));
	}
	simboard::reset();
	g_device_type = 0;

	// The version text, read on every call.
	const struct {
		const char* content;   // nullptr: no file
		Transcript expected;
	} versions[] = {
		{nullptr, {{"DEBUG", "版本文件无"}}},
		{"", {{"DEBUG", "文件为空，等待中..."}}},
		{"1.4.2\n", {{"DEBUG", "读取到文件内容: 1.4.2\n"}}},
	};
	for (const auto& v : versions) {
		SCOPED_TRACE(v.content ? v.content : "no file");
		unlink(home_.path("version.conf").c_str());
		if (v.content)
			home_.write("version.conf", v.content);
		LogTail tail(home_);
		program_version();
		EXPECT_TRUE(same_transcript(v.expected, tail.take()));
	}
}

// Backup times are local time: the same name is a different instant under another zone.
// 2026-01-01 12:00 is 1767268800 in UTC, an hour earlier in UTC+1 and five hours later in UTC-5.
TEST_F(IdentityTest, BackupTimesAreReadAsLocalTime)
{
	struct {
		const char* tz;
		int64_t seconds;
	} rows[] = {{"UTC0", 1767268800}, {"XXX-1", 1767265200}, {"YYY5", 1767286800}};
	const char* old = std::getenv("TZ");
	std::string saved = old ? old : "";
	for (const auto& r : rows) {
		setenv("TZ", r.tz, 1);
		tzset();
		EXPECT_EQ(extract_timestamp("Deviceld.txt.202601011200"), r.seconds) << r.tz;
	}
	if (old)
		setenv("TZ", saved.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

// Of two backups with the same time, the one the directory lists first is chosen; the
// listing order is the file system's, read here the same way.
TEST_F(IdentityTest, SameTimeBackupsFirstListedWins)
{
	const char* names[] = {"Deviceld.txt.202601011200", "other.202601011200", "zz.202601011200",
			       "Deviceld.txt.202601011159"};
	for (const char* n : names)
		backup(n, std::string(n) + "\n");
	std::string first;
	DIR* dir = opendir(home_.path("deviceback").c_str());
	ASSERT_NE(dir, nullptr);
	while (struct dirent* e = readdir(dir)) {
		std::string n = e->d_name;
		if (first.empty() && n.size() > 12 && n.substr(n.size() - 12) == "202601011200")
			first = n;
	}
	closedir(dir);
	char* chosen = find_latest_file(home_.path("deviceback").c_str());
	ASSERT_NE(chosen, nullptr);
	EXPECT_EQ(std::string(chosen), first);
	std::free(chosen);
}
