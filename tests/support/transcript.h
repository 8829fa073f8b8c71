// Transcripts: the controller's log read back as records (level and text, in order), compared
// whole with the records a test expects, a failure showing both sequences side by side; and
// the capture of this process's standard error around a call. Used by the suites on their own
// thread; the log is read through TempHome::log(), which drains the writer first.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// One log record. In an expected record, "<*>" in the text stands for any run of characters
// (a random identifier, a time stamp).
struct LogRecord {
	std::string level; // DEBUG, INFO, NOTICE, WARN, ERROR, FATAL
	std::string text;  // the message, line ends inside it kept
	bool operator==(const LogRecord&) const = default;
};
using Transcript = std::vector<LogRecord>;

std::ostream& operator<<(std::ostream& out, const LogRecord& record);

// The records of a log text in the file's format ("%d(...) [%V] %m%n"). A line that does not
// open a record continues the text of the one before.
Transcript parse_log(const std::string& log);

// True when text matches pattern, where "<*>" in pattern matches any run of characters.
bool text_matches(const std::string& pattern, const std::string& text);

// Success when actual holds exactly the expected records, in order; otherwise the two
// sequences side by side, aligned where they agree.
::testing::AssertionResult same_transcript(const Transcript& expected, const Transcript& actual);

// The records a home's log gained since the previous take() (or since construction).
class LogTail {
public:
	explicit LogTail(const TempHome& home);
	Transcript take();

private:
	const TempHome& home_;
	std::size_t mark_ = 0;
};

// Standard error (file descriptor 2) goes to a temporary file while alive; take() returns
// what was written since the previous take().
class StderrCapture {
public:
	StderrCapture();
	~StderrCapture();
	StderrCapture(const StderrCapture&) = delete;
	StderrCapture& operator=(const StderrCapture&) = delete;
	std::string take();

private:
	int saved_ = -1;
	std::string path_;
	std::size_t mark_ = 0;
};

} // namespace testsupport
