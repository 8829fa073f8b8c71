// The request worker: its queue, its thread and the handlers of the slow requests.
#include "messaging/request_worker.h"

#include "core/command.h"
#include "core/json_util.h"
#include "logger/mylog.h"
#include "media/camera.h"
#include "messaging/dispatch.h"
#include "network/wifi.h"
#include "network/wifi_change.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Requests pass from request_worker_submit through s_queue to worker_loop, which takes the oldest
// and hands it to request_run with the lock released. s_lock covers the queue, both flags and the
// starting of the thread. s_wake carries news to the worker, s_settled carries it back to
// request_worker_idle and request_worker_stop. A stop lets the queue drain first, while
// request_worker_abandon empties it.
struct Request {
	int32_t type;
	JsonPtr body;   // a copy: the received document is released when the callback returns
};

std::mutex s_lock;                 // guards everything below
std::condition_variable s_wake;    // the worker: a request came, or stop
std::condition_variable s_settled; // idle waiters: a request finished
std::deque<Request> s_queue;
bool s_busy = false;               // the worker is running a request
bool s_stop = false;
std::thread s_thread;

void worker_loop()
{
	std::unique_lock<std::mutex> guard(s_lock);
	for (;;) {
		s_wake.wait(guard, [] { return s_stop || !s_queue.empty(); });
		if (s_queue.empty())
			break;   // stop asked and nothing left
		Request request = std::move(s_queue.front());
		s_queue.pop_front();
		s_busy = true;
		// The handler runs unlocked so that submits can still queue behind it. s_busy was set
		// before the unlock, so a waiter cannot take the emptied queue for idleness.
		guard.unlock();
		request_run(request.type, request.body.get());
		request.body.reset();
		guard.lock();
		s_busy = false;
		s_settled.notify_all();
	}
	s_settled.notify_all();
}

} // namespace

void request_run(int32_t type, const cJSON* body)
{
	switch (type) {
	case 2:
		refresh_cam();
		break;
	case 2002:
		device_mqttchange_name(body);
		my_zlog_debug("进入修改设备号");
		break;
	case 2003:
		scan_wifi_json();
		my_zlog_debug("进入查询WiFi");
		break;
	case 2004:
		wifi_change_recmqtt(body);
		my_zlog_debug("进入修改WiFi");
		break;
	case 2011:
		command_system("sudo reboot");
		my_zlog_debug("重启成功");
		break;
	case 2012:
		refresh_cam();
		my_zlog_debug("刷新成功");
		break;
	default:
		break;
	}
}

bool request_worker_submit(int32_t type, const cJSON* body)
{
	// Copied before s_lock is taken, so a large body does not hold up the worker. A null body
	// yields a null copy and is dropped here too.
	JsonPtr copy(cJSON_Duplicate(body, true));
	if (!copy) {
		my_zlog_warn("request %d dropped: no memory for its copy", type);
		return false;
	}
	{
		std::lock_guard<std::mutex> guard(s_lock);
		// The running request has already been popped and does not count: with one running, eight
		// more can wait.
		if (s_queue.size() < REQUEST_QUEUE_MAX) {
			s_queue.push_back(Request{type, std::move(copy)});
			s_wake.notify_one();
			return true;
		}
	}
	my_zlog_warn("request %d dropped: %zu requests are already waiting", type, REQUEST_QUEUE_MAX);
	return false;
}

int request_worker_start()
{
	std::lock_guard<std::mutex> guard(s_lock);
	if (s_thread.joinable())
		return 0;
	s_stop = false;
	try {
		s_thread = std::thread(worker_loop);
	} catch (const std::system_error&) {
		return -1;
	}
	return 0;
}

void request_worker_abandon()
{
	std::unique_lock<std::mutex> guard(s_lock);
	if (!s_thread.joinable())
		return;
	s_queue.clear();
	s_stop = true;
	s_wake.notify_one();
	// Joining now would last as long as the handler.
	if (s_busy) {
		// Its request ends with the process.
		s_thread.detach();
		return;
	}
	// The worker must retake s_lock to leave its wait, so a join with the lock held would
	// deadlock.
	guard.unlock();
	s_thread.join();
	guard.lock();
	s_stop = false;
}

bool request_worker_idle(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(s_lock);
	return s_settled.wait_for(guard, timeout, [] { return s_queue.empty() && !s_busy; });
}

bool request_worker_stop(std::chrono::milliseconds timeout)
{
	{
		std::unique_lock<std::mutex> guard(s_lock);
		if (!s_thread.joinable())
			return true;
		s_stop = true;
		s_wake.notify_one();
		// After a timeout s_stop stays set and the thread joinable, so a later call can still
		// finish the stop.
		if (!s_settled.wait_for(guard, timeout, [] { return s_queue.empty() && !s_busy; }))
			return false;
	}
	s_thread.join();
	std::lock_guard<std::mutex> guard(s_lock);
	s_stop = false;
	return true;
}
