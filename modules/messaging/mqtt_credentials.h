// What the MQTT client proves itself with: the user name (VEHICLED_BROKER_USER, where "@id"
// stands for this run's device identifier, less a line end), the password
// (VEHICLED_BROKER_PASSWORD, or the owner-only file VEHICLED_BROKER_PASSWORD_FILE read at each
// connect) and the opt-in TLS link (VEHICLED_BROKER_TLS_CA, _CERT, _KEY: the broker verified
// against the CA and the host name, TLS 1.2 or later). Called by mqtt_create on the MQTT thread,
// and by the library's log callback for the reason of a failed handshake. The password is never
// logged.
#pragma once

#include <string>

struct mosquitto;

// The user name sent in CONNECT (empty: none).
const std::string& mqtt_user_name();

// The password into password: 0, or -1 after an error line when the password file cannot be
// used (missing, not a regular file, readable or writable by others, too long, holding a NUL, a
// CR or a second line; one trailing newline is not part of the password).
int mqtt_credentials(std::string& password);

// TLS on client from the settings: 0, or -1 after an error line (a key file readable by
// others, a certificate without its key, a CA the library refuses).
int mqtt_tls_set(struct mosquitto* client);

// The reason in one of the library's OpenSSL error lines ("OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed" gives "certificate verify failed"), with the
// certificate check's own verdict after a colon when the handshake of client is still at hand
// (": certificate has expired"); empty for any other line.
std::string mqtt_tls_reason(const char* library_line, struct mosquitto* client = nullptr);
