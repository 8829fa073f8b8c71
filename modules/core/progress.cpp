// Progress marks of the watched threads: one slot per thread, the deadline of its current step
// in one atomic (0: not watched now), so that the drive watchdog thread reads a consistent one.
#include "core/progress.h"

#include "core/monotonic_clock.h"

#include <atomic>

namespace {

struct Slot {
	std::atomic<bool> watched{false};
	std::atomic<const char*> name{""};
	std::atomic<int64_t> deadline_us{0};  // when the current step must have ended; 0: idle
	std::atomic<int64_t> start_us{0};     // when it began, for the line
	std::atomic<int> kind{0};             // what it is: PROGRESS_SLEEP, PROGRESS_TOOL or own work
};

constexpr int OWN_WORK = -1;

Slot s_slots[PROGRESS_THREADS];

thread_local Slot* t_slot = nullptr;
thread_local int64_t t_allowance_us = 0;

// Ends the calling thread's watch when the thread ends.
struct WatchEnd {
	~WatchEnd()
	{
		if (!t_slot)
			return;
		t_slot->deadline_us.store(0, std::memory_order_relaxed);
		t_slot->watched.store(false, std::memory_order_relaxed);
		t_slot = nullptr;
	}
};
thread_local WatchEnd t_watch_end;

void mark(Slot* slot, int kind, int64_t length_us)
{
	int64_t now = monotonic_us();
	slot->kind.store(kind, std::memory_order_relaxed);
	slot->start_us.store(now, std::memory_order_relaxed);
	slot->deadline_us.store(now + length_us + t_allowance_us, std::memory_order_relaxed);
}

} // namespace

void progress_watch(progress_thread which, const char* name, int64_t allowance_us, bool busy)
{
	if (which < 0 || which >= PROGRESS_THREADS)
		return;
	(void)&t_watch_end; // constructed for this thread, so that its end ends the watch
	Slot* slot = &s_slots[which];
	bool again = t_slot == slot;
	t_slot = slot;
	t_allowance_us = allowance_us > 0 ? allowance_us : 0;
	slot->name.store(name, std::memory_order_relaxed);
	slot->watched.store(true, std::memory_order_relaxed);
	if (busy)
		mark(slot, OWN_WORK, 0);
	else if (!again)
		slot->deadline_us.store(0, std::memory_order_relaxed);
}

void progress_busy()
{
	if (t_slot)
		mark(t_slot, OWN_WORK, 0);
}

void progress_idle()
{
	if (t_slot)
		t_slot->deadline_us.store(0, std::memory_order_relaxed);
}

bool progress_step_begin(progress_kind kind, int64_t length_us)
{
	if (!t_slot)
		return false;
	bool was_busy = t_slot->deadline_us.load(std::memory_order_relaxed) != 0;
	mark(t_slot, kind, length_us > 0 ? length_us : 0);
	return was_busy;
}

void progress_step_end(bool was_busy)
{
	if (!t_slot)
		return;
	if (was_busy)
		mark(t_slot, OWN_WORK, 0);
	else
		t_slot->deadline_us.store(0, std::memory_order_relaxed);
}

bool progress_thread_stalled(progress_thread which, int64_t now_us, progress_stall* stall)
{
	if (which < 0 || which >= PROGRESS_THREADS)
		return false;
	Slot& slot = s_slots[which];
	if (!slot.watched.load(std::memory_order_relaxed))
		return false;
	int64_t deadline = slot.deadline_us.load(std::memory_order_relaxed);
	if (deadline == 0 || now_us <= deadline)
		return false;
	if (stall) {
		int64_t start = slot.start_us.load(std::memory_order_relaxed);
		int kind = slot.kind.load(std::memory_order_relaxed);
		stall->name = slot.name.load(std::memory_order_relaxed);
		stall->doing = kind == PROGRESS_SLEEP ? "a sleep" : kind == PROGRESS_TOOL ? "a tool run" : "its own work";
		stall->step_us = now_us - start;
		stall->allowed_us = deadline - start;
	}
	return true;
}

bool progress_stalled(int64_t now_us, progress_stall* stall)
{
	for (int i = 0; i < PROGRESS_THREADS; i++)
		if (progress_thread_stalled(static_cast<progress_thread>(i), now_us, stall))
			return true;
	return false;
}

void progress_reset()
{
	for (Slot& slot : s_slots) {
		slot.deadline_us.store(0, std::memory_order_relaxed);
		slot.watched.store(false, std::memory_order_relaxed);
	}
}
