// The viewers of the live page: one bounded queue of Server-Sent Events text per connected
// page. The publisher (the board link, the broker link, the world watcher) only appends, never
// waits: a viewer whose queue would pass its bound is marked dropped and its connection ends;
// the others go on. Each viewer's HTTP thread sleeps in take() until its queue has text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace simviewer {

class ViewerQueue {
public:
	explicit ViewerQueue(size_t bound) : bound_(bound) {}
	// Appends text, or drops the viewer when the queue would pass its bound.
	void push(const std::string& text);
	// Waits up to timeout for text and moves all of it into out (empty after a timeout).
	// False once the viewer was dropped or the hub closed.
	bool take(std::string& out, std::chrono::milliseconds timeout);
	void close();
	bool dropped() const;

private:
	mutable std::mutex lock_;
	std::condition_variable ready_;
	std::string pending_;
	size_t bound_;
	bool dropped_ = false;
	bool closed_ = false;
};

class ViewerHub {
public:
	ViewerHub(size_t max_viewers, size_t queue_bound) : max_viewers_(max_viewers), queue_bound_(queue_bound) {}
	// A new viewer whose queue starts with first, or none when max_viewers are connected.
	std::shared_ptr<ViewerQueue> join(const std::string& first);
	void leave(const std::shared_ptr<ViewerQueue>& viewer);
	// Appends text to every viewer's queue.
	void publish(const std::string& text);
	// Ends every viewer's stream (at shutdown).
	void close_all();
	size_t viewers() const;
	long dropped_total() const;

private:
	mutable std::mutex lock_;
	std::vector<std::shared_ptr<ViewerQueue>> viewers_;
	size_t max_viewers_;
	size_t queue_bound_;
	long dropped_total_ = 0;
};

// One Server-Sent Events message carrying json.
std::string sse_message(const std::string& json);

} // namespace simviewer
