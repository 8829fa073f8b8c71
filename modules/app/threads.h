// The six worker threads of the controller: their entries, their cycle functions and their
// start and join. Started and joined by main(). The counters they keep (status cycle, camera
// flag, 5 ms time base) are declared in core/worker_counters.h, where the subsystems that read
// and reset them can see them.
#pragma once

#include "core/worker_counters.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

constexpr int WORKER_THREADS = 6;

using thread_entry_fn = void* (*)(void*);

extern pthread_t g_thread[WORKER_THREADS];             // handle per worker; zero: not started
extern void* g_args[WORKER_THREADS];                   // start argument per worker, all null

// Starts the six workers in index order. 0 when all run; i + 1 when worker i failed.
int thread_start_init(thread_entry_fn f0, thread_entry_fn f1, thread_entry_fn f2,
		      thread_entry_fn f3, thread_entry_fn f4, thread_entry_fn f5);

// Joins the started workers in index order.
void thread_end_close();

// Thread entries. Each loops for ever over its cycle function below.
void* thread_exit_time(void* arg);
void* thread_mqtt_beat(void* arg);
void* thread_open_browser(void* arg);
void* thread_time_calculation(void* arg);
void* thread_play_mp3(void* arg);

// One cycle of each periodic worker, so tests can step them through the sleep seam.
void exit_time_cycle();
void mqtt_beat_start();
void mqtt_beat_cycle();
void open_browser_cycle();
void time_calculation_cycle();

// Test seam: replaces pthread_create for thread_start_init (nullptr restores it).
using thread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, thread_entry_fn, void*);
void thread_set_creator(thread_create_fn creator);
