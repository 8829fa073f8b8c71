// The viewers of the live page and their bounded queues.
#include "viewer_hub.h"

#include <algorithm>

namespace simviewer {

// Overflow drops the viewer, not just this text, since a page that missed one change would show a
// wrong state from then on. With a bound of 100 and 90 bytes waiting, 10 more fit and 11 drop it.
void ViewerQueue::push(const std::string& text)
{
	std::lock_guard<std::mutex> guard(lock_);
	if (dropped_ || closed_)
		return;
	if (pending_.size() + text.size() > bound_) {
		dropped_ = true;
		pending_.clear();
		pending_.shrink_to_fit();
	} else {
		pending_ += text;
	}
	ready_.notify_one();
}

// Hands over everything waiting at once. A timeout also returns true, with out empty if it came in
// empty; false means the stream is over.
bool ViewerQueue::take(std::string& out, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(lock_);
	ready_.wait_for(guard, timeout, [this] { return dropped_ || closed_ || !pending_.empty(); });
	if (dropped_ || closed_)
		return false;
	out.swap(pending_);
	// The swap brought in the caller's old text, which must not be sent again.
	pending_.clear();
	return true;
}

void ViewerQueue::close()
{
	std::lock_guard<std::mutex> guard(lock_);
	closed_ = true;
	ready_.notify_one();
}

bool ViewerQueue::dropped() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return dropped_;
}

std::shared_ptr<ViewerQueue> ViewerHub::join(const std::string& first)
{
	std::lock_guard<std::mutex> guard(lock_);
	if (viewers_.size() >= max_viewers_)
		return nullptr;
	auto viewer = std::make_shared<ViewerQueue>(queue_bound_);
	// Queued before the viewer is listed, under the lock publish() takes, so no change can precede
	// the first message.
	viewer->push(first);
	viewers_.push_back(viewer);
	return viewer;
}

void ViewerHub::leave(const std::shared_ptr<ViewerQueue>& viewer)
{
	std::lock_guard<std::mutex> guard(lock_);
	// A viewer that publish() or close_all() already removed is simply not found.
	viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), viewer), viewers_.end());
}

void ViewerHub::publish(const std::string& text)
{
	std::lock_guard<std::mutex> guard(lock_);
	for (auto it = viewers_.begin(); it != viewers_.end();) {
		(*it)->push(text);
		if ((*it)->dropped()) {
			// Its HTTP thread ends the stream when it next wakes; it is no viewer any more.
			dropped_total_++;
			it = viewers_.erase(it);
		} else {
			++it;
		}
	}
}

void ViewerHub::close_all()
{
	std::lock_guard<std::mutex> guard(lock_);
	for (auto& v : viewers_)
		v->close();
	viewers_.clear();
}

size_t ViewerHub::viewers() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return viewers_.size();
}

long ViewerHub::dropped_total() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return dropped_total_;
}

std::string sse_message(const std::string& json)
{
	return "data: " + json + "\n\n";
}

} // namespace simviewer
