// The viewer's HTTP connections: the threads that serve them and the bound on how many. The
// HTTP library hands each accepted connection to this queue, and a connection holds its
// thread until it ends (an event stream for as long as its page is open), so a fixed pool
// that streams and slow clients fill leaves every later request waiting in line. Here a
// thread is started for a connection when none is free, up to max_threads; past that the
// connection is answered at once by the refusing thread (refusing() is true there and the
// viewer's routing answers 503 and closes). Created by the viewer's server, called from its
// accept thread; shutdown() waits for the connections in hand, which the viewer's timeouts
// end.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace simviewer {

class ConnectionPool : public httplib::TaskQueue {
public:
	explicit ConnectionPool(size_t max_threads) : max_threads_(max_threads) {}
	~ConnectionPool() override { shutdown(); }
	void enqueue(std::function<void()> fn) override;
	void shutdown() override;
	// True on the thread that serves connections past the bound.
	static bool refusing();
	// Threads started, connections refused: for tests and the viewer's own line.
	size_t threads() const;
	long refused() const;

private:
	void serve();
	void refuse();
	size_t max_threads_;
	mutable std::mutex lock_;
	std::condition_variable work_, refuse_work_;
	std::deque<std::function<void()>> jobs_, refusals_;
	std::vector<std::thread> threads_;
	std::thread refuser_;
	size_t idle_ = 0;
	long refused_ = 0;
	bool shutdown_ = false;
};

} // namespace simviewer
