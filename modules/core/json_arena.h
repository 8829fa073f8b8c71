// A block of memory that holds the parse of one received message: cJSON builds a drive
// command from about 25 small allocations (nodes, names, texts) and frees each again, and
// malloc and free of those cost about as much as parsing what they hold. With the arena the
// parse takes them from one static block and the document's delete frees nothing; a message
// that needs more than the block gets the rest from the heap. Installed once by main (and the
// test support) before any thread runs; used by the message thread for each received message.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>

// Puts the arena's allocator behind cJSON (cJSON_InitHooks). Call before any thread uses
// cJSON; calling it again changes nothing.
void json_arena_install();

// The parse of text into the arena, for as long as the object lives; the document is deleted
// with it. One document holds the arena at a time: a second one in its lifetime, or a parse
// before json_arena_install, allocates from the heap as cJSON_ParseWithLength does.
class JsonArenaDoc {
public:
	JsonArenaDoc(const char* text, std::size_t len);
	~JsonArenaDoc();
	JsonArenaDoc(const JsonArenaDoc&) = delete;
	JsonArenaDoc& operator=(const JsonArenaDoc&) = delete;
	cJSON* get() const { return doc_; }
	// Bytes of the arena this document took (0 when it holds no arena).
	std::size_t arena_bytes() const;

private:
	cJSON* doc_ = nullptr;
	bool holds_arena_ = false;
};
