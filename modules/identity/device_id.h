// Device identity: the identifier read from "Deviceld.txt" (or the newest backup under
// "deviceback"), the model registry that picks the model, the four topic names and the
// version text. Everything but the version is settled once by main() during start-up and
// only read afterwards, from any thread. The identifier is the file's first line as read,
// less a newline standing directly behind its fourteenth character; a longer line loses its
// trailing CR, LF and blanks and is cut to fourteen characters. An identity path that is not
// a regular file (a FIFO, a directory) is never opened blocking, counts as absent and is
// reported once.
#pragma once

#include <cstdint>

constexpr int DEVICE_ID_LENGTH = 14;

extern char* g_device_id;              // the identifier in use
extern char buffer_device_change_fail[40]; // first line of the newest backup
extern char g_app2dev_topic[23];       // "app2dev/" + identifier (subscribed)
extern char g_dev2app_topic[23];       // "dev2app/" + identifier (heartbeat for the app)
extern char g_ser2dev_topic[23];       // "ser2dev/" + identifier (subscribed)
extern char g_pure_topic[15];          // the bare identifier
extern uint8_t g_device_name_exists;   // 1: no model for the code, topics use the all-zero identifier

int device_id_file_init();
char* device_inspect();
char* device_id_function();
int device_mqtt_topic_init();
char* program_version();

// The identifier as start-up takes it (the identity file's first line, else the newest
// backup's), read once without waiting; null when there is none. For vehicled-neutral.
char* device_id_read_once();
// The model id that an identifier names by the start-up registry; 0 when it names none.
int32_t device_model_of(const char* id);

char* read_device_back_fail();
// Test seam: the backup reader device_inspect uses, both times (null restores read_device_back_fail).
using backup_reader_fn = char* (*)();
void device_set_backup_reader(backup_reader_fn reader);
char* device_changename_back_fail();   // malloc'ed; free() it
char* find_latest_file(const char* directory); // malloc'ed; free() it
int64_t extract_timestamp(const char* name);

// Model code registry: string keys, separate chaining.
struct HashEntry {
	const char* key;
	int32_t value;
	HashEntry* next;
};
struct HashTable {
	HashEntry** buckets;
	int32_t size;
};

uint32_t hash(const char* text, uint32_t bucket_count);
HashTable* createHashTable(int size);
void insert(HashTable* table, const char* key, int32_t value);
int32_t find(HashTable* table, const char* key);
void hash_insert_init(HashTable* table);
void destroyHashTable(HashTable* table);
int device_judg(int32_t value, const char* code);

const char* mqtt_topic_app2dev_number();
const char* mqtt_topic_dev2app_number();
const char* mqtt_topic_ser2dev_number();
const char* mqtt_topic_pure_number();
