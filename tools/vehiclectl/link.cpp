// The MQTT session of vehiclectl over libmosquitto in threaded mode.
#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>

namespace vctl {

namespace {

// The longest the client stays silent, in seconds: on an idle link the library then pings the
// broker. By the MQTT standard the broker drops a client after one and a half times this interval,
// here 45 s.
constexpr int KEEPALIVE_S = 30;
constexpr size_t QUEUE_MAX = 10000;           // messages kept while the command is busy
constexpr int PAYLOAD_MAX = MAX_PACKET_BYTES; // the broker sends nothing larger; kept as a second guard

// Frees the property list on whichever return leaves open(), the early error returns included.
struct Properties {
	mosquitto_property* list = nullptr;
	~Properties() { mosquitto_property_free_all(&list); }
};

struct LibraryUse {
	LibraryUse() { mosquitto_lib_init(); }
	~LibraryUse() { mosquitto_lib_cleanup(); }
};

} // namespace

Link::Link()
{
	// A function static: the first Link initialises the library, later ones reuse it, and the
	// cleanup runs at program exit.
	static LibraryUse library;
	// Without a client id the library requires a clean session, hence the true. The last argument
	// comes back as self in each callback, so a Link must stay at one address while client_ lives.
	client_ = mosquitto_new(nullptr, true, this);
	if (!client_)
		return;
	// To be chosen before open() sends the CONNECT: the packet size property and the reason codes
	// used there belong to MQTT 5.
	mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
	mosquitto_connect_v5_callback_set(client_, on_connect);
	mosquitto_disconnect_v5_callback_set(client_, on_disconnect);
	mosquitto_subscribe_v5_callback_set(client_, on_subscribe);
	mosquitto_unsubscribe_v5_callback_set(client_, on_unsubscribe);
	mosquitto_publish_v5_callback_set(client_, on_publish);
	mosquitto_message_v5_callback_set(client_, on_message);
	mosquitto_log_callback_set(client_, on_log);
	// After a loss the network thread reconnects by itself, waiting 1 s at first and at most 5 s
	// between tries; on_connect then restores the subscriptions.
	mosquitto_reconnect_delay_set(client_, 1, 5, true);
}

Link::~Link()
{
	// The network thread has to end before the client it works on is destroyed.
	close();
	if (client_)
		mosquitto_destroy(client_);
}

// Works in two stages. The connect call on this thread reaches the broker; the broker's answer
// then arrives on the network thread, where on_connect or on_disconnect records it in answered_,
// connected_ and lost_, and this method waits for one of them.
std::string Link::open(const BrokerOptions& options, std::chrono::milliseconds timeout)
{
	std::string where = options.host + ":" + std::to_string(options.port);
	if (!client_)
		return "cannot create an MQTT client";
	if (!options.tls_ca.empty() || !options.tls_cert.empty() || !options.tls_key.empty()) {
		if (std::string err = tls_setup(options); !err.empty())
			return err;
	}
	// A user without a password sends an empty password, not none. A password without a user is
	// passed on as it is, which MQTT 5 permits.
	mosquitto_username_pw_set(client_, options.user.empty() ? nullptr : options.user.c_str(),
				  options.user.empty() && options.password.empty() ? nullptr : options.password.c_str());
	Properties props;
	if (mosquitto_property_add_int32(&props.list, MQTT_PROP_MAXIMUM_PACKET_SIZE, MAX_PACKET_BYTES) !=
	    MOSQ_ERR_SUCCESS)
		return "cannot build the CONNECT properties";
	int rc = mosquitto_connect_bind_v5(client_, options.host.c_str(), options.port, KEEPALIVE_S, nullptr,
					   props.list);
	if (rc != MOSQ_ERR_SUCCESS) {
		// on_log may have stored OpenSSL's own reason during the connect; it tells the user more
		// than the library's general error text.
		std::string tls;
		{
			std::lock_guard<std::mutex> guard(lock_);
			tls = tls_error_;
		}
		if (rc == MOSQ_ERR_TLS || !tls.empty())
			return "TLS with the broker at " + where + " failed: " +
			       (tls.empty() ? std::string(mosquitto_strerror(rc)) : tls);
		// MOSQ_ERR_ERRNO means that the cause is in errno; for other codes the library has its own
		// text.
		const char* why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
		return "cannot reach the broker at " + where + ": " + why;
	}
	if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
		return "cannot start the MQTT network thread";
	loop_started_ = true;
	std::unique_lock<std::mutex> guard(lock_);
	// lost_ is part of the condition so that a connection closed before any answer ends the wait
	// at once instead of using up the timeout.
	if (!changed_.wait_for(guard, timeout, [&] { return answered_ || !lost_.empty(); }))
		return "no answer from the broker at " + where + " within " +
		       std::to_string(timeout.count() / 1000) + " s";
	if (!answered_) {
		std::string why = tls_error_.empty() ? lost_ : "TLS: " + tls_error_;
		// close() joins the network thread, whose callbacks take lock_, and then takes it itself:
		// calling it with the lock held would deadlock.
		guard.unlock();
		close();
		return "the broker at " + where + " closed the connection: " + why;
	}
	if (!connected_) {
		int code = refused_code_;
		guard.unlock();
		close();
		return "the broker at " + where + " refused the login: reason " + std::to_string(code) + " (" +
		       mosquitto_reason_string(code) + ")";
	}
	return "";
}

// Checks the files first, so that the error names the path at fault, then gives the settings to
// the library. It has to run before the connect, which uses them. Empty on success.
std::string Link::tls_setup(const BrokerOptions& o)
{
	if (o.tls_ca.empty())
		return "a client certificate or key needs the CA that checks the broker (--cafile or VEHICLED_BROKER_TLS_CA)";
	struct stat st;
	if (stat(o.tls_ca.c_str(), &st) != 0)
		return "the TLS CA " + o.tls_ca + " cannot be read: " + std::strerror(errno);
	// Kept in a variable because the key check below overwrites st.
	const bool ca_dir = S_ISDIR(st.st_mode);
	// Passes when both are given or both are empty.
	if (o.tls_cert.empty() != o.tls_key.empty())
		return "a client certificate needs its key and a key its certificate (--cert and --key)";
	// The mask 077 keeps the permission bits of group and others: mode 0640 leaves 040 and is
	// refused, 0600 leaves 0 and passes.
	if (!o.tls_key.empty()) {
		if (stat(o.tls_key.c_str(), &st) != 0)
			return "the TLS key " + o.tls_key + " cannot be read: " + std::strerror(errno);
		// A private key others can read is no longer private: refused, as ssh refuses such keys.
		if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
			char mode[8];
			std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
			return "the TLS key " + o.tls_key + " is open to others (mode " + mode +
			       "): refused; chmod 600 it";
		}
	}
	int rc = mosquitto_tls_set(client_, ca_dir ? nullptr : o.tls_ca.c_str(), ca_dir ? o.tls_ca.c_str() : nullptr,
				   o.tls_cert.empty() ? nullptr : o.tls_cert.c_str(),
				   o.tls_key.empty() ? nullptr : o.tls_key.c_str(), nullptr);
	// The certificate is verified (1: SSL_VERIFY_PEER), nothing older than TLS 1.2, and the
	// broker's name is checked against the host we asked for.
	if (rc == MOSQ_ERR_SUCCESS)
		rc = mosquitto_tls_opts_set(client_, 1, "tlsv1.2", nullptr);
	if (rc == MOSQ_ERR_SUCCESS)
		rc = mosquitto_tls_insecure_set(client_, false);
	if (rc != MOSQ_ERR_SUCCESS)
		return std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
	return "";
}

// The library reports OpenSSL's reason only through its log, so it is picked out here and left in
// tls_error_ for open(). Other log lines are ignored.
void Link::on_log(struct mosquitto*, void* self, int, const char* text)
{
	static const char PREFIX[] = "OpenSSL Error";
	if (!text || std::strncmp(text, PREFIX, sizeof PREFIX - 1) != 0)
		return;
	// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the reason is
	// the last field.
	const char* reason = std::strrchr(text, ':');
	// When nothing follows the last colon, the whole line is used.
	std::string out = reason && reason[1] ? reason + 1 : text;
	while (!out.empty() && out.front() == ' ')
		out.erase(out.begin());
	auto* link = static_cast<Link*>(self);
	std::lock_guard<std::mutex> guard(link->lock_);
	// The first error is kept and later ones do not replace it; the text is cut to 200 characters.
	if (link->tls_error_.empty())
		link->tls_error_ = out.substr(0, 200);
}

bool Link::subscribe(const std::vector<std::string>& topics, std::chrono::milliseconds timeout)
{
	std::vector<int> mids;
	{
		// Recorded before the requests go out, so that a reconnection in the meantime already
		// finds the topics in on_connect.
		std::lock_guard<std::mutex> guard(lock_);
		for (const auto& t : topics)
			topics_.push_back(t);
	}
	for (const auto& t : topics) {
		int mid = 0;
		if (mosquitto_subscribe(client_, &mid, t.c_str(), 0) != MOSQ_ERR_SUCCESS)
			return false;
		mids.push_back(mid);
	}
	std::unique_lock<std::mutex> guard(lock_);
	// Each request has its own message id, and on_subscribe appends the acknowledged ids to
	// acked_. The wait ends once all ids of this call are there; an empty topic list succeeds at
	// once.
	return changed_.wait_for(guard, timeout, [&] {
		for (int mid : mids) {
			bool found = false;
			for (int a : acked_)
				found = found || a == mid;
			if (!found)
				return false;
		}
		return true;
	});
}

bool Link::unsubscribe(const std::vector<std::string>& topics, std::chrono::milliseconds timeout)
{
	std::vector<int> mids;
	{
		// Removed first, so that a reconnection does not subscribe to them again.
		std::lock_guard<std::mutex> guard(lock_);
		for (const auto& t : topics)
			std::erase(topics_, t);
	}
	for (const auto& t : topics) {
		int mid = 0;
		if (mosquitto_unsubscribe(client_, &mid, t.c_str()) != MOSQ_ERR_SUCCESS)
			return false;
		mids.push_back(mid);
	}
	std::unique_lock<std::mutex> guard(lock_);
	bool done = changed_.wait_for(guard, timeout, [&] {
		for (int mid : mids)
			if (std::find(acked_.begin(), acked_.end(), mid) == acked_.end())
				return false;
		return true;
	});
	// Empties the whole queue, whatever the topic, and does so after a timeout too.
	queue_.clear();
	return done;
}

bool Link::publish(const std::string& topic, const std::string& payload)
{
	{
		// Counted before the call because on_publish may run on the network thread before
		// mosquitto_publish returns; a refusal takes the count back. The lock is not held during
		// the call, since the callbacks need it.
		std::lock_guard<std::mutex> guard(lock_);
		sent_++;
	}
	int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
				   payload.data(), 0, false);
	if (rc != MOSQ_ERR_SUCCESS) {
		std::lock_guard<std::mutex> guard(lock_);
		sent_--;
		return false;
	}
	return true;
}

bool Link::flush(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(lock_);
	// A lost link ends the wait early, and the second test then decides: with 5 sent and 3 written
	// the result is false.
	return changed_.wait_for(guard, timeout, [&] { return written_ >= sent_ || !connected_; }) &&
	       written_ >= sent_;
}

std::optional<Message> Link::next(std::chrono::steady_clock::time_point deadline)
{
	std::unique_lock<std::mutex> guard(lock_);
	// A deadline already past makes this a poll: a queued message is still returned.
	changed_.wait_until(guard, deadline, [&] { return !queue_.empty() || woken_; });
	// One call uses up the wake, even when it returns a message.
	woken_ = false;
	if (queue_.empty())
		return std::nullopt;
	Message m = std::move(queue_.front());
	queue_.pop_front();
	return m;
}

void Link::wake()
{
	{
		std::lock_guard<std::mutex> guard(lock_);
		woken_ = true;
	}
	changed_.notify_all();
}

bool Link::connected() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return connected_;
}

std::string Link::lost_reason() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return lost_;
}

int Link::generation() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return generation_;
}

// Does nothing before the thread has started or when called again, so the destructor may follow an
// explicit close().
void Link::close()
{
	if (!client_ || !loop_started_)
		return;
	// The disconnect comes first: without force, mosquitto_loop_stop waits for the thread to end
	// by itself, which it does after a requested disconnect.
	mosquitto_disconnect(client_);
	mosquitto_loop_stop(client_, false);
	loop_started_ = false;
	std::lock_guard<std::mutex> guard(lock_);
	connected_ = false;
}

void Link::on_connect(struct mosquitto* client, void* self, int rc, int, const mosquitto_property*)
{
	auto* link = static_cast<Link*>(self);
	std::vector<std::string> again;
	{
		std::lock_guard<std::mutex> guard(link->lock_);
		link->answered_ = true;
		if (rc != 0) {
			link->refused_code_ = rc;
			link->connected_ = false;
		} else {
			// Only a regained link needs this: at the first login generation_ is 0 and subscribe()
			// sends the requests itself. Copied so that the library is called without the lock.
			if (!link->connected_ && link->generation_ > 0)
				again = link->topics_;
			link->connected_ = true;
			link->generation_++;
		}
	}
	if (rc != 0)
		// A refused login is final: stop the library's own reconnecting.
		mosquitto_disconnect(client);
	link->wake();
	// A clean session forgets the subscriptions: make them again after a reconnection.
	for (const auto& t : again)
		mosquitto_subscribe(client, nullptr, t.c_str(), 0);
	link->changed_.notify_all();
}

void Link::on_disconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*)
{
	auto* link = static_cast<Link*>(self);
	{
		std::lock_guard<std::mutex> guard(link->lock_);
		// Only the loss of an accepted connection counts; failed reconnection tries leave
		// generation_ alone. Login, loss and return give 1, 2, 3.
		if (link->connected_)
			link->generation_++;
		link->connected_ = false;
		link->lost_ = rc == MOSQ_ERR_SUCCESS ? "closed" : mosquitto_strerror(rc);
		// A waiting command hears of the loss at once (watch says so).
		link->woken_ = true;
	}
	link->changed_.notify_all();
}

void Link::on_subscribe(struct mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*)
{
	auto* link = static_cast<Link*>(self);
	{
		std::lock_guard<std::mutex> guard(link->lock_);
		link->acked_.push_back(mid);
	}
	link->changed_.notify_all();
}

void Link::on_unsubscribe(struct mosquitto*, void* self, int mid, const mosquitto_property*)
{
	auto* link = static_cast<Link*>(self);
	{
		std::lock_guard<std::mutex> guard(link->lock_);
		link->acked_.push_back(mid);
	}
	link->changed_.notify_all();
}

void Link::on_publish(struct mosquitto*, void* self, int, int, const mosquitto_property*)
{
	auto* link = static_cast<Link*>(self);
	{
		std::lock_guard<std::mutex> guard(link->lock_);
		link->written_++;
	}
	link->changed_.notify_all();
}

void Link::on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg,
		      const mosquitto_property*)
{
	auto* link = static_cast<Link*>(self);
	if (!msg || !msg->topic || msg->payloadlen < 0 || msg->payloadlen > PAYLOAD_MAX)
		return;
	// The library frees msg after the callback, so topic and payload are copied, the payload by
	// length because it may hold zero bytes.
	Message m;
	m.topic = msg->topic;
	if (msg->payload && msg->payloadlen > 0)
		m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
	m.retained = msg->retain;
	{
		std::lock_guard<std::mutex> guard(link->lock_);
		// When the queue is full the oldest message gives way, so a slow command loses old reports
		// rather than new ones.
		if (link->queue_.size() >= QUEUE_MAX)
			link->queue_.pop_front();
		link->queue_.push_back(std::move(m));
	}
	link->changed_.notify_all();
}

} // namespace vctl
