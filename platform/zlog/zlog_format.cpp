// Conversion specifiers: compiling a format text into pieces and rendering a record into a
// thread's buffer, with the per-thread cache that formats each time stamp's strftime part
// at most once per second.
#include "zlog_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace zlog {

namespace {

// Widths beyond this are a typing error, not a layout.
constexpr int MAX_WIDTH = 1024;

const char DEFAULT_DATE[] = "%Y-%m-%d %H:%M:%S";

// Time stamp text of one %d piece for one second: the strftime output of its parts joined,
// with the offsets where the milliseconds go.
struct date_text {
	// No clock reading equals this start value, so the first lookup in a fresh slot misses and
	// fills it.
	time_t sec = LLONG_MIN;
	std::string text;
	std::vector<size_t> msec_at;
};

// Each thread's time stamps: the broken-down local time of the last second seen and the text
// of each %d piece of the current configuration.
struct time_cache {
	uint64_t generation = 0;
	time_t sec = LLONG_MIN;
	struct tm tm {};
	std::vector<date_text> dates;
};

thread_local time_cache t_time;

// The broken-down time is kept apart from the %d texts, so several %d pieces rendered in the same
// second share one localtime_r call. The returned reference is to thread-local storage, and the
// next call with another second overwrites it.
const struct tm& local_tm(time_t sec)
{
	if (t_time.sec != sec) {
		localtime_r(&sec, &t_time.tm);
		t_time.sec = sec;
	}
	return t_time.tm;
}

void append_strftime(std::string* out, const std::string& pattern, const struct tm& tm)
{
	if (pattern.empty())
		return;
	char small[256];
	size_t n = strftime(small, sizeof small, pattern.c_str(), &tm);
	// strftime returns 0 both when the result is empty and when it does not fit, so a zero cannot
	// be told apart here and leads to the larger buffer. If that also gives 0, nothing is
	// appended.
	if (n > 0) {
		out->append(small, n);
		return;
	}
	// Empty output or a long one: try once with room for any sane pattern.
	std::string big(4096, '\0');
	n = strftime(big.data(), big.size(), pattern.c_str(), &tm);
	out->append(big.data(), n);
}

// Finds the piece's slot by its date_id and rebuilds the text only when the second differs from
// the cached one, in either direction. The milliseconds are left out of the text, because they
// change within the second; format_render puts them in at the msec_at offsets.
const date_text& date_for(const piece& p, const struct timespec& now, uint64_t generation)
{
	// Date ids are numbered anew for each configuration, so a slot filled under another generation
	// may belong to a different pattern and must not be reused.
	if (t_time.generation != generation) {
		t_time.dates.clear();
		t_time.generation = generation;
	}
	// Resizing can move the slots, so the reference to this one is taken only afterwards.
	if (t_time.dates.size() <= static_cast<size_t>(p.date_id))
		t_time.dates.resize(p.date_id + 1);
	date_text& d = t_time.dates[p.date_id];
	if (d.sec == now.tv_sec)
		return d;
	const struct tm& tm = local_tm(now.tv_sec);
	d.text.clear();
	d.msec_at.clear();
	for (size_t i = 0; i < p.date_parts.size(); i++) {
		if (i > 0)
			d.msec_at.push_back(d.text.size());
		append_strftime(&d.text, p.date_parts[i], tm);
	}
	d.sec = now.tv_sec;
	return d;
}

// The three digits of the milliseconds, at at.
inline void put_msec(char* at, const struct timespec& now)
{
	unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000) % 1000;
	at[0] = static_cast<char>('0' + ms / 100);
	at[1] = static_cast<char>('0' + ms / 10 % 10);
	at[2] = static_cast<char>('0' + ms % 10);
}

// Copies into the buffer where it has room, else through append (which cuts).
inline void put(buffer* buf, const char* s, size_t n)
{
	if (char* at = buf->room(n)) {
		std::memcpy(at, s, n);
		buf->grew(n);
	} else {
		buf->append(s, n);
	}
}

void append_msec(buffer* buf, const struct timespec& now)
{
	char digits[3];
	put_msec(digits, now);
	put(buf, digits, 3);
}

// A time stamp: its text for the second with the milliseconds between its parts, written in
// one piece where the buffer has room.
void append_date(buffer* buf, const date_text& d, const struct timespec& now)
{
	const size_t n = d.text.size() + 3 * d.msec_at.size();
	if (char* at = buf->room(n)) {
		size_t prev = 0;
		for (size_t m : d.msec_at) {
			std::memcpy(at, d.text.data() + prev, m - prev);
			at += m - prev;
			put_msec(at, now);
			at += 3;
			prev = m;
		}
		std::memcpy(at, d.text.data() + prev, d.text.size() - prev);
		buf->grew(n);
		return;
	}
	size_t prev = 0;
	for (size_t m : d.msec_at) {
		buf->append(d.text.data() + prev, m - prev);
		append_msec(buf, now);
		prev = m;
	}
	buf->append(d.text.data() + prev, d.text.size() - prev);
}

void append_long(buffer* buf, long v)
{
	char digits[24];
	int n = snprintf(digits, sizeof digits, "%ld", v);
	put(buf, digits, static_cast<size_t>(n));
}

void append_level(buffer* buf, int level, bool upper)
{
	const char* name = upper ? level_name_upper(level) : level_name_lower(level);
	put(buf, name, strlen(name));
}

// Splits the pattern of %d(...) at each %ms; "%%" stays for strftime.
bool split_date(const std::string& pattern, piece* p, std::string* why)
{
	// One empty part is there from the start, so back() is valid at once. A "%ms" at either end of
	// the pattern leaves an empty part, which append_strftime skips.
	p->date_parts.assign(1, std::string());
	for (size_t j = 0; j < pattern.size(); j++) {
		char c = pattern[j];
		if (c != '%') {
			p->date_parts.back() += c;
			continue;
		}
		if (j + 1 >= pattern.size()) {
			*why = "lone '%' at the end of %d(" + pattern + ")";
			return false;
		}
		// This test has to come before the general pair below, or strftime would see %m, the
		// month, followed by an "s".
		if (pattern.compare(j, 3, "%ms") == 0) {
			p->date_parts.emplace_back();
			j += 2;
			continue;
		}
		// Both characters are taken together, so the second '%' of "%%" is not read as the start
		// of a specifier: "%%ms" stays literal text.
		p->date_parts.back() += c;
		p->date_parts.back() += pattern[++j];
	}
	return true;
}

} // namespace

const char* level_name_upper(int level)
{
	switch (level) {
	case ZLOG_LEVEL_DEBUG:
		return "DEBUG";
	case ZLOG_LEVEL_INFO:
		return "INFO";
	case ZLOG_LEVEL_NOTICE:
		return "NOTICE";
	case ZLOG_LEVEL_WARN:
		return "WARN";
	case ZLOG_LEVEL_ERROR:
		return "ERROR";
	case ZLOG_LEVEL_FATAL:
		return "FATAL";
	default:
		return "UNKNOWN";
	}
}

const char* level_name_lower(int level)
{
	switch (level) {
	case ZLOG_LEVEL_DEBUG:
		return "debug";
	case ZLOG_LEVEL_INFO:
		return "info";
	case ZLOG_LEVEL_NOTICE:
		return "notice";
	case ZLOG_LEVEL_WARN:
		return "warn";
	case ZLOG_LEVEL_ERROR:
		return "error";
	case ZLOG_LEVEL_FATAL:
		return "fatal";
	default:
		return "unknown";
	}
}

bool format_compile(const std::string& text, int* date_ids, format* out, std::string* why)
{
	out->pieces.clear();
	std::string literal;
	auto flush_literal = [&]() {
		if (literal.empty())
			return;
		piece p;
		p.text = literal;
		out->pieces.push_back(std::move(p));
		literal.clear();
	};
	size_t i = 0;
	const size_t n = text.size();
	while (i < n) {
		char c = text[i++];
		if (c != '%') {
			literal += c;
			continue;
		}
		if (i < n && text[i] == '%') {
			literal += '%';
			i++;
			continue;
		}
		flush_literal();
		piece p;
		if (i < n && text[i] == '-') {
			p.left = true;
			i++;
		}
		while (i < n && text[i] >= '0' && text[i] <= '9') {
			p.width = p.width * 10 + (text[i++] - '0');
			if (p.width > MAX_WIDTH) {
				*why = "width too large in \"" + text + "\"";
				return false;
			}
		}
		if (i < n && text[i] == '.') {
			i++;
			p.precision = 0;
			while (i < n && text[i] >= '0' && text[i] <= '9') {
				p.precision = p.precision * 10 + (text[i++] - '0');
				if (p.precision > MAX_WIDTH) {
					*why = "precision too large in \"" + text + "\"";
					return false;
				}
			}
		}
		if (i >= n) {
			*why = "conversion specifier missing at the end of \"" + text + "\"";
			return false;
		}
		char conv = text[i++];
		switch (conv) {
		case 'd': {
			std::string pattern = DEFAULT_DATE;
			if (i < n && text[i] == '(') {
				size_t close = text.find(')', i + 1);
				if (close == std::string::npos) {
					*why = "missing ')' after %d( in \"" + text + "\"";
					return false;
				}
				pattern = text.substr(i + 1, close - i - 1);
				i = close + 1;
			}
			p.kind = piece_kind::date;
			if (!split_date(pattern, &p, why))
				return false;
			p.date_id = (*date_ids)++;
			break;
		}
		case 'm':
			if (i < n && text[i] == 's') {
				p.kind = piece_kind::msec;
				i++;
			} else {
				p.kind = piece_kind::message;
			}
			break;
		case 'V':
			p.kind = piece_kind::level_upper;
			break;
		case 'v':
			p.kind = piece_kind::level_lower;
			break;
		case 'c':
			p.kind = piece_kind::category;
			break;
		case 'F':
			p.kind = piece_kind::file;
			break;
		case 'L':
			p.kind = piece_kind::line;
			break;
		case 'U':
			p.kind = piece_kind::func;
			break;
		case 'n':
			p.kind = piece_kind::newline;
			break;
		case 'p':
			p.kind = piece_kind::pid;
			break;
		default:
			*why = std::string("unknown conversion specifier %") + conv + " in \"" + text + "\"";
			return false;
		}
		out->pieces.push_back(std::move(p));
	}
	flush_literal();
	if (!out->pieces.empty()) {
		const piece& last = out->pieces.back();
		out->ends_with_newline = last.kind == piece_kind::newline ||
					 (last.kind == piece_kind::literal && last.text.back() == '\n');
	}
	out->kept_prefix = 0;
	for (size_t k = 0; k < out->pieces.size(); k++) {
		const piece& p = out->pieces[k];
		if (p.kind == piece_kind::message) {
			out->kept_prefix = k;
			break;
		}
		if (p.width > 0 || p.precision >= 0 || p.kind == piece_kind::pid)
			break;
	}
	out->plain_tail = false;
	if (out->kept_prefix > 0) {
		auto plain = [](const piece& p, piece_kind kind) {
			return p.kind == kind && p.width == 0 && p.precision < 0;
		};
		const size_t rest = out->pieces.size() - out->kept_prefix;
		const piece& m = out->pieces[out->kept_prefix];
		out->plain_tail = plain(m, piece_kind::message) &&
				  (rest == 1 || (rest == 2 && plain(out->pieces.back(), piece_kind::newline)));
	}
	return true;
}

namespace {

// The text of a format's kept prefix (format::kept_prefix) for one second, level and call
// site, with the offsets of its milliseconds: a record of the front-end's then copies it and
// puts in its three digits. Each thread keeps one per level slot (prefix_slot): a received
// command's records change level from one to the next (debug, notice, debug, info...).
struct prefix_key {
	const format* f = nullptr; // null: nothing kept
	uint64_t generation = 0;
	time_t sec = LLONG_MIN;
	int level = 0;
	const char* category = nullptr;
	size_t category_len = 0;
	const char* file = nullptr;
	size_t file_len = 0;
	const char* func = nullptr;
	size_t func_len = 0;
	long line = 0;
	bool operator==(const prefix_key&) const = default;
};

inline prefix_key key_of(const format& f, const record& r, uint64_t generation)
{
	return {&f, generation, r.now.tv_sec, r.level, r.category, r.category_len, r.file, r.file_len, r.func, r.func_len, r.line};
}

struct prefix_text {
	prefix_key key;
	std::string text;
	std::vector<size_t> msec_at;
};

constexpr size_t PREFIX_SLOTS = 8;
thread_local prefix_text t_prefix[PREFIX_SLOTS];

// The slot of a level: each of the six named levels has its own.
inline prefix_text& prefix_slot(int level)
{
	return t_prefix[static_cast<unsigned>(level) / 20 % PREFIX_SLOTS];
}

void build_prefix(prefix_text& t, const prefix_key& key, const format& f, const record& r, uint64_t generation)
{
	t.key = prefix_key{}; // not valid while it is built
	t.text.clear();
	t.msec_at.clear();
	for (size_t k = 0; k < f.kept_prefix; k++) {
		const piece& p = f.pieces[k];
		switch (p.kind) {
		case piece_kind::literal:
			t.text += p.text;
			break;
		case piece_kind::date: {
			const date_text& d = date_for(p, r.now, generation);
			size_t prev = 0;
			for (size_t m : d.msec_at) {
				t.text.append(d.text, prev, m - prev);
				t.msec_at.push_back(t.text.size());
				t.text.append("000");
				prev = m;
			}
			t.text.append(d.text, prev, std::string::npos);
			break;
		}
		case piece_kind::msec:
			t.msec_at.push_back(t.text.size());
			t.text.append("000");
			break;
		case piece_kind::level_upper:
			t.text += level_name_upper(r.level);
			break;
		case piece_kind::level_lower:
			t.text += level_name_lower(r.level);
			break;
		case piece_kind::category:
			t.text.append(r.category, r.category_len);
			break;
		case piece_kind::file:
			t.text.append(r.file, r.file_len);
			break;
		case piece_kind::line:
			t.text += std::to_string(r.line);
			break;
		case piece_kind::func:
			t.text.append(r.func, r.func_len);
			break;
		case piece_kind::newline:
			t.text += '\n';
			break;
		case piece_kind::message:
		case piece_kind::pid:
			break; // not in a kept prefix
		}
	}
	t.key = key;
}

// Copies the kept prefix of the record in, its milliseconds put in; false when the buffer has
// no room for it (then the pieces are rendered one by one, and cut where the limit falls).
bool put_prefix(const format& f, const record& r, uint64_t generation, buffer* buf)
{
	prefix_text& t = prefix_slot(r.level);
	const prefix_key key = key_of(f, r, generation);
	if (!(t.key == key))
		build_prefix(t, key, f, r, generation);
	char* at = buf->room(t.text.size());
	if (!at)
		return false;
	std::memcpy(at, t.text.data(), t.text.size());
	for (size_t m : t.msec_at)
		put_msec(at + m, r.now);
	buf->grew(t.text.size());
	return true;
}

} // namespace

// One pass over the pieces, each written straight into the buffer where it has room; only
// a piece with a width or a precision is gone over again, to pad or cut it. The pieces
// before the message, the same for every record of a second, a level and a call site, are
// copied in one piece from the thread's last rendering of them.
void format_render(const format& f, const record& r, uint64_t generation, buffer* buf)
{
	size_t first = 0;
	if (f.kept_prefix > 0 && put_prefix(f, r, generation, buf)) {
		if (f.plain_tail) {
			buf->append_vprintf(r.format, *r.args);
			if (f.pieces.size() - f.kept_prefix == 2)
				put(buf, "\n", 1);
			return;
		}
		first = f.kept_prefix;
	}
	for (size_t k = first; k < f.pieces.size(); k++) {
		const piece& p = f.pieces[k];
		size_t from = buf->size();
		switch (p.kind) {
		case piece_kind::literal:
			put(buf, p.text.data(), p.text.size());
			break;
		case piece_kind::date:
			append_date(buf, date_for(p, r.now, generation), r.now);
			break;
		case piece_kind::msec:
			append_msec(buf, r.now);
			break;
		case piece_kind::level_upper:
			append_level(buf, r.level, true);
			break;
		case piece_kind::level_lower:
			append_level(buf, r.level, false);
			break;
		case piece_kind::category:
			put(buf, r.category, r.category_len);
			break;
		case piece_kind::file:
			put(buf, r.file, r.file_len);
			break;
		case piece_kind::line:
			append_long(buf, r.line);
			break;
		case piece_kind::func:
			put(buf, r.func, r.func_len);
			break;
		case piece_kind::message:
			buf->append_vprintf(r.format, *r.args);
			break;
		case piece_kind::newline:
			put(buf, "\n", 1);
			break;
		case piece_kind::pid:
			append_long(buf, static_cast<long>(getpid()));
			break;
		}
		if (buf->cut())
			return;
		if (p.width > 0 || p.precision >= 0)
			buf->pad(from, p.width, p.left, p.precision);
	}
}

buffer::~buffer()
{
	free(data_);
}

void buffer::restart(size_t min, size_t max)
{
	if (cap_ > max + 2) {
		free(data_);
		data_ = nullptr;
		cap_ = 0;
	}
	if (cap_ < min + 1)
		reserve(min);
}

void buffer::release()
{
	free(data_);
	data_ = nullptr;
	cap_ = 0;
	len_ = 0;
}

// Makes room for n bytes and a terminating NUL. Capacity doubles where that is enough, so 1025
// bytes asked to hold 1500 become 2050, but stops at limit_ + 2: the limit, the first byte cut off
// and a NUL. A request beyond that fails, and on failure the old contents stay valid.
bool buffer::reserve(size_t n)
{
	if (n + 1 <= cap_)
		return true;
	size_t want = cap_ * 2 > n + 1 ? cap_ * 2 : n + 1;
	if (want > limit_ + 2)
		want = limit_ + 2;
	if (want < n + 1)
		return false;
	char* grown = static_cast<char*>(realloc(data_, want));
	if (!grown)
		return false;
	data_ = grown;
	cap_ = want;
	return true;
}

void buffer::set_cut()
{
	cut_ = true;
	len_ = limit_;
}

// Out of memory: the record ends where it is.
void buffer::fail()
{
	cut_ = true;
	if (!data_) {
		len_ = 0;
		limit_ = 0;
		return;
	}
	// With the limit lowered to the present length, finish() finds the NUL written below where it
	// expects the first byte cut off.
	limit_ = len_;
	data_[len_] = '\0';
}

void buffer::append(const char* s, size_t n)
{
	if (cut_ || n == 0)
		return;
	if (len_ + n > limit_) {
		// Keep what fits and the first byte cut off, for finish().
		size_t fits = limit_ - len_;
		if (!reserve(limit_ + 1)) {
			fail();
			return;
		}
		// With a limit of 10, 8 bytes held and 5 to add, 2 fit and 3 are copied; data_[10] is then
		// the first byte lost and the length becomes 10.
		memcpy(data_ + len_, s, fits + 1);
		set_cut();
		return;
	}
	if (!reserve(len_ + n)) {
		fail();
		return;
	}
	memcpy(data_ + len_, s, n);
	len_ += n;
}

void buffer::append_spaces(size_t n)
{
	static const char spaces[] = "                                ";
	while (n > 0 && !cut_) {
		size_t k = n < sizeof spaces - 1 ? n : sizeof spaces - 1;
		append(spaces, k);
		n -= k;
	}
}

void buffer::append_vprintf(const char* format, va_list args)
{
	// Both formatters below write straight into data_, so there has to be an allocation already.
	if (cut_ || !data_)
		return;
	va_list ap;
	// Each formatting pass consumes its va_list, so each gets a copy. The caller's list stays
	// unread, and the same record can be rendered again in another format.
	va_copy(ap, args);
	size_t plain = 0;
	bool done = format_plain(data_ + len_, cap_ - len_, &plain, format, ap);
	va_end(ap);
	if (done) {
		len_ += plain;
		return;
	}
	va_copy(ap, args);
	int n = vsnprintf(data_ + len_, cap_ - len_, format, ap);
	va_end(ap);
	// A formatting error leaves the length as it was, so the message is missing but the rest of
	// the record continues.
	if (n < 0)
		return;
	if (static_cast<size_t>(n) < cap_ - len_) {
		len_ += static_cast<size_t>(n);
		return;
	}
	// Too long for the buffer as it is: grow to the message's size, or up to one byte past
	// buffer max when it is longer than that.
	size_t need = len_ + static_cast<size_t>(n);
	bool cut = need > limit_;
	if (cut)
		need = limit_ + 1;
	if (!reserve(need)) {
		fail();
		return;
	}
	va_copy(ap, args);
	vsnprintf(data_ + len_, cap_ - len_, format, ap);
	va_end(ap);
	if (cut)
		set_cut();
	else
		len_ += static_cast<size_t>(n);
}

// Precision cuts first and width then fills, both counted in bytes: width 5 and precision 3 turn
// "network" into "net" with two spaces before it.
void buffer::pad(size_t from, int width, bool left, int precision)
{
	if (cut_)
		return;
	size_t n = len_ - from;
	if (precision >= 0 && n > static_cast<size_t>(precision)) {
		len_ = from + static_cast<size_t>(precision);
		n = len_ - from;
	}
	if (static_cast<size_t>(width) <= n)
		return;
	size_t fill = static_cast<size_t>(width) - n;
	// Text is shifted right only when the result fits. Otherwise the spaces go behind it through
	// append(), which handles the limit and a failed allocation.
	if (left || len_ + fill > limit_ || !reserve(len_ + fill)) {
		append_spaces(fill);
		return;
	}
	// Source and target overlap when the fill is shorter than the text, hence memmove.
	memmove(data_ + from + fill, data_ + from, n);
	memset(data_ + from, ' ', fill);
	len_ += fill;
}

void buffer::finish(bool ends_with_newline)
{
	if (!cut_ || !data_ || limit_ == 0)
		return;
	// data_[keep] is the first byte left out; when it continues a UTF-8 character, that
	// whole character goes.
	size_t keep = ends_with_newline ? limit_ - 1 : limit_;
	// Continuation bytes have the form 10xxxxxx. If a two-byte character lies at offsets 9 and 10
	// and the limit is 10, data_[10] is a continuation, so keep drops to 9 and the character's
	// first byte goes too.
	while (keep > 0 && (static_cast<unsigned char>(data_[keep]) & 0xC0) == 0x80)
		keep--;
	len_ = keep;
	if (ends_with_newline)
		data_[len_++] = '\n';
}

} // namespace zlog
