// The MQTT client's credentials and TLS against a real mosquitto: the password file (owner
// only, one trailing newline ignored), the user name "@id", and a TLS listener with
// certificates this test makes with openssl: accepted; refused for a wrong CA, a wrong host
// name and an expired certificate, each with its reason in one line per attempt; a client
// certificate required and given; the certificate's name as the user name. The controller's
// MQTT thread runs in-process.
#include "messaging_fixture.h"

#include "broker.h"
#include "core/settings.h"
#include "messaging/mqtt_client.h"
#include "messaging/mqtt_credentials.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

const std::string APP_TOPIC = std::string("app2dev/") + DEVICE_ID;

int count_of(const std::string& text, const std::string& what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

// Runs a shell command of the test's own making (openssl); true when it succeeded.
bool sh(const std::string& cmd)
{
	return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and certificates signed by it, in dir: <name>.crt and <name>.key.
class Pki {
public:
	explicit Pki(std::string dir) : dir_(std::move(dir))
	{
		ok_ = sh("cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 "
			 "-subj /CN=vehicled-test-ca") &&
		      sh("cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout otherca.key -out otherca.crt "
			 "-days 30 -subj /CN=another-ca");
		write_file(dir_ + "/index.txt", "");
		write_file(dir_ + "/serial", "1000\n");
		write_file(dir_ + "/ca.cnf",
			   "[ca]\ndefault_ca = test\n[test]\ndir = " + dir_ +
				   "\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir\n"
				   "certificate = $dir/ca.crt\nprivate_key = $dir/ca.key\ndefault_md = sha256\n"
				   "policy = any\nunique_subject = no\ncopy_extensions = copy\n[any]\ncommonName = supplied\n");
	}
	bool ok() const { return ok_; }
	// A certificate for cn with the DNS name san, valid from start to end (openssl ca dates,
	// "YYMMDDHHMMSSZ"), or for 30 days from now.
	bool make(const std::string& name, const std::string& cn, const std::string& san, const std::string& start = "",
		  const std::string& end = "")
	{
		std::string dates = start.empty() ? " -days 30" : " -startdate " + start + " -enddate " + end;
		bool made = sh("cd " + dir_ + " && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
			       ".csr -subj /CN=" + cn + (san.empty() ? "" : " -addext subjectAltName=DNS:" + san)) &&
			    sh("cd " + dir_ + " && openssl ca -batch -config ca.cnf -in " + name + ".csr -out " + name + ".crt" +
			       dates);
		// The broker reads its key after dropping to its own user.
		chmod((dir_ + "/" + name + ".key").c_str(), 0644);
		return made;
	}
	std::string path(const std::string& file) const { return dir_ + "/" + file; }

private:
	std::string dir_;
	bool ok_ = false;
};

class MqttSecurity : public MessagingTest {
protected:
	void SetUp() override
	{
		MessagingTest::SetUp();
		set_env("VEHICLED_BROKER_HOST", "127.0.0.1");
		set_env("VEHICLED_BROKER_PORT", std::to_string(broker.port()));
		set_env("VEHICLED_BROKER_USER", "vehicled");
		set_env("VEHICLED_BROKER_PASSWORD", "qorvu");
		g_device_id = device_id_;
	}
	void TearDown() override
	{
		stop_mqtt_thread(controller_);
		pauses_.reset();
		env_.clear();
		settings_reload();
		MessagingTest::TearDown();
	}
	void set_env(const std::string& name, const std::string& value)
	{
		env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
		settings_reload();
	}
	void start_controller()
	{
		controller_ = std::thread([] { thread_mqtt_reconnect(nullptr); });
	}
	bool wait_subscribed(int count = 1, std::chrono::milliseconds timeout = 20s)
	{
		return broker.wait_log(" 0 " + APP_TOPIC, timeout, count);
	}
	int log_count(const std::string& what) const { return count_of(home.log(), what); }
	bool wait_log(const std::string& what, int count, std::chrono::milliseconds timeout = 15s) const
	{
		return wait_until([&] { return log_count(what) >= count; }, timeout);
	}
	// A TLS listener on a port of its own beside the plain one, with the broker's certificate
	// server.crt; extra lines go into its section.
	int tls_listener(const Pki& pki, const std::string& server, const std::string& extra = "")
	{
		int port = free_port();
		broker.set_extra_config("listener " + std::to_string(port) + " 127.0.0.1\ncafile " + pki.path("ca.crt") +
					"\ncertfile " + pki.path(server + ".crt") + "\nkeyfile " + pki.path(server + ".key") +
					"\ntls_version tlsv1.2\n" + extra);
		broker.stop();
		broker.start();
		return port;
	}
	// The controller's settings for that listener, trusting the CA ca: its port.
	int use_tls(const Pki& pki, const std::string& server, const std::string& ca, const std::string& extra = "")
	{
		int port = tls_listener(pki, server, extra);
		set_env("VEHICLED_BROKER_HOST", "localhost");
		set_env("VEHICLED_BROKER_PORT", std::to_string(port));
		set_env("VEHICLED_BROKER_TLS_CA", pki.path(ca));
		return port;
	}
	// The controller's pauses, released at once but recorded.
	void record_pauses() { pauses_.emplace(); }

	char device_id_[15] = "AB010100000001";
	Broker broker;
	std::vector<std::unique_ptr<ScopedEnv>> env_;
	std::optional<SleepRecorder> pauses_;
	std::thread controller_;
};

// The password file: read at each connect, one trailing newline ignored; refused with a clear
// line while others may read it, and the controller connects once it is 0600. The user name
// "@id" is the identifier of this run.
TEST_F(MqttSecurity, PasswordFileAndUserNameOfTheDevice)
{
	broker.set_password(DEVICE_ID, "per-device-secret");
	broker.stop();
	broker.start();
	std::string file = home.path("broker.pw");
	write_file(file, "per-device-secret\n", 0644);
	set_env("VEHICLED_BROKER_USER", "@id");
	set_env("VEHICLED_BROKER_PASSWORD_FILE", file);
	record_pauses();
	start_controller();
	ASSERT_TRUE(wait_log("[ERROR] MQTT password file " + file + " is open to others (mode 644, must be 0600): refused",
			     1));
	EXPECT_EQ(broker.log_count("New client connected"), 0);
	chmod(file.c_str(), 0600);
	ASSERT_TRUE(wait_subscribed());
	EXPECT_TRUE(broker.wait_log("u'" + std::string(DEVICE_ID) + "'", 2s)) << broker.log();
	EXPECT_EQ(home.log().find("per-device-secret"), std::string::npos) << "the password reached the log";
}

// The password file holds one line: one trailing newline is not part of the password; a NUL
// (which would cut it), a CR (a CRLF file) and a second line, a blank one included, are
// refused with a line saying which, before anything is sent to the broker.
TEST_F(MqttSecurity, PasswordFileIsOneLine)
{
	const std::string file = home.path("broker.pw");
	set_env("VEHICLED_BROKER_PASSWORD_FILE", file);
	const struct {
		std::string content;
		const char* password;   // nullptr: refused
		const char* said;       // what the refusal names
	} rows[] = {
		{"per-device-secret\n", "per-device-secret", nullptr},
		{"per-device-secret", "per-device-secret", nullptr},
		{"pass word = with \t inside\n", "pass word = with \t inside", nullptr},
		{"per-device-secret\r\n", nullptr, "a carriage return (CRLF line end?)"},
		{std::string("per-device\0secret\n", 19), nullptr, "a NUL byte"},
		{"per-device-secret\nsecond\n", nullptr, "more than one line"},
		{"per-device-secret\n\n", nullptr, "more than one line"},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.said ? r.said : r.password);
		write_file(file, r.content, 0600);
		size_t mark = home.log().size();
		std::string password = "unchanged";
		int rc = mqtt_credentials(password);
		std::string log = home.log().substr(mark);
		if (r.password) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(password, r.password);
			EXPECT_EQ(log, "");
		} else {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(password, "unchanged");
			EXPECT_NE(log.find("[ERROR] MQTT password file " + file + " holds " + r.said +
					   ": refused (one line, the password, with at most one newline at its end)\n"),
				  std::string::npos)
				<< log;
			EXPECT_EQ(log.find("secret"), std::string::npos) << "the password reached the log";
		}
	}
}

// "@id" is the identifier this run uses, less the line end a short identity line keeps.
TEST_F(MqttSecurity, UserNameOfTheDeviceCarriesNoLineEnd)
{
	set_env("VEHICLED_BROKER_USER", "@id");
	const struct {
		const char* id;
		const char* user;
	} rows[] = {
		{"AB010100000001", "AB010100000001"},
		{"AB0101\n", "AB0101"},
		{"AB0101\r\n", "AB0101"},
		{"AB0101 x\n", "AB0101 x"},
	};
	char id[32];
	for (const auto& r : rows) {
		SCOPED_TRACE(r.user);
		std::snprintf(id, sizeof id, "%s", r.id);
		g_device_id = id;
		EXPECT_EQ(mqtt_user_name(), r.user);
	}
	g_device_id = device_id_;
}

// A device whose identifier names no model subscribes and reports on the rescue topics of the
// all-zero identifier, while with "@id" it logs in as its own identifier (here a short identity
// line, kept as read: its line end is no part of the name). Under the fleet's ACL, the file
// scripts/fleet runs its brokers with, it receives what the back-end sends there on both
// command topics, and its reports and its presence reach the back-end: it can be renamed back.
TEST_F(MqttSecurity, RescueTopicsUnderTheFleetAclWithTheIdentifierAsUser)
{
	const std::string rescue = "00000000000000";
	static char id[] = "AB0999000001\n";
	g_device_id = id;
	set_topics(rescue.c_str());
	broker.set_password("AB0999000001", "device-secret");
	broker.add_user("backend", "backend-secret");
	write_file(broker.dir() + "/acl", read_file(std::string(VEHICLED_SOURCE_DIR) + "/docs/fleet/mosquitto.acl"), 0644);
	broker.set_extra_config("acl_file " + broker.dir() + "/acl\n");
	broker.stop();
	broker.start();
	set_env("VEHICLED_BROKER_USER", "@id");
	set_env("VEHICLED_BROKER_PASSWORD", "device-secret");
	set_env("VEHICLED_PRESENCE", "on");
	MqttTestClient backend(broker.port(), "backend", "backend-secret");
	ASSERT_TRUE(backend.subscribe(rescue));
	ASSERT_TRUE(backend.subscribe("dev2app/" + rescue + "/#"));
	ASSERT_TRUE(backend.subscribe("dev2app/" + rescue));
	start_controller();
	ASSERT_TRUE(broker.wait_log(" 0 ser2dev/" + rescue, 20s)) << home.log();
	EXPECT_TRUE(broker.wait_log("u'AB0999000001'", 2s)) << broker.log();
	const char* probe = R"({"head":{"message_type":9999},"body":{}})";
	int received = 0;
	for (const std::string& topic : {"app2dev/" + rescue, "ser2dev/" + rescue}) {
		SCOPED_TRACE(topic);
		ASSERT_TRUE(backend.publish(topic, probe));
		EXPECT_TRUE(wait_log("message_type: 9999", ++received)) << home.log();
	}
	mqtt_publish_text(mqtt_topic_pure_number(), "report", 6);
	mqtt_publish_text(mqtt_topic_dev2app_number(), "heartbeat", 9);
	for (const auto& [topic, payload] : {std::pair<std::string, std::string>{rescue, "report"},
					     {"dev2app/" + rescue, "heartbeat"},
					     {"dev2app/" + rescue + "/state", "online"}}) {
		SCOPED_TRACE(topic);
		EXPECT_TRUE(backend.wait_message([&](const MqttMessage& m) { return m.topic == topic && m.payload == payload; },
						 5s));
	}
	EXPECT_EQ(home.log().find("refused by the broker"), std::string::npos) << home.log();
	stop_mqtt_thread(controller_);
	g_device_id = device_id_;
}

// The library's OpenSSL lines reduced to their reason; other lines give nothing.
TEST(MqttTlsReason, LastFieldOfTheOpenSslLine)
{
	const struct {
		const char* line;
		const char* reason;
	} rows[] = {
		{"OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed", "certificate verify failed"},
		{"OpenSSL Error[0]: error:0A000410:SSL routines::sslv3 alert handshake failure", "sslv3 alert handshake failure"},
		{"Client auto-1 sending CONNECT", ""},
		{"", ""},
	};
	for (const auto& r : rows)
		EXPECT_EQ(mqtt_tls_reason(r.line), r.reason) << r.line;
	EXPECT_EQ(mqtt_tls_reason(nullptr), "");
}

// Against a TLS listener: each case with the controller's settings, and what it must give:
// subscribed, or a refusal line naming the reason (at each attempt, paced as failed connects
// are: 2 s, then 4 s).
TEST_F(MqttSecurity, TlsAcceptedOnlyWithTheRightCaHostAndDates)
{
	Pki pki(broker.dir());
	ASSERT_TRUE(pki.ok()) << "openssl could not make the test CA";
	ASSERT_TRUE(pki.make("server", "localhost", "localhost"));
	ASSERT_TRUE(pki.make("elsewhere", "other.example", "other.example"));
	ASSERT_TRUE(pki.make("expired", "localhost", "localhost", "200101000000Z", "200102000000Z"));
	const struct {
		const char* what;
		const char* server;   // the broker's certificate
		const char* ca;       // the CA the controller trusts
		const char* refusal;  // expected line, or nullptr for a connection
	} rows[] = {
		{"accepted", "server", "ca.crt", nullptr},
		{"wrong CA", "server", "otherca.crt", "[ERROR] MQTT TLS: certificate verify failed: self-signed certificate in certificate chain"},
		{"wrong host name", "elsewhere", "ca.crt", "[ERROR] MQTT TLS: certificate verify failed: hostname mismatch (the certificate does not name localhost)"},
		{"expired", "expired", "ca.crt", "[ERROR] MQTT TLS: certificate verify failed: certificate has expired"},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.what);
		use_tls(pki, r.server, r.ca);
		record_pauses();
		size_t mark = home.log().size();
		int subscribed = broker.log_count(" 0 " + APP_TOPIC);
		start_controller();
		if (!r.refusal) {
			EXPECT_TRUE(wait_subscribed(subscribed + 1)) << home.log().substr(mark) << broker.log();
		} else {
			// Two refusals and the pause after the second: that pause is asked for only after
			// the attempt's clean-up lines, which a loaded machine may write later.
			EXPECT_TRUE(wait_until([&] {
				return count_of(home.log().substr(mark), r.refusal) >= 2 && pauses_->requests().size() >= 2;
			}, 15s)) << home.log().substr(mark);
			std::string log = home.log().substr(mark);
			// One line per failed attempt, not one per OpenSSL error in the library's queue,
			// and the attempts paced as failed connects are: 2 s, then 4 s.
			// (The attempt under way when the log was read may lack its clean-up line yet.)
			int lines = count_of(log, "[ERROR] MQTT TLS: "), attempts = count_of(log, "[NOTICE] 清理成功");
			EXPECT_GE(lines, attempts);
			EXPECT_LE(lines, attempts + 1);
			auto seen = pauses_->requests();
			ASSERT_GE(seen.size(), 2u);
			EXPECT_EQ(seen[0], 2000000000LL);
			EXPECT_EQ(seen[1], 4000000000LL);
			EXPECT_EQ(broker.log_count(" 0 " + APP_TOPIC), subscribed);
		}
		ASSERT_TRUE(mqtt_reconnect_stop());
		controller_.join();
	}
}

// A TLS link lost after an accepted session (the broker killed, so no TLS goodbye): the
// library's loop gives up on it where it would reconnect a plain link itself, and the rebuild
// waits the library's first 2 s before its first attempt, as a plain link does, instead of
// trying at once. A listener put in the broker's place sees when the attempt comes.
TEST_F(MqttSecurity, LostTlsLinkWaitsBeforeItsFirstAttempt)
{
	Pki pki(broker.dir());
	ASSERT_TRUE(pki.ok());
	ASSERT_TRUE(pki.make("server", "localhost", "localhost"));
	int port = use_tls(pki, "server", "ca.crt");
	start_controller();
	ASSERT_TRUE(wait_subscribed());
	auto killed = std::chrono::steady_clock::now();
	broker.kill_hard();
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	struct sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
	listen(fd, 4);
	struct pollfd p = {fd, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 15000), 1) << "no reconnection attempt\n" << home.log();
	double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
	close(accept(fd, nullptr, nullptr));
	close(fd);
	EXPECT_GE(after_s, 1.5) << home.log();
	EXPECT_LE(after_s, 6.0);
	EXPECT_EQ(log_count("Failed to connect to broker: "), 0) << "an attempt came at once";
}

// Over TLS, reports published on another thread while messages for the controller come in
// arrive whole and in order (the network loop writes them: a TLS session must not be read and
// written by two threads at once), and the messages are handled meanwhile.
TEST_F(MqttSecurity, ReportsFromAnotherThreadOverTlsArriveInOrder)
{
	Pki pki(broker.dir());
	ASSERT_TRUE(pki.ok());
	ASSERT_TRUE(pki.make("server", "localhost", "localhost"));
	use_tls(pki, "server", "ca.crt");
	start_controller();
	ASSERT_TRUE(wait_subscribed());
	MqttTestClient app(broker.port());
	const std::string topic = std::string("dev2app/") + DEVICE_ID;
	ASSERT_TRUE(app.subscribe(topic));
	std::this_thread::sleep_for(200ms);
	constexpr int REPORTS = 2000;
	std::thread reporter([&] {
		for (int i = 0; i < REPORTS; i++) {
			std::string text = "report " + std::to_string(i);
			mqtt_publish_text(topic.c_str(), text.c_str(), text.size());
		}
	});
	for (int i = 0; i < 500; i++)
		app.publish(APP_TOPIC, R"({"head":{"message_type":9999},"body":{}})");
	reporter.join();
	ASSERT_EQ(app.wait_count(topic, REPORTS, 20s), static_cast<size_t>(REPORTS));
	auto got = app.messages(topic);
	for (int i = 0; i < REPORTS; i++)
		EXPECT_EQ(got[static_cast<size_t>(i)].payload, "report " + std::to_string(i));
	EXPECT_TRUE(wait_log("message_type: 9999", 500, 20s));
}

// A broker that requires a client certificate: refused without one, accepted with one; with
// use_identity_as_username the certificate's name is the user name. A key others can read is
// refused before any connection.
TEST_F(MqttSecurity, ClientCertificateRequiredGivenAndUsedAsTheUserName)
{
	Pki pki(broker.dir());
	ASSERT_TRUE(pki.ok());
	ASSERT_TRUE(pki.make("server", "localhost", "localhost"));
	ASSERT_TRUE(pki.make("device", "vehicled", ""));
	std::string key = pki.path("device-own.key");
	write_file(key, read_file(pki.path("device.key")), 0600);
	use_tls(pki, "server", "ca.crt", "require_certificate true\nuse_identity_as_username true\n");
	set_env("VEHICLED_BROKER_USER", "");
	record_pauses();

	start_controller();
	EXPECT_TRUE(wait_log("[ERROR] MQTT TLS: ", 1));
	ASSERT_TRUE(mqtt_reconnect_stop());
	controller_.join();

	set_env("VEHICLED_BROKER_TLS_CERT", pki.path("device.crt"));
	set_env("VEHICLED_BROKER_TLS_KEY", pki.path("device.key"));   // 0644
	start_controller();
	EXPECT_TRUE(wait_log("[ERROR] MQTT TLS key " + pki.path("device.key") + " is open to others", 1));
	ASSERT_TRUE(mqtt_reconnect_stop());
	controller_.join();

	set_env("VEHICLED_BROKER_TLS_KEY", key);
	start_controller();
	ASSERT_TRUE(wait_subscribed());
	EXPECT_TRUE(broker.wait_log("u'vehicled'", 2s)) << broker.log();
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.publish(APP_TOPIC, R"({"head":{"message_type":9999},"body":{}})"));
	EXPECT_TRUE(wait_log("message_type: 9999", 1));
}

} // namespace
