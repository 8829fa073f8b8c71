// Test fixtures for HTTP: a cpp-httplib server on a free loopback port, run in its own thread,
// answering every method and path with canned replies and recording what it received; and a
// listener that accepts connections and never answers (for time limits).
//
// Usage:
//   testsupport::HttpServer http;
//   http.reply("POST", "/api/v1/device/config", 200, R"({"errCode":0,"data":{}})");
//   ScopedEnv host("VEHICLED_CONFIG_HOST", http.host());      // "127.0.0.1:<port>"
//   ... run the code under test ...
//   auto reqs = http.requests();                              // method, path, body, headers
//   testsupport::SilentListener silent;                      // silent.host() never answers
// A request without a canned reply gets 404 with an empty body.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

class HttpServer {
public:
	struct Request {
		std::string method;
		std::string path;
		std::string body;
		std::multimap<std::string, std::string> headers;
		std::string header(const std::string& name) const;
	};

	HttpServer();
	~HttpServer();
	HttpServer(const HttpServer&) = delete;
	HttpServer& operator=(const HttpServer&) = delete;

	int port() const { return port_; }
	std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

	// Canned reply for method and exact path; replaces an earlier one.
	void reply(const std::string& method, const std::string& path, int status, const std::string& body,
		   const std::string& content_type = "application/json");
	// A reply of size bytes, prefix and then fill bytes, written in small chunks as the client
	// reads, so that not even this server holds it whole (replies of hundreds of megabytes).
	void reply_stream(const std::string& method, const std::string& path, int status,
			  const std::string& prefix, size_t size, char fill = ' ');
	std::vector<Request> requests() const;
	void clear_requests();

private:
	struct Canned {
		int status;
		std::string body;
		std::string content_type;
		size_t stream_size = 0;   // nonzero: body is the prefix of a streamed reply
		char fill = ' ';
	};
	std::unique_ptr<httplib::Server> server_;
	std::thread thread_;
	int port_ = 0;
	mutable std::mutex lock_;
	std::map<std::string, Canned> replies_; // key: method + " " + path
	std::vector<Request> requests_;
};

// A socket on 127.0.0.1 that listens but never accepts: the kernel completes the handshake,
// the client sends its request and waits for ever.
class SilentListener {
public:
	SilentListener();
	~SilentListener();
	SilentListener(const SilentListener&) = delete;
	SilentListener& operator=(const SilentListener&) = delete;
	int port() const { return port_; }
	std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
	int fd_ = -1;
	int port_ = 0;
};

} // namespace testsupport
