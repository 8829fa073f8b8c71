// The viewer's HTTP connections: threads on demand up to a bound, a refusing thread past it.
#include "connection_pool.h"

namespace simviewer {
namespace {

thread_local bool t_refusing = false;

} // namespace

bool ConnectionPool::refusing()
{
	return t_refusing;
}

void ConnectionPool::enqueue(std::function<void()> fn)
{
	std::unique_lock<std::mutex> guard(lock_);
	if (shutdown_)
		return;
	if (idle_ > jobs_.size()) {
		jobs_.push_back(std::move(fn));
		work_.notify_one();
		return;
	}
	if (threads_.size() < max_threads_) {
		jobs_.push_back(std::move(fn));
		threads_.emplace_back([this] { serve(); });
		return;
	}
	// Every thread holds a connection: this one is answered at once and closed. The refusing
	// thread reads its request under the server's read timeout, so a slow client there delays
	// the refusals behind it by that much at most.
	refused_++;
	refusals_.push_back(std::move(fn));
	if (!refuser_.joinable())
		refuser_ = std::thread([this] { refuse(); });
	refuse_work_.notify_one();
}

void ConnectionPool::serve()
{
	std::unique_lock<std::mutex> guard(lock_);
	for (;;) {
		idle_++;
		work_.wait(guard, [this] { return shutdown_ || !jobs_.empty(); });
		idle_--;
		if (jobs_.empty())
			return;	// shutdown_ with nothing left
		std::function<void()> fn = std::move(jobs_.front());
		jobs_.pop_front();
		guard.unlock();
		fn();
		guard.lock();
	}
}

void ConnectionPool::refuse()
{
	t_refusing = true;
	std::unique_lock<std::mutex> guard(lock_);
	for (;;) {
		refuse_work_.wait(guard, [this] { return shutdown_ || !refusals_.empty(); });
		if (refusals_.empty())
			return;
		std::function<void()> fn = std::move(refusals_.front());
		refusals_.pop_front();
		guard.unlock();
		fn();
		guard.lock();
	}
}

void ConnectionPool::shutdown()
{
	std::vector<std::thread> threads;
	std::thread refuser;
	{
		std::lock_guard<std::mutex> guard(lock_);
		shutdown_ = true;
		threads.swap(threads_);
		refuser.swap(refuser_);
	}
	work_.notify_all();
	refuse_work_.notify_all();
	for (auto& t : threads)
		t.join();
	if (refuser.joinable())
		refuser.join();
}

size_t ConnectionPool::threads() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return threads_.size();
}

long ConnectionPool::refused() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return refused_;
}

} // namespace simviewer
