// Task thread pool: a FIFO of tasks under its own lock, workers blocking on it, a reaper
// trimming surplus workers with exit requests.
#include "core/thread_pool.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace {

constexpr long REAPER_PAUSE_S = 1;	// surplus workers are asked to end at most once a second

// Condition variable whose timed waits run on the monotonic clock (the reaper's pause must
// not stretch or shrink when the wall clock is set).
int monotonic_cond_init(pthread_cond_t* cond)
{
	pthread_condattr_t attr;
	if (pthread_condattr_init(&attr) != 0)
		return -1;
	int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	if (rc == 0)
		rc = pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
	return rc == 0 ? 0 : -1;
}

void free_queued_tasks(task_queue* queue)
{
	task* t = queue->head;
	while (t) {
		task* next = t->next;
		delete t->argument;
		delete t;
		t = next;
	}
	queue->head = nullptr;
	queue->tail = nullptr;
	queue->count.store(0, std::memory_order_relaxed);
}

// Sets shutdown and wakes every thread of the pool. Workers check shutdown under the queue's
// lock, so the broadcast is made under that lock: a worker has either seen the flag or is
// already waiting when it comes, and no wake-up is lost.
void begin_shutdown(thread_pool* pool)
{
	pthread_mutex_lock(&pool->lock);
	pool->shutdown.store(1, std::memory_order_relaxed);
	pthread_cond_broadcast(&pool->reaper_cond);
	pthread_mutex_unlock(&pool->lock);

	pthread_mutex_lock(&pool->queue.lock);
	pthread_cond_broadcast(&pool->queue.not_empty);
	pthread_mutex_unlock(&pool->queue.lock);
}

void release_pool(thread_pool* pool)
{
	free_queued_tasks(&pool->queue);
	pthread_mutex_destroy(&pool->queue.lock);
	pthread_cond_destroy(&pool->queue.not_empty);
	pthread_mutex_destroy(&pool->lock);
	pthread_cond_destroy(&pool->reaper_cond);
	delete[] pool->threads;
	delete pool;
}

// Undoes a half-made pool whose first started workers have been started.
thread_pool* abort_init(thread_pool* pool, int started)
{
	begin_shutdown(pool);
	for (int i = 0; i < started; i++)
		pthread_join(pool->threads[i], nullptr);
	release_pool(pool);
	return nullptr;
}

// Workers the reaper may ask to end now: those beyond the minimum that no exit request has
// been queued for yet, provided the ordinary tasks waiting are fewer than the workers that
// stay. Pending exit requests are counted apart, so the pool never falls below its minimum
// however long the surviving workers stay busy.
int32_t surplus_workers(const thread_pool* pool)
{
	int32_t staying = pool->live_threads - pool->pending_exits;
	int32_t waiting = pool->queue.count.load(std::memory_order_relaxed) - pool->pending_exits;
	if (staying <= pool->min_threads)
		return 0;
	if (waiting > 0 && staying <= waiting)
		return 0;
	return staying - pool->min_threads;
}

} // namespace

int task_queue_init(task_queue* queue)
{
	queue->head = nullptr;
	queue->tail = nullptr;
	queue->count.store(0, std::memory_order_relaxed);
	if (pthread_mutex_init(&queue->lock, nullptr) != 0)
		return -1;
	if (pthread_cond_init(&queue->not_empty, nullptr) != 0) {
		pthread_mutex_destroy(&queue->lock);
		return -1;
	}
	return 0;
}

int task_queue_add(task_queue* queue, task_fn function, int32_t* argument)
{
	task* t = new (std::nothrow) task{function, argument, nullptr};
	if (!t)
		return -1;
	pthread_mutex_lock(&queue->lock);
	if (queue->tail)
		queue->tail->next = t;
	else
		queue->head = t;
	queue->tail = t;
	queue->count.fetch_add(1, std::memory_order_relaxed);
	pthread_cond_signal(&queue->not_empty);
	pthread_mutex_unlock(&queue->lock);
	return 0;
}

task* task_queue_remove(task_queue* queue, thread_pool* pool)
{
	pthread_mutex_lock(&queue->lock);
	while (queue->count.load(std::memory_order_relaxed) == 0 &&
	       pool->shutdown.load(std::memory_order_relaxed) == 0)
		pthread_cond_wait(&queue->not_empty, &queue->lock);
	if (queue->count.load(std::memory_order_relaxed) == 0) {
		pthread_mutex_unlock(&queue->lock);
		return nullptr;
	}
	task* t = queue->head;
	queue->head = t->next;
	if (!queue->head)
		queue->tail = nullptr;
	queue->count.fetch_sub(1, std::memory_order_relaxed);
	pthread_mutex_unlock(&queue->lock);
	t->next = nullptr;
	return t;
}

void* worker_thread(void* arg)
{
	thread_pool* pool = static_cast<thread_pool*>(arg);
	bool asked_to_exit = false;

	pthread_mutex_lock(&pool->lock);
	pool->live_threads++;
	pthread_mutex_unlock(&pool->lock);

	for (;;) {
		task* t = task_queue_remove(&pool->queue, pool);
		if (!t)
			break;
		if (!t->function) {
			delete t;
			asked_to_exit = true;
			break;
		}
		t->function(t->argument);
		delete t->argument;
		delete t;
		// Under the lock, so that a reaper between its check and its wait cannot miss it.
		pthread_mutex_lock(&pool->lock);
		pthread_cond_signal(&pool->reaper_cond);
		pthread_mutex_unlock(&pool->lock);
	}

	pthread_mutex_lock(&pool->lock);
	pool->live_threads--;
	if (asked_to_exit)
		pool->pending_exits--;
	pthread_mutex_unlock(&pool->lock);
	return nullptr;
}

void* reaper_thread(void* arg)
{
	thread_pool* pool = static_cast<thread_pool*>(arg);

	pthread_mutex_lock(&pool->lock);
	while (pool->shutdown.load(std::memory_order_relaxed) == 0) {
		int32_t surplus = surplus_workers(pool);
		if (surplus == 0) {
			pthread_cond_wait(&pool->reaper_cond, &pool->lock);
			continue;
		}
		for (int32_t i = 0; i < surplus; i++) {
			if (task_queue_add(&pool->queue, nullptr, nullptr) != 0)
				break;
			pool->pending_exits++;
		}
		// The pause after a trimming pass; only shutdown cuts it short.
		struct timespec until;
		clock_gettime(CLOCK_MONOTONIC, &until);
		until.tv_sec += REAPER_PAUSE_S;
		while (pool->shutdown.load(std::memory_order_relaxed) == 0 &&
		       pthread_cond_timedwait(&pool->reaper_cond, &pool->lock, &until) != ETIMEDOUT) {
		}
	}
	pthread_mutex_unlock(&pool->lock);
	return nullptr;
}

thread_pool* thread_pool_init(int min_threads, int max_threads)
{
	if (min_threads <= 0 || max_threads <= 0 || min_threads > max_threads) {
		errno = EINVAL;
		return nullptr;
	}
	thread_pool* pool = new (std::nothrow) thread_pool{};
	if (!pool)
		return nullptr;
	pool->threads = new (std::nothrow) pthread_t[max_threads]{};
	if (!pool->threads) {
		delete pool;
		return nullptr;
	}
	if (task_queue_init(&pool->queue) != 0) {
		delete[] pool->threads;
		delete pool;
		return nullptr;
	}
	pool->min_threads = min_threads;
	pool->max_threads = max_threads;
	pool->thread_count = min_threads;
	pool->live_threads = 0;
	pool->pending_exits = 0;
	pool->shutdown.store(0, std::memory_order_relaxed);
	if (pthread_mutex_init(&pool->lock, nullptr) != 0) {
		pthread_mutex_destroy(&pool->queue.lock);
		pthread_cond_destroy(&pool->queue.not_empty);
		delete[] pool->threads;
		delete pool;
		return nullptr;
	}
	if (monotonic_cond_init(&pool->reaper_cond) != 0) {
		pthread_mutex_destroy(&pool->lock);
		pthread_mutex_destroy(&pool->queue.lock);
		pthread_cond_destroy(&pool->queue.not_empty);
		delete[] pool->threads;
		delete pool;
		return nullptr;
	}
	for (int i = 0; i < min_threads; i++) {
		if (pthread_create(&pool->threads[i], nullptr, worker_thread, pool) != 0)
			return abort_init(pool, i);
	}
	if (pthread_create(&pool->reaper, nullptr, reaper_thread, pool) != 0)
		return abort_init(pool, min_threads);
	return pool;
}

int thread_pool_add_task(thread_pool* pool, task_fn function, const int32_t* argument)
{
	if (!pool || !function)
		return -1;
	// A null argument pointer gets a zero copy: every task sees a valid integer.
	int32_t* copy = new (std::nothrow) int32_t(argument ? *argument : 0);
	if (!copy)
		return -1;

	// The task is queued under the pool's lock (then the queue's, the one order both locks
	// are ever taken in), so that a destruction beginning now either refuses it or runs it.
	pthread_mutex_lock(&pool->lock);
	if (pool->shutdown.load(std::memory_order_relaxed) != 0) {
		pthread_mutex_unlock(&pool->lock);
		delete copy;
		return -1;
	}
	// Grow when more ordinary tasks wait than workers stay (exit requests counted apart).
	int32_t waiting = pool->queue.count.load(std::memory_order_relaxed) - pool->pending_exits;
	int32_t staying = pool->live_threads - pool->pending_exits;
	if (waiting > staying && pool->thread_count < pool->max_threads) {
		if (pthread_create(&pool->threads[pool->thread_count], nullptr, worker_thread, pool) == 0)
			pool->thread_count++;
	}
	int rc = task_queue_add(&pool->queue, function, copy);
	pthread_mutex_unlock(&pool->lock);
	if (rc != 0) {
		delete copy;
		return -1;
	}
	return 0;
}

bool thread_pool_is_shutdown(const thread_pool* pool)
{
	return !pool || pool->shutdown.load(std::memory_order_relaxed) != 0;
}

void thread_pool_destroy(thread_pool* pool)
{
	if (!pool)
		return;
	begin_shutdown(pool);
	pthread_mutex_lock(&pool->lock);
	int32_t started = pool->thread_count;
	pthread_mutex_unlock(&pool->lock);
	for (int32_t i = 0; i < started; i++)
		pthread_join(pool->threads[i], nullptr);
	pthread_join(pool->reaper, nullptr);
	release_pool(pool);
}
