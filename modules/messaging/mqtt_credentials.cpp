// User name, password file and TLS set-up of the MQTT client.
#include "messaging/mqtt_credentials.h"

#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t PASSWORD_MAX = 1024;    // an MQTT password is a short text
constexpr const char* USER_IS_ID = "@id";

// Owner-only secrets: a file others can read (or replace) is refused, as ssh does for its keys.
bool owner_only(const char* what, const std::string& path, const struct stat& st)
{
	if (!S_ISREG(st.st_mode)) {
		my_zlog_error("%s %s is not a regular file: refused", what, path.c_str());
		return false;
	}
	if ((st.st_mode & 077) != 0) {
		my_zlog_error("%s %s is open to others (mode %03o, must be 0600): refused", what, path.c_str(),
			      static_cast<unsigned>(st.st_mode & 0777));
		return false;
	}
	return true;
}

} // namespace

const std::string& mqtt_user_name()
{
	static std::string user;
	const std::string& setting = settings().broker_user;
	if (setting == USER_IS_ID) {
		// A short identity line is used as read, its line end included (only a newline
		// behind the fourteenth character is removed); the line end is no part of the name
		// the broker knows the device by.
		const char* id = g_device_id;
		user = id ? id : "";
		while (!user.empty() && (user.back() == '\n' || user.back() == '\r'))
			user.pop_back();
	} else {
		user = setting;
	}
	return user;
}

int mqtt_credentials(std::string& password)
{
	const std::string& path = settings().broker_password_file;
	if (path.empty()) {
		password = settings().broker_password;
		return 0;
	}
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0) {
		my_zlog_error("MQTT password file %s cannot be read: %s", path.c_str(), std::strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !owner_only("MQTT password file", path, st)) {
		close(fd);
		return -1;
	}
	char buf[PASSWORD_MAX + 2];
	std::size_t got = 0;
	for (;;) {
		ssize_t n = read(fd, buf + got, sizeof buf - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += static_cast<std::size_t>(n);
		if (got == sizeof buf)
			break;
	}
	close(fd);
	// One line: the password, and one trailing newline that an editor or echo leaves. A NUL
	// would cut the password where the library reads it as a C string, a CR (a file written
	// with CRLF) and anything after the newline (a second line, a blank one) would be sent
	// as part of it: each is refused here rather than met by a refused login.
	if (got > 0 && buf[got - 1] == '\n')
		got--;
	if (got > PASSWORD_MAX) {
		my_zlog_error("MQTT password file %s holds more than %zu bytes: refused", path.c_str(), PASSWORD_MAX);
		return -1;
	}
	const char* bad = nullptr;
	if (std::memchr(buf, '\0', got))
		bad = "a NUL byte";
	else if (std::memchr(buf, '\r', got))
		bad = "a carriage return (CRLF line end?)";
	else if (std::memchr(buf, '\n', got))
		bad = "more than one line";
	if (bad) {
		my_zlog_error("MQTT password file %s holds %s: refused (one line, the password, with at most one newline at its end)",
			      path.c_str(), bad);
		return -1;
	}
	password.assign(buf, got);
	return 0;
}

int mqtt_tls_set(struct mosquitto* client)
{
	const Settings& s = settings();
	struct stat st;
	if (stat(s.broker_tls_ca.c_str(), &st) != 0) {
		my_zlog_error("MQTT TLS: CA %s cannot be read: %s", s.broker_tls_ca.c_str(), std::strerror(errno));
		return -1;
	}
	const bool ca_dir = S_ISDIR(st.st_mode);
	if (s.broker_tls_cert.empty() != s.broker_tls_key.empty()) {
		my_zlog_error("MQTT TLS: a client certificate needs its key and a key its certificate "
			      "(VEHICLED_BROKER_TLS_CERT, VEHICLED_BROKER_TLS_KEY)");
		return -1;
	}
	if (!s.broker_tls_key.empty()) {
		if (stat(s.broker_tls_key.c_str(), &st) != 0) {
			my_zlog_error("MQTT TLS key %s cannot be read: %s", s.broker_tls_key.c_str(), std::strerror(errno));
			return -1;
		}
		if (!owner_only("MQTT TLS key", s.broker_tls_key, st))
			return -1;
	}
	const char* cert = s.broker_tls_cert.empty() ? nullptr : s.broker_tls_cert.c_str();
	const char* key = s.broker_tls_key.empty() ? nullptr : s.broker_tls_key.c_str();
	int rc = mosquitto_tls_set(client, ca_dir ? nullptr : s.broker_tls_ca.c_str(),
				   ca_dir ? s.broker_tls_ca.c_str() : nullptr, cert, key, nullptr);
	// The broker's certificate is verified (1: SSL_VERIFY_PEER), and so is its name against
	// the host setting (not insecure); nothing older than TLS 1.2.
	if (rc == MOSQ_ERR_SUCCESS)
		rc = mosquitto_tls_opts_set(client, 1, "tlsv1.2", nullptr);
	if (rc == MOSQ_ERR_SUCCESS)
		rc = mosquitto_tls_insecure_set(client, false);
	if (rc != MOSQ_ERR_SUCCESS) {
		my_zlog_error("MQTT TLS set-up failed: %s", mosquitto_strerror(rc));
		return -1;
	}
	return 0;
}

std::string mqtt_tls_reason(const char* line, struct mosquitto* client)
{
	static const char PREFIX[] = "OpenSSL Error";
	if (!line || std::strncmp(line, PREFIX, sizeof PREFIX - 1) != 0)
		return "";
	// OpenSSL's "error:<code>:<library>:<function>:<reason>": the reason is the last field.
	const char* reason = std::strrchr(line, ':');
	std::string out = reason && reason[1] ? reason + 1 : line;
	while (!out.empty() && out.front() == ' ')
		out.erase(out.begin());
	if (!client)
		return out;
	SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(client));
	long verdict = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
	if (verdict != X509_V_OK)
		out += std::string(": ") + X509_verify_cert_error_string(verdict);
	return out;
}
