// The simulation viewer: its HTTP routes and the parts that feed them.
#include "viewer.h"

#include "connection_pool.h"

#include <httplib.h>
#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>

namespace simviewer {
namespace {

// A change of the inputs is a handful of numbers.
constexpr size_t MAX_BODY = 4096;
// A quiet stream gets a comment line this often, which also finds a page that has gone.
constexpr auto KEEP_ALIVE = std::chrono::seconds(15);
// Kernel send buffer of each connection, beside the viewer's own queue.
constexpr int SOCKET_BUFFER = 128 * 1024;

// Connections that arrive together (a burst of pages, a reconnecting stream beside them) wait
// in the kernel until accepted; the library's own backlog of 5 drops the rest, whose clients
// then retry a second later.
constexpr int LISTEN_BACKLOG = 256;

// The library's server with its listening socket's backlog widened after the bind.
class BoundedServer : public httplib::Server {
public:
	bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
};

// Refusals close their connection: a refused client that kept it open would hold a thread
// for the keep-alive time, which is how the stream's refusals used to fill the pool. The
// library keeps a connection open whatever the response's headers say; a content provider
// that answers false once the whole body is out makes it close that one.
void refuse(httplib::Response& res, const std::string& text)
{
	res.status = 503;
	res.set_header("Connection", "close");
	res.set_header("Retry-After", "2");
	res.set_content_provider(text.size(), "text/plain", [text](size_t offset, size_t length, httplib::DataSink& sink) {
		if (offset < text.size())
			sink.write(text.data() + offset, std::min(length, text.size() - offset));
		return false;
	});
}

bool read_whole(const std::string& path, std::string& out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::stringstream ss;
	ss << in.rdbuf();
	out = ss.str();
	return true;
}

// The page's controls post from the page itself. A request that names another host (a page
// of some web site reaching for loopback, or a name rebound to 127.0.0.1) does not change the
// simulation.
bool from_own_page(const httplib::Request& req, int port)
{
	std::string host = req.get_header_value("Host");
	std::string p = ":" + std::to_string(port);
	if (host != "127.0.0.1" + p && host != "localhost" + p)
		return false;
	if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
		return false;
	return true;
}

} // namespace

Viewer::Viewer(ViewerOptions options)
	: options_(std::move(options)), hub_(options_.max_viewers, options_.queue_bound), state_(hub_), board_(state_),
	  device_(state_), world_(state_)
{
}

Viewer::~Viewer()
{
	stop();
}

bool Viewer::start()
{
	for (auto [name, target] : {std::pair<const char*, std::string*>{"index.html", &index_},
				    {"viewer.js", &script_}, {"viewer.css", &style_}}) {
		if (!read_whole(options_.www_dir + "/" + name, *target)) {
			error_ = "cannot read " + options_.www_dir + "/" + name;
			return false;
		}
	}
	if (!options_.board_socket.empty() && !board_.start(options_.board_socket)) {
		error_ = "cannot listen on " + options_.board_socket + ": " + std::strerror(errno);
		return false;
	}
	if (!device_.start(options_.broker)) {
		error_ = "cannot start the broker link";
		return false;
	}
	world_.start(options_.state_dir, options_.inputs_path);

	auto server = std::make_unique<BoundedServer>();
	BoundedServer* bounded = server.get();
	server_ = std::move(server);
	// Each stream holds its thread; threads start as connections need them, up to the bound.
	size_t threads = std::max(options_.max_connections, options_.max_viewers + 4);
	server_->new_task_queue = [threads] { return new ConnectionPool(threads); };
	server_->set_write_timeout(options_.write_timeout_s, 0);
	server_->set_read_timeout(options_.read_timeout_s, 0);
	server_->set_keep_alive_timeout(options_.keep_alive_s);
	server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
		if (!ConnectionPool::refusing())
			return httplib::Server::HandlerResponse::Unhandled;
		refuse(res, "too many connections\n");
		return httplib::Server::HandlerResponse::Handled;
	});
	// Accepted sockets inherit these from the listening one: a send into a page that takes
	// nothing gives up after the write timeout (the library's own timeout only guards the
	// wait before a send), and the kernel holds a bounded amount for each page.
	int timeout_s = options_.write_timeout_s;
	server_->set_socket_options([timeout_s](socket_t sock) {
		int yes = 1;
		setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
		timeval tv{timeout_s, 0};
		setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
		int buffer = SOCKET_BUFFER;
		setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
	});
	server_->set_payload_max_length(MAX_BODY);
	routes();
	if (options_.port == 0)
		port_ = server_->bind_to_any_port(options_.host);
	else
		port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
	if (port_ <= 0) {
		error_ = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
		return false;
	}
	if (!bounded->widen_backlog(LISTEN_BACKLOG)) {
		error_ = std::string("cannot widen the listening queue: ") + std::strerror(errno);
		return false;
	}
	server_thread_ = std::thread([this] { server_->listen_after_bind(); });
	// The library's stop() does nothing before its loop runs: a stop() right after start()
	// would leave the thread in accept() for good.
	for (int i = 0; i < 2000 && !server_->is_running(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return true;
}

void Viewer::stop()
{
	hub_.close_all();
	if (server_) {
		server_->stop();
		if (server_thread_.joinable())
			server_thread_.join();
		server_.reset();
	}
	world_.stop();
	device_.stop();
	board_.stop();
}

void Viewer::routes()
{
	auto page = [](const std::string& body, const char* type) {
		return [&body, type](const httplib::Request&, httplib::Response& res) {
			res.set_header("Cache-Control", "no-cache");
			res.set_content(body, type);
		};
	};
	server_->Get("/", page(index_, "text/html; charset=utf-8"));
	server_->Get("/viewer.js", page(script_, "text/javascript; charset=utf-8"));
	server_->Get("/viewer.css", page(style_, "text/css; charset=utf-8"));

	server_->Get("/state", [this](const httplib::Request&, httplib::Response& res) {
		res.set_header("Cache-Control", "no-store");
		res.set_content(state_.snapshot_json(), "application/json");
	});

	server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
		std::shared_ptr<ViewerQueue> viewer = state_.join();
		if (!viewer)
			return refuse(res, "too many viewers\n");
		res.set_header("Cache-Control", "no-store");
		auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
		res.set_chunked_content_provider(
			"text/event-stream",
			[viewer, last_write](size_t, httplib::DataSink& sink) {
				std::string out;
				if (!viewer->take(out, std::chrono::seconds(1)))
					return false;	// dropped (fell behind) or the viewer stops
				auto now = std::chrono::steady_clock::now();
				if (out.empty()) {
					if (now - *last_write < KEEP_ALIVE)
						return true;
					out = ": keep-alive\n\n";
				}
				*last_write = now;
				return sink.write(out.data(), out.size());
			},
			[this, viewer](bool) { hub_.leave(viewer); });
	});

	server_->Post("/inputs", [this](const httplib::Request& req, httplib::Response& res) {
		auto answer = [&res](int status, const std::string& text) {
			res.status = status;
			res.set_content(text + "\n", "text/plain; charset=utf-8");
		};
		if (!from_own_page(req, port_))
			return answer(403, "only the viewer's own page changes the inputs");
		if (options_.inputs_path.empty())
			return answer(409, "no inputs file: VEHICLED_SIM_INPUTS is not set");
		std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(req.body.data(), req.body.size()),
								     cJSON_Delete);
		if (!doc || !cJSON_IsObject(doc.get()))
			return answer(400, "expected a JSON object of input names and numbers");
		std::map<std::string, double> values;
		for (const cJSON* item = doc->child; item; item = item->next) {
			if (!cJSON_IsNumber(item) || !item->string)
				return answer(400, std::string("not a number: ") + (item->string ? item->string : "?"));
			values[item->string] = item->valuedouble;
		}
		std::string problem = check_inputs(values);
		if (!problem.empty())
			return answer(400, problem);
		if (!write_inputs(options_.inputs_path, values))
			return answer(500, std::string("cannot write the inputs file: ") + std::strerror(errno));
		world_.poke();
		answer(200, "ok");
	});
}

} // namespace simviewer
