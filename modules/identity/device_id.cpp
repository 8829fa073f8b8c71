// Device identity: identifier with backup fallback, model registry, topics, version text.
#include "identity/device_id.h"

#include "core/delay.h"
#include "core/settings.h"
#include "logger/mylog.h"
#include "motion/device_control.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Finds the device's identifier, derives its model from it and builds the MQTT topic names.
// device_id_file_init() must run first: it stores the result of device_inspect(), which
// device_mqtt_topic_init() then reads without a null check. Characters 3 to 6 of the identifier
// are looked up in a small hash table, and device_judg() either initialises the model or raises
// g_device_name_exists, which switches the topics to the rescue identifier. Identifiers and topics
// are handed out as pointers to static buffers, so callers must not free them.
char* g_device_id = nullptr;
// Filled by read_device_back_fail(); each successful call overwrites the text an earlier caller
// may still point to.
char buffer_device_change_fail[40];
// Room for the 8 characters of "app2dev/", 14 of identifier and the terminator: 23.
char g_app2dev_topic[23];
char g_dev2app_topic[23];
char g_ser2dev_topic[23];
char g_pure_topic[15];
uint8_t g_device_name_exists = 0;

namespace {

constexpr int REGISTRY_BUCKETS = 10;
const char RESCUE_ID[] = "00000000000000";

// Model ids by registry value; 0 for codes that name no model (values 5 and 7).
int32_t model_for_value(int32_t value)
{
	switch (value) {
	case 1: return 101;
	case 2: return 102;
	case 3: return 103;
	case 4: return 104;
	case 6: return 202;
	case 8: return 401;
	// Also takes the -1 that find() returns for an unknown code.
	default: return 0;
	}
}

// An identifier that cannot name topics safely: one with an MQTT wildcard would subscribe the
// device to other devices' commands.
bool identifier_unusable(const char* id)
{
	return std::strpbrk(id, "+#") != nullptr;
}

// Opens path for reading when it is a regular file. A FIFO would block open() until a writer
// came, a directory reads as empty: neither holds an identifier, so not_regular is set and
// the file counts as absent. Opened without blocking, then judged by fstat.
FILE* open_regular(const char* path, bool& not_regular)
{
	not_regular = false;
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	// A failed open leaves not_regular false, so callers can tell a missing file from one of the
	// wrong type.
	if (fd < 0)
		return nullptr;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		not_regular = true;
		close(fd);
		return nullptr;
	}
	FILE* file = fdopen(fd, "r");
	// Only a successful fdopen hands fd over to the stream; otherwise it must be closed here.
	if (!file)
		close(fd);
	return file;
}

// A line longer than an identifier: what a tool or an editor left behind it (a CRLF line end,
// blanks) goes first, then whatever still stands past the fourteenth character. Lines of
// fourteen characters or fewer are used exactly as read. True when more than line end and
// blanks was cut.
bool cut_long_identifier(char* id)
{
	std::size_t n = std::strlen(id);
	if (n <= DEVICE_ID_LENGTH)
		return false;
	while (n > 0 && (id[n - 1] == '\n' || id[n - 1] == '\r' || id[n - 1] == ' ' || id[n - 1] == '\t'))
		id[--n] = '\0';
	if (n <= DEVICE_ID_LENGTH)
		return false;
	id[DEVICE_ID_LENGTH] = '\0';
	return true;
}

// The identifier as the model selection uses it, in its own buffer: a newline standing at
// position 14 removed; a longer line cut to fourteen characters. True when characters of the
// identifier itself were cut.
bool identifier_settle(char* id)
{
	std::size_t n = std::strlen(id);
	if (n > DEVICE_ID_LENGTH && id[DEVICE_ID_LENGTH] == '\n')
		id[DEVICE_ID_LENGTH] = '\0';
	return cut_long_identifier(id);
}

bool read_first_line(const std::string& path, char* buffer, int size)
{
	bool not_regular = false;
	FILE* file = open_regular(path.c_str(), not_regular);
	if (!file)
		return false;
	bool got = std::fgets(buffer, size, file) != nullptr;
	std::fclose(file);
	return got;
}

} // namespace

// Reads the digits after the last dot as local time: "x.202401021530" is 2 January 2024, 15:30. 0
// means no usable stamp.
int64_t extract_timestamp(const char* name)
{
	const char* dot = std::strrchr(name, '.');
	if (!dot)
		return 0;
	char suffix[20] = {};
	std::strncpy(suffix, dot + 1, sizeof suffix - 1);
	struct tm tm{};
	if (!strptime(suffix, "%Y%m%d%H%M", &tm))
		return 0;
	// Standard time is assumed all year, so mktime does not have to guess whether summer time
	// applies.
	tm.tm_isdst = 0;
	return static_cast<int64_t>(mktime(&tm));
}

// Returns a heap copy of the file name, without its directory, which the caller frees; null when
// nothing qualifies. Since best_time starts at 0, names without a stamp are passed over, and of
// two equal stamps the first one read wins.
char* find_latest_file(const char* directory)
{
	DIR* dir = opendir(directory);
	if (!dir) {
		my_zlog_error("无法打开目录: %s", directory);
		return nullptr;
	}
	int64_t best_time = 0;
	char* best = nullptr;
	while (struct dirent* entry = readdir(dir)) {
		bool regular = entry->d_type == DT_REG;
		// Some file systems do not report the entry type. lstat does not follow links, so a
		// symbolic link is refused here just as it is by d_type.
		if (entry->d_type == DT_UNKNOWN) {
			std::string path = std::string(directory) + "/" + entry->d_name;
			struct stat st;
			regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
		}
		if (!regular)
			continue;
		int64_t t = extract_timestamp(entry->d_name);
		if (t > best_time) {
			// Copied before the old name is freed, so running out of memory keeps the previous
			// best and its time.
			char* copy = strdup(entry->d_name);
			if (!copy)
				continue;
			std::free(best);
			best = copy;
			best_time = t;
		}
	}
	closedir(dir);
	return best;
}

// Returns the full path of the newest backup on the heap; the caller frees it.
char* device_changename_back_fail()
{
	const std::string directory = home_path("deviceback");
	char* name = find_latest_file(directory.c_str());
	if (!name) {
		my_zlog_warn("未找到任何备份文件");
		return nullptr;
	}
	// The directory, one slash, the name and the terminator.
	size_t size = directory.size() + 1 + std::strlen(name) + 1;
	char* path = static_cast<char*>(std::malloc(size));
	if (!path) {
		std::free(name);
		my_zlog_error("内存分配失败");
		return nullptr;
	}
	std::snprintf(path, size, "%s/%s", directory.c_str(), name);
	my_zlog_debug("回退路径为: %s", path);
	std::free(name);
	return path;
}

char* read_device_back_fail()
{
	char* path = device_changename_back_fail();
	if (!path)
		return nullptr;
	if (read_first_line(path, buffer_device_change_fail, sizeof buffer_device_change_fail)) {
		my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
		std::free(path);
		return buffer_device_change_fail;
	}
	my_zlog_debug("读取备份文件失败");
	std::free(path);
	return nullptr;
}

namespace {

std::atomic<backup_reader_fn> s_backup_reader{read_device_back_fail}; // test seam

char* read_backup()
{
	return s_backup_reader.load(std::memory_order_relaxed)();
}

} // namespace

// Null restores the normal reader. The replacement affects device_inspect() only, as
// device_id_read_once() calls read_device_back_fail() directly.
void device_set_backup_reader(backup_reader_fn reader)
{
	s_backup_reader.store(reader ? reader : read_device_back_fail, std::memory_order_relaxed);
}

char* device_inspect()
{
	static char s_buffer_device[30];
	char* fallback = read_backup();
	const std::string path = home_path("Deviceld.txt");
	bool reported = false;
	for (;;) {
		bool not_regular = false;
		FILE* file = open_regular(path.c_str(), not_regular);
		if (not_regular && !reported) {
			my_zlog_warn("identity file %s is not a regular file: waiting for one", path.c_str());
			reported = true;
		}
		if (!file) {
			if (fallback)
				return fallback;
			my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
			delay_s(1);
			continue;
		}
		if (std::fgets(s_buffer_device, sizeof s_buffer_device, file)) {
			std::fclose(file);
			my_zlog_debug("读取到文件内容: %s", s_buffer_device);
			return s_buffer_device;
		}
		std::fclose(file);
		if (fallback) {
			// The backup may have gone since step 1; then keep waiting rather than run
			// without an identifier.
			if (char* again = read_backup())
				return again;
			fallback = nullptr;
			continue;
		}
		my_zlog_debug("文件为空，等待中...");
		delay_s(1);
	}
}

int device_id_file_init()
{
	g_device_id = device_inspect();
	return 0;
}

char* device_id_function()
{
	return g_device_id;
}

// Makes one attempt without waiting, so the result can be null. It has its own buffer, so reading
// the main file again leaves the text behind g_device_id alone; a blank line falls through to the
// backup.
char* device_id_read_once()
{
	static char s_buffer_once[30];
	if (read_first_line(home_path("Deviceld.txt"), s_buffer_once, sizeof s_buffer_once) &&
	    s_buffer_once[0] != '\0')
		return s_buffer_once;
	return read_device_back_fail();
}

int32_t device_model_of(const char* id)
{
	char text[64] = {};
	std::snprintf(text, sizeof text, "%s", id ? id : "");
	identifier_settle(text);
	if (identifier_unusable(text) || std::strlen(text) < 6)
		return 0;
	HashTable* table = createHashTable(REGISTRY_BUCKETS);
	if (!table)
		return 0;
	hash_insert_init(table);
	char code[5] = {};
	std::memcpy(code, text + 2, 4);
	int32_t value = find(table, code);
	destroyHashTable(table);
	return model_for_value(value);
}

char* program_version()
{
	static char s_buffer_version[30];
	// Read on the status thread at every heartbeat: opened without blocking, so a FIFO put in
	// its place cannot hold the thread; anything but a regular file counts as no version file.
	static bool s_reported_not_regular = false;
	bool not_regular = false;
	const std::string path = home_path("version.conf");
	FILE* file = open_regular(path.c_str(), not_regular);
	if (not_regular && !s_reported_not_regular)
		my_zlog_warn("%s is not a regular file: the heartbeat carries no version", path.c_str());
	// Updated on every call, so the warning comes again only after the path was regular or absent
	// in between.
	s_reported_not_regular = not_regular;
	if (!file) {
		my_zlog_debug("版本文件无");
		return nullptr;
	}
	if (std::fgets(s_buffer_version, sizeof s_buffer_version, file)) {
		std::fclose(file);
		my_zlog_debug("读取到文件内容: %s", s_buffer_version);
		return s_buffer_version;
	}
	my_zlog_debug("文件为空，等待中...");
	std::fclose(file);
	return nullptr;
}

// Treats the text as base-32 digits, wrapping at 32 bits: "0101" gives 1624625, which is bucket 5
// of 10. bucket_count must not be 0, which createHashTable() ensures by refusing such sizes.
uint32_t hash(const char* text, uint32_t bucket_count)
{
	uint32_t acc = 0;
	for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
		acc = acc * 32u + *p;
	return acc % bucket_count;
}

HashTable* createHashTable(int size)
{
	if (size <= 0)
		return nullptr;
	auto* table = static_cast<HashTable*>(std::calloc(1, sizeof(HashTable)));
	if (!table)
		return nullptr;
	table->buckets = static_cast<HashEntry**>(std::calloc(static_cast<size_t>(size), sizeof(HashEntry*)));
	if (!table->buckets) {
		std::free(table);
		return nullptr;
	}
	table->size = size;
	return table;
}

// Keeps the key pointer, not a copy, so the key must outlive the table; string literals do. New
// entries go to the head of the chain, so a repeated key hides the older one. Without memory the
// entry is left out and find() reports -1 for it.
void insert(HashTable* table, const char* key, int32_t value)
{
	auto* entry = static_cast<HashEntry*>(std::malloc(sizeof(HashEntry)));
	if (!entry)
		return;
	uint32_t bucket = hash(key, static_cast<uint32_t>(table->size));
	entry->key = key;
	entry->value = value;
	entry->next = table->buckets[bucket];
	table->buckets[bucket] = entry;
}

int32_t find(HashTable* table, const char* key)
{
	uint32_t bucket = hash(key, static_cast<uint32_t>(table->size));
	for (HashEntry* e = table->buckets[bucket]; e; e = e->next)
		if (std::strcmp(e->key, key) == 0)
			return e->value;
	return -1;
}

// These values are the cases of model_for_value(): a new code needs a line in both places, or it
// counts as having no model.
void hash_insert_init(HashTable* table)
{
	insert(table, "0101", 1);
	insert(table, "0102", 2);
	insert(table, "0103", 3);
	insert(table, "0104", 4);
	insert(table, "0201", 5);
	insert(table, "0202", 6);
	insert(table, "0301", 7);
	insert(table, "0401", 8);
}

void destroyHashTable(HashTable* table)
{
	if (!table)
		return;
	for (int i = 0; i < table->size; i++) {
		HashEntry* e = table->buckets[i];
		while (e) {
			// Read before the entry is freed. Keys are not freed, since the table does not own
			// them.
			HashEntry* next = e->next;
			std::free(e);
			e = next;
		}
	}
	std::free(table->buckets);
	std::free(table);
}

// Returns 0 in both cases; the failure is passed on through g_device_name_exists.
int device_judg(int32_t value, const char* code)
{
	int32_t model = model_for_value(value);
	if (model != 0) {
		device_init(model);
		my_zlog_info("使用型号%s", code);
	} else {
		my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
		g_device_name_exists = 1;
	}
	return 0;
}

int device_mqtt_topic_init()
{
	char* id = device_id_function();
	char as_read[64];
	std::snprintf(as_read, sizeof as_read, "%s", id);
	if (identifier_settle(id))
		my_zlog_warn("device id \"%s\" is longer than %d characters: cut to \"%s\"", as_read, DEVICE_ID_LENGTH, id);

	char code[5] = {};
	for (int i = 0; i < 4 && std::strlen(id) > static_cast<size_t>(2 + i); i++)
		code[i] = id[2 + i];

	my_zlog_info("开始初始化了");
	bool unusable = identifier_unusable(id);
	int32_t value = -1;
	if (unusable) {
		my_zlog_error("device id \"%s\" holds '+' or '#': no model, rescue topics", id);
	} else if (HashTable* table = createHashTable(REGISTRY_BUCKETS)) {
		hash_insert_init(table);
		value = find(table, code);
		destroyHashTable(table);
	}
	if (device_judg(value, code) == 0)
		my_zlog_info("判断成功了");

	delay_s(10);

	const char* name = g_device_name_exists == 1 ? RESCUE_ID : id;
	std::snprintf(g_app2dev_topic, sizeof g_app2dev_topic, "app2dev/%s", name);
	std::snprintf(g_dev2app_topic, sizeof g_dev2app_topic, "dev2app/%s", name);
	std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", name);
	std::snprintf(g_ser2dev_topic, sizeof g_ser2dev_topic, "ser2dev/%s", name);
	my_zlog_info("1:%s,2:%s,3:%s,4:%s", g_app2dev_topic, g_dev2app_topic, g_pure_topic, g_ser2dev_topic);
	return 0;
}

const char* mqtt_topic_app2dev_number()
{
	return g_app2dev_topic;
}

const char* mqtt_topic_dev2app_number()
{
	return g_dev2app_topic;
}

const char* mqtt_topic_ser2dev_number()
{
	return g_ser2dev_topic;
}

const char* mqtt_topic_pure_number()
{
	return g_pure_topic;
}
