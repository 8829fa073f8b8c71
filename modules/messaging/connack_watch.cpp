// The watch over the broker's answer to the CONNECT.
#include "messaging/connack_watch.h"

#include "logger/mylog.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

std::mutex s_lock;
std::condition_variable s_changed;
std::optional<std::chrono::steady_clock::time_point> s_deadline; // armed: when to say s_line
std::string s_line;
bool s_end = false;
std::thread s_thread;

void watch()
{
	std::unique_lock<std::mutex> lock(s_lock);
	while (!s_end) {
		if (!s_deadline) {
			s_changed.wait(lock);
			continue;
		}
		auto deadline = *s_deadline;
		if (s_changed.wait_until(lock, deadline) == std::cv_status::timeout && s_deadline == deadline) {
			s_deadline.reset();
			std::string line = std::move(s_line);
			lock.unlock();
			my_zlog_warn("%s", line.c_str());
			lock.lock();
		}
	}
}

} // namespace

void connack_watch_start()
{
	std::lock_guard<std::mutex> guard(s_lock);
	if (s_thread.joinable())
		return;
	s_end = false;
	s_deadline.reset();
	s_thread = std::thread(watch);
}

void connack_watch_stop()
{
	{
		std::lock_guard<std::mutex> guard(s_lock);
		s_end = true;
		s_deadline.reset();
	}
	s_changed.notify_all();
	if (s_thread.joinable())
		s_thread.join();
}

void connack_watch_arm(std::chrono::milliseconds after, std::string line)
{
	{
		std::lock_guard<std::mutex> guard(s_lock);
		s_deadline = std::chrono::steady_clock::now() + after;
		s_line = std::move(line);
	}
	s_changed.notify_all();
}

void connack_watch_disarm()
{
	{
		std::lock_guard<std::mutex> guard(s_lock);
		if (!s_deadline)
			return;
		s_deadline.reset();
	}
	s_changed.notify_all();
}
