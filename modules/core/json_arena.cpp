// The received message's parse arena behind cJSON's allocation hooks.
#include "core/json_arena.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEHICLED_ASAN_BUILD 1
#endif
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

// A drive command's parse takes about 1.2 KiB; the block holds a dozen of those, so only
// unusual messages reach the heap.
constexpr std::size_t ARENA_BYTES = 16 * 1024;
constexpr std::size_t ALIGN = alignof(std::max_align_t);

alignas(ALIGN) char s_block[ARENA_BYTES];
std::size_t s_used = 0;			// touched only by the holder
std::atomic<bool> s_held{false};
std::atomic<bool> s_installed{false};
thread_local bool t_filling = false;	// this thread's parse is filling the arena now

bool in_block(const void* p)
{
	auto at = reinterpret_cast<std::uintptr_t>(p);
	auto begin = reinterpret_cast<std::uintptr_t>(s_block);
	return at >= begin && at < begin + ARENA_BYTES;
}

void* arena_malloc(std::size_t n)
{
	if (t_filling) {
		std::size_t need = (n + ALIGN - 1) / ALIGN * ALIGN;
		if (need >= n && need <= ARENA_BYTES - s_used) {
			void* p = s_block + s_used;
			s_used += need;
			return p;
		}
	}
	return std::malloc(n);
}

void arena_free(void* p)
{
	// The arena's blocks go back all at once, when their document is done.
	if (!in_block(p))
		std::free(p);
}

} // namespace

void json_arena_install()
{
#if defined(__SANITIZE_ADDRESS__) || defined(VEHICLED_ASAN_BUILD)
	// The address sanitizer sees each heap block's use after its free; in the arena it would
	// see none, so its builds parse on the heap.
	return;
#endif
	if (s_installed.exchange(true))
		return;
	cJSON_Hooks hooks{arena_malloc, arena_free};
	cJSON_InitHooks(&hooks);
}

JsonArenaDoc::JsonArenaDoc(const char* text, std::size_t len)
{
	bool expected = false;
	holds_arena_ = s_installed.load(std::memory_order_acquire) &&
		       s_held.compare_exchange_strong(expected, true, std::memory_order_acquire);
	if (holds_arena_) {
		s_used = 0;
		t_filling = true;
	}
	doc_ = cJSON_ParseWithLength(text, len);
	t_filling = false;
}

JsonArenaDoc::~JsonArenaDoc()
{
	cJSON_Delete(doc_);
	if (holds_arena_) {
		s_used = 0;
		s_held.store(false, std::memory_order_release);
	}
}

std::size_t JsonArenaDoc::arena_bytes() const
{
	return holds_arena_ ? s_used : 0;
}
