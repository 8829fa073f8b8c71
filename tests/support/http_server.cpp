// The cpp-httplib test server and the silent listener.
#include "http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <httplib.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// Serves canned HTTP replies from a background thread and offers a second socket that listens but
// never answers. Each handled request is recorded and then looked up by method and path in a map
// that tests may change while the server runs, so one mutex guards both the map and the record.
// Header lookup ignores case and gives the first match, or an empty string.
std::string HttpServer::Request::header(const std::string& name) const
{
	for (const auto& [k, v] : headers)
		if (strcasecmp(k.c_str(), name.c_str()) == 0)
			return v;
	return "";
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>())
{
	auto handler = [this](const httplib::Request& req, httplib::Response& res) {
		Request r;
		r.method = req.method;
		r.path = req.path;
		r.body = req.body;
		for (const auto& [k, v] : req.headers)
			r.headers.emplace(k, v);
		// Held for both recording and lookup. The request is stored first, so one that ends in 404
		// also shows up in requests().
		std::lock_guard<std::mutex> guard(lock_);
		requests_.push_back(std::move(r));
		auto it = replies_.find(req.method + " " + req.path);
		if (it == replies_.end()) {
			res.status = 404;
			return;
		}
		res.status = it->second.status;
		if (it->second.stream_size == 0) {
			res.set_content(it->second.body, it->second.content_type.c_str());
			return;
		}
		// The provider runs after this handler has returned and released the lock, so it owns a
		// copy that a later reply() cannot change.
		Canned canned = it->second;
		res.set_content_provider(canned.stream_size, canned.content_type,
					 [canned](size_t offset, size_t length, httplib::DataSink& sink) {
			char chunk[16384];
			// With size 40000 and a prefix of 10 bytes, full chunks give 16384, 16384 and 7232
			// bytes; only the first 10 bytes of the first come from the prefix.
			size_t n = std::min(length, sizeof chunk);
			for (size_t i = 0; i < n; i++)
				chunk[i] = offset + i < canned.body.size() ? canned.body[offset + i] : canned.fill;
			return sink.write(chunk, n);
		});
	};
	server_->Get(".*", handler);
	server_->Post(".*", handler);
	server_->Put(".*", handler);
	server_->Delete(".*", handler);
	// Binding happens here rather than in the thread, so port_ is known when the constructor
	// returns.
	port_ = server_->bind_to_any_port("127.0.0.1");
	if (port_ <= 0)
		throw std::runtime_error("httplib could not bind a loopback port");
	thread_ = std::thread([this] { server_->listen_after_bind(); });
	// Waits up to 5 seconds (500 times 10 ms) for the thread to begin serving.
	for (int i = 0; i < 500 && !server_->is_running(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

HttpServer::~HttpServer()
{
	// Stopping makes listen_after_bind return; joining before that would block for ever.
	server_->stop();
	if (thread_.joinable())
		thread_.join();
}

void HttpServer::reply(const std::string& method, const std::string& path, int status, const std::string& body,
		       const std::string& content_type)
{
	std::lock_guard<std::mutex> guard(lock_);
	replies_[method + " " + path] = Canned{status, body, content_type};
}

void HttpServer::reply_stream(const std::string& method, const std::string& path, int status,
			      const std::string& prefix, size_t size, char fill)
{
	std::lock_guard<std::mutex> guard(lock_);
	// A size of 0 would select the ordinary reply, with prefix as its whole body.
	replies_[method + " " + path] = Canned{status, prefix, "application/json", size, fill};
}

std::vector<HttpServer::Request> HttpServer::requests() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return requests_;
}

void HttpServer::clear_requests()
{
	std::lock_guard<std::mutex> guard(lock_);
	requests_.clear();
}

SilentListener::SilentListener()
{
	fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0)
		throw std::runtime_error("socket failed");
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	// Port 0 lets the kernel choose; getsockname below reads back its choice.
	addr.sin_port = 0;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof addr;
	if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
	    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
		// The destructor does not run when a constructor throws, so the descriptor is closed here.
		close(fd_);
		throw std::runtime_error("silent listener could not bind");
	}
	port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener()
{
	if (fd_ >= 0)
		close(fd_);
}

} // namespace testsupport
