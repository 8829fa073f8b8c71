// How much of a received text may reach the log or a standard stream when nothing else bounds
// it: the first RECEIVED_TEXT_LOG_MAX bytes, cut before a UTF-8 character that would not fit
// whole, so that a peer can neither flood the journal nor leave half a character in it. Texts
// of a message are bounded by its size (MQTT_MESSAGE_MAX) and logged whole; this cut is for
// what comes from elsewhere (the topic a broker names). Used with "%.*s"; any thread.
#pragma once

#include <cstddef>

constexpr std::size_t RECEIVED_TEXT_LOG_MAX = 256;

// Bytes of text (zero-terminated, null reads as empty) to print: at most max, ending on a
// character boundary.
int log_cut(const char* text, std::size_t max = RECEIVED_TEXT_LOG_MAX);

// The same for a text of len bytes that need not be terminated.
int log_cut_len(const char* text, std::size_t len, std::size_t max = RECEIVED_TEXT_LOG_MAX);
