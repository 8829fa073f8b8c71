// Task thread pool: worker threads that run queued tasks in arrival order, between a minimum
// and a maximum number of workers, with a reaper thread that asks surplus workers to end when
// the queue runs short. Each task carries its own heap copy of the caller's 32-bit argument.
// Its one user is the tank's firing watcher (one-thread pool, created on the MQTT thread at
// the first trigger press, destroyed by main at the end of the run).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

using task_fn = void (*)(void* argument);

struct task {
	task_fn function;   // null: an exit request for one worker
	int32_t* argument;  // the task's own copy of the caller's integer, null for an exit request
	task* next;
};

struct task_queue {
	task* head;                  // oldest task
	task* tail;                  // newest task
	std::atomic<int32_t> count;  // queued tasks, exit requests included; written under lock
	pthread_mutex_t lock;        // guards head, tail and count
	pthread_cond_t not_empty;    // signalled per added task, broadcast at shutdown
};

struct thread_pool {
	pthread_t* threads;             // max_threads slots: every worker ever started, in order
	pthread_t reaper;
	int32_t thread_count;           // used slots of threads; never decreases
	int32_t min_threads;
	int32_t max_threads;
	int32_t live_threads;           // workers inside their task loop
	int32_t pending_exits;          // exit requests queued and not yet taken by a worker
	task_queue queue;
	std::atomic<int32_t> shutdown;  // 1 once destruction has begun; written under lock
	pthread_mutex_t lock;           // guards thread_count, live_threads, pending_exits, shutdown
	pthread_cond_t reaper_cond;     // wakes the reaper: a task finished, or shutdown
};

// A pool with min_threads workers and the reaper running, or null: errno EINVAL for counts
// that are not 0 < min_threads <= max_threads, or a resource could not be had.
thread_pool* thread_pool_init(int min_threads, int max_threads);

// Queues function to run once with a copy of *argument. 0 when queued; -1 for a missing pool
// or function, a pool that is shutting down, or no memory.
int thread_pool_add_task(thread_pool* pool, task_fn function, const int32_t* argument);

// Stops the pool: queued tasks still run, then every thread is joined and everything freed.
// Null does nothing. Waits for running tasks to return.
void thread_pool_destroy(thread_pool* pool);

// True once destruction of pool has begun (or pool is null): lets an endless task return.
bool thread_pool_is_shutdown(const thread_pool* pool);

int task_queue_init(task_queue* queue);
int task_queue_add(task_queue* queue, task_fn function, int32_t* argument);
task* task_queue_remove(task_queue* queue, thread_pool* pool);
void* worker_thread(void* pool);
void* reaper_thread(void* pool);
