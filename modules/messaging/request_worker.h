// The request worker: one thread of its own that runs the slow requests, those whose handler
// runs a command or waits (2002 rename, 2003 Wi-Fi scan, 2004 Wi-Fi change, 2011 reboot, 2012
// and the gated 2 camera reload), one after the other in arrival order, so that the MQTT thread
// that receives them goes straight back to the drive and pin commands behind them. The MQTT
// thread hands a request over with request_worker_submit and never waits for it; the queue
// holds REQUEST_QUEUE_MAX requests and a request that finds it full is dropped with a warn
// line. Started once by main() beside the six workers; the thread sleeps on a condition
// variable while the queue is empty.
#pragma once

#include <chrono>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

constexpr std::size_t REQUEST_QUEUE_MAX = 8; // a Wi-Fi change holds the worker for 15 s or more

// Queues a copy of body for the handler of type. False (after a warn line) when the queue is
// full or the copy cannot be made. Called on the MQTT thread.
bool request_worker_submit(int32_t type, const cJSON* body);

// Starts the worker thread (once; later calls do nothing). 0, or -1 when it cannot be started.
int request_worker_start();

// Ends the worker when start-up gives up after starting it: queued requests are dropped, and
// the process's exit neither waits for a running one nor meets a joinable thread (which
// would abort it instead of ending with start-up's exit code).
void request_worker_abandon();

// Runs the handler of one request and its debug line; the worker's body, public for tests.
void request_run(int32_t type, const cJSON* body);

// Test seams. Waits until the queue is empty and no request runs; true when it got there
// within timeout.
bool request_worker_idle(std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Lets the worker finish the queued requests and end; true when it ended within timeout. The
// controller itself never stops a worker it runs with (see request_worker_abandon).
bool request_worker_stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
