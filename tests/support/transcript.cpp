// Transcripts of the controller's log and the capture of standard error.
#include "transcript.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace {

// Reads log text back into records, compares them with expected ones, and collects what is written
// to standard error. A tail remembers how many bytes it has seen and hands only the newer ones to
// the parser, whose records then go to the comparison. The comparison first checks record by
// record, and only on a difference does it align the two sequences and print them in columns. Both
// the log tail and the stderr capture keep a byte mark that each take moves to the current end, so
// a take consumes what it returns.
const char* const LEVELS[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL"};

// The length of the record head ("2027-01-04 09:37:43.123 [INFO] ") at line, and its level;
// 0 when the line does not open a record.
std::size_t record_head(const std::string& log, std::size_t line, std::string& level)
{
	// A 'd' stands for one digit; other characters must match exactly. The shape covers 25 bytes,
	// so with "INFO] " the head is 31 bytes long.
	static const char shape[] = "dddd-dd-dd dd:dd:dd.ddd [";
	std::size_t at = line;
	for (const char* s = shape; *s; s++, at++) {
		if (at >= log.size())
			return 0;
		char c = log[at];
		// isdigit is undefined for negative char values, which UTF-8 bytes can be, hence the cast.
		if (*s == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != *s)
			return 0;
	}
	for (const char* name : LEVELS) {
		std::string tail = std::string(name) + "] ";
		if (log.compare(at, tail.size(), tail) == 0) {
			level = name;
			return at + tail.size() - line;
		}
	}
	return 0;
}

// Display width of a UTF-8 text: wide (CJK, emoji) characters take two columns.
std::size_t width(const std::string& text)
{
	std::size_t w = 0;
	for (std::size_t i = 0; i < text.size();) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
		// The mask keeps the lead byte's payload bits. For "°" (C2 B0), 0xC2 & 0x1F gives 2, and
		// the loop below makes (2 << 6) | 0x30 = 0xB0, one column.
		uint32_t cp = len == 1 ? c : c & (0x7F >> len);
		for (std::size_t k = 1; k < len && i + k < text.size(); k++)
			cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
		w += cp >= 0x1100 && !(cp >= 0xFE00 && cp <= 0xFE0F) ? 2 : 1;
		i += len;
	}
	return w;
}

// One record as a single line of the side-by-side view: line ends shown as \n, long texts
// cut so the two columns stay readable.
std::string shown(const LogRecord& r)
{
	std::string text;
	for (char c : r.text)
		text += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
	if (text.size() > 150) {
		std::size_t cut = 150;
		// Steps back over UTF-8 continuation bytes so the cut doesn't split a character.
		while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
			cut--;
		text = text.substr(0, cut) + "...(" + std::to_string(r.text.size()) + " bytes)";
	}
	return "[" + r.level + "] " + text;
}

// The order of arguments matters: "<*>" is a wildcard only in the expected text, and the level
// must be equal.
bool record_matches(const LogRecord& expected, const LogRecord& actual)
{
	return expected.level == actual.level && text_matches(expected.text, actual.text);
}

} // namespace

std::ostream& operator<<(std::ostream& out, const LogRecord& record)
{
	return out << shown(record);
}

Transcript parse_log(const std::string& log)
{
	Transcript records;
	std::size_t line = 0;
	std::string level;
	while (line < log.size()) {
		std::size_t end = log.find('\n', line);
		if (end == std::string::npos)
			end = log.size();
		std::size_t head = record_head(log, line, level);
		if (head) {
			records.push_back({level, log.substr(line + head, end - line - head)});
		} else if (!records.empty()) {
			records.back().text += "\n" + log.substr(line, end - line);
		} else {
			// Text before the first record head is kept under level "?", so it shows up in a
			// comparison instead of vanishing.
			records.push_back({"?", log.substr(line, end - line)});
		}
		line = end + 1;
	}
	return records;
}

bool text_matches(const std::string& pattern, const std::string& text)
{
	static const std::string any = "<*>";
	std::size_t star = pattern.find(any);
	if (star == std::string::npos)
		return pattern == text;
	if (text.compare(0, star, pattern, 0, star) != 0 || text.size() < star)
		return false;
	std::string rest = pattern.substr(star + any.size());
	// Tries each possible end of the wildcard, including the end of the text, so a trailing "<*>"
	// can match nothing or everything left. With "id <*> ok" and "id 7 ok", from = 3 fails and
	// from = 4 leaves " ok", which matches.
	for (std::size_t from = star; from <= text.size(); from++)
		if (text_matches(rest, text.substr(from)))
			return true;
	return false;
}

::testing::AssertionResult same_transcript(const Transcript& expected, const Transcript& actual)
{
	const std::size_t n = expected.size(), m = actual.size();
	bool same = n == m;
	for (std::size_t i = 0; same && i < n; i++)
		same = record_matches(expected[i], actual[i]);
	if (same)
		return ::testing::AssertionSuccess();

	// Longest common subsequence, so that one missing or extra record shows as one row.
	std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
	// Filled from the ends backwards: lcs[i][j] is the best match count for the records from i and
	// j on, and the extra row and column of zeros are the empty tails.
	for (std::size_t i = n; i-- > 0;)
		for (std::size_t j = m; j-- > 0;)
			lcs[i][j] = record_matches(expected[i], actual[j]) ? lcs[i + 1][j + 1] + 1
									   : std::max(lcs[i + 1][j], lcs[i][j + 1]);
	struct Row {
		char mark;
		std::string left, right;
	};
	std::vector<Row> rows;
	std::size_t i = 0, j = 0;
	while (i < n || j < m) {
		if (i < n && j < m && record_matches(expected[i], actual[j])) {
			rows.push_back({' ', shown(expected[i++]), shown(actual[j++])});
		} else if (i < n && j < m && lcs[i + 1][j + 1] == lcs[i][j]) {
			rows.push_back({'!', shown(expected[i++]), shown(actual[j++])}); // changed in place
		} else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
			rows.push_back({'+', "", shown(actual[j++])});
		} else {
			rows.push_back({'-', shown(expected[i++]), ""});
		}
	}
	// Starts at the length of "expected"; the cap of 90 keeps one long record from widening every
	// row.
	std::size_t left = 8;
	for (const Row& r : rows)
		left = std::max(left, std::min<std::size_t>(width(r.left), 90));
	std::ostringstream out;
	// The comparison guards the unsigned subtraction for texts wider than the column.
	auto pad = [&](const std::string& s) { return s + std::string(left > width(s) ? left - width(s) : 0, ' '); };
	out << "log records differ (" << n << " expected, " << m << " logged; - missing, + extra, ! differs)\n";
	out << "  " << pad("expected") << " | logged\n";
	for (const Row& r : rows)
		out << r.mark << ' ' << pad(r.left) << " | " << r.right << "\n";
	return ::testing::AssertionFailure() << out.str();
}

// Keeps a reference, so the home must outlive the tail.
LogTail::LogTail(const TempHome& home) : home_(home)
{
	mark_ = home_.log().size();
}

Transcript LogTail::take()
{
	std::string log = home_.log();
	std::string fresh = log.size() > mark_ ? log.substr(mark_) : "";
	mark_ = log.size();
	return parse_log(fresh);
}

StderrCapture::StderrCapture() : path_(make_temp_dir("vehicled-stderr") + "/stderr")
{
	// Flushes text buffered earlier to the old destination, so it doesn't land in the capture.
	std::fflush(stderr);
	int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
	if (fd < 0)
		throw std::runtime_error("cannot open " + path_);
	saved_ = dup(STDERR_FILENO);
	dup2(fd, STDERR_FILENO);
	close(fd);
}

StderrCapture::~StderrCapture()
{
	// Flush before restoring, or buffered text from the capture's lifetime would reach the real
	// standard error.
	std::fflush(stderr);
	dup2(saved_, STDERR_FILENO);
	close(saved_);
	std::string dir = path_.substr(0, path_.rfind('/'));
	remove_tree(dir);
}

std::string StderrCapture::take()
{
	std::fflush(stderr);
	std::string all = read_file(path_);
	std::string fresh = all.size() > mark_ ? all.substr(mark_) : "";
	mark_ = all.size();
	return fresh;
}

} // namespace testsupport
