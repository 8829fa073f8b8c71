// Figures of one fleet run from its recordings; see fleet_analysis.h.
#include "fleet_analysis.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace fleet {

namespace {

// Stamps and spans are kept in integer nanoseconds up to the point where a figure is written. Only
// then are they divided into milliseconds or seconds as doubles.
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;

// Splits on runs of white space, so tabs and repeated blanks leave no empty words. A blank line
// gives an empty vector.
std::vector<std::string> words(const std::string& line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

bool starts_with(const std::string& s, const char* prefix)
{
	// Searching backwards from position 0 can only match at the very start, so the rest of a long
	// log line is not scanned.
	return s.rfind(prefix, 0) == 0;
}

// One row of vehicles.txt. The broker name is compared with those in the events, the connection
// attempts and the bridge spans, so all recordings must spell it alike. The trace path is already
// resolved against the run directory.
struct Vehicle {
	std::string id;
	std::string broker;
	std::string trace;
};

struct Event {
	int64_t t;
	std::vector<std::string> args;	// args[0] is the event's name
};

// A file that cannot be opened gives no rows, just like an empty one. Blank lines are dropped, so
// callers may read the first word of a row without a check, but must test the size before reading
// further ones.
std::vector<std::vector<std::string>> read_rows(const std::string& path)
{
	std::vector<std::vector<std::string>> rows;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		auto w = words(line);
		if (!w.empty())
			rows.push_back(std::move(w));
	}
	return rows;
}

int64_t to_i64(const std::string& s)
{
	// Text without leading digits gives 0 rather than an error, so a malformed stamp lands at time
	// zero.
	return std::strtoll(s.c_str(), nullptr, 10);
}

// Per-vehicle first stamp in `stamps` at or after `from`; -1 when none.
int64_t first_at_or_after(const std::vector<Interval>& spans, int64_t from)
{
	// All spans are looked at because they are stored in the order they ended, not began. A span
	// already open at `from` does not count: with spans 5-20 and 30-40 and from = 10 the result is
	// 30.
	int64_t best = -1;
	for (const Interval& s : spans)
		if (s.begin >= from && (best < 0 || s.begin < best))
			best = s.begin;
	return best;
}

// Writes the "key value" lines that read_result splits again at white space, so neither keys nor
// values may contain blanks. It does not own the file; analyze opens and closes it.
struct Writer {
	std::FILE* f;
	void num(const std::string& key, double v) { std::fprintf(f, "%s %.6g\n", key.c_str(), v); }
	void text(const std::string& key, const std::string& v) { std::fprintf(f, "%s %s\n", key.c_str(), v.c_str()); }
};

std::string join(const std::vector<int>& v)
{
	std::string s;
	for (size_t i = 0; i < v.size(); i++) {
		if (i)
			s += ",";
		s += std::to_string(v[i]);
	}
	// The dash keeps the line at two words; read_result drops a key that has no value. {3, 0, 2}
	// becomes "3,0,2".
	return s.empty() ? "-" : s;
}

// Writes p50/p99/max of the delays (ms) of a reconnection round, and the count missing.
void write_round(Writer& w, const std::string& key, const std::vector<double>& ms, int missing)
{
	// Vehicles that never came back are not among the delays, so these figures can look good while
	// many are missing; read them together with the missing count.
	w.num(key + ".p50_s", percentile(ms, 50) / 1000.0);
	w.num(key + ".p99_s", percentile(ms, 99) / 1000.0);
	w.num(key + ".max_s", ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()) / 1000.0);
	w.num(key + ".missing", missing);
}

} // namespace

// A single span must hold the whole range. Spans 0-5 and 5-10 do not cover 3-7, which is how a
// reconnection in the middle of a command's grace excuses that command.
bool covered(const std::vector<Interval>& spans, int64_t from, int64_t to)
{
	for (const Interval& s : spans)
		if (s.begin <= from && s.end >= to)
			return true;
	return false;
}

// Both ends are inclusive, so sharing one instant is enough: span 0-5 touches 5-9.
bool touches(const std::vector<Interval>& spans, int64_t from, int64_t to)
{
	for (const Interval& s : spans)
		if (s.begin <= to && s.end >= from)
			return true;
	return false;
}

double percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	// For 10 values, p = 50 gives rank 5, the fifth smallest, and p = 99 gives ceil(9.9) = 10, the
	// largest. With few samples the p99 is therefore simply the maximum.
	size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
	// p = 0 gives rank 0, and the subtraction below would then wrap around.
	if (rank < 1)
		rank = 1;
	return values[std::min(rank, values.size()) - 1];
}

// Starts the span of a client at its first granted subscription. open_ and open_since_ share the
// client id as key and must be filled and erased together, since end() reads both.
void SubscriptionLog::open(int64_t t, const std::string& broker, const std::string& client,
			   const std::string& name)
{
	if (open_.count(client))
		return;	// the second topic of the same session
	open_[client] = Open{name, broker};
	open_since_[client] = t;
}

void SubscriptionLog::end(int64_t t, const std::string& client)
{
	auto it = open_.find(client);
	// Disconnect lines also come for clients without an open span, such as those whose
	// subscription was not recognised or whose span broker_gone() has already ended.
	if (it == open_.end())
		return;
	// A span becomes visible in spans() only here, when it ends. The entry must be stored before
	// the erasures below, because its name is read through the iterator.
	spans_[it->second.name].push_back(Interval{open_since_[client], t});
	open_since_.erase(client);
	open_.erase(it);
}

// Sorts a log line by its form; the first form that fits handles it and other lines are ignored.
// Lines must come in time order, mixed with broker_gone() at the right places, because an ending
// only closes what earlier lines opened.
void SubscriptionLog::line(int64_t t, const std::string& broker, const std::string& text)
{
	auto w = words(text);
	if (w.empty())
		return;
	// "<client> <qos> <topic>": a granted subscription.
	if (w.size() == 3 && w[1].size() == 1 && std::isdigit(static_cast<unsigned char>(w[1][0])) &&
	    starts_with(w[2], "app2dev/")) {
		// 8 is the length of "app2dev/", so "app2dev/car7" gives "car7".
		std::string name = w[2].substr(8);
		if (name == "#")
			name = w[0];	// a bridge: known by its client id, the edge's name
		open(t, broker, w[0], name);
		return;
	}
	if (starts_with(text, "New client connected from ")) {
		// The user name is the text between the last "u'" and the next quote: "u'car7'" gives
		// "car7". Without a closing quote no connection is recorded.
		size_t u = text.rfind("u'");
		if (u != std::string::npos) {
			size_t q = text.find('\'', u + 2);
			if (q != std::string::npos)
				connects_[text.substr(u + 2, q - u - 2)].push_back(t);
		}
		return;
	}
	// A line saying "already connected" is left out on purpose: it must not end the span, even if
	// it also contains one of the other phrases.
	if (w.size() >= 3 && w[0] == "Client" && text.find("already connected") == std::string::npos &&
	    (text.find(" disconnected") != std::string::npos || text.find(" closed its connection") != std::string::npos ||
	     text.find("exceeded timeout") != std::string::npos)) {
		end(t, w[1]);
		return;
	}
	if (starts_with(text, "Socket error on client ") && w.size() >= 5) {
		// The fifth word is the client id with a comma attached. Unless the comma is removed,
		// end() finds no such client and the span stays open.
		std::string client = w[4];
		if (!client.empty() && client.back() == ',')
			client.pop_back();
		end(t, client);
	}
}

void SubscriptionLog::broker_gone(int64_t t, const std::string& broker)
{
	// The ids are collected first because end() erases from open_, which would invalidate the
	// iterator of a loop running over it.
	std::vector<std::string> gone;
	for (const auto& [client, o] : open_)
		if (o.broker == broker)
			gone.push_back(client);
	for (const std::string& c : gone)
		end(t, c);
}

// Must be called after the last line and before spans() is used; a subscription still held at the
// end of the run would otherwise not appear at all.
void SubscriptionLog::close(int64_t t)
{
	std::vector<std::string> all;
	for (const auto& kv : open_)
		all.push_back(kv.first);
	for (const std::string& c : all)
		end(t, c);
}

// An unknown name gives a shared empty vector instead of adding an entry. The reference is valid
// as long as this object lives.
const std::vector<Interval>& SubscriptionLog::spans(const std::string& name) const
{
	auto it = spans_.find(name);
	return it == spans_.end() ? none_ : it->second;
}

const std::vector<int64_t>& SubscriptionLog::connects(const std::string& name) const
{
	auto it = connects_.find(name);
	return it == connects_.end() ? no_connects_ : it->second;
}

// One forward pass over both lists, so both must be in ascending time order. Only sends that had
// to arrive take part; the others neither take a write nor count as lost. Sends at 100 and 200
// with writes at 130 and 230 give latencies of 30 and 30.
DriveResult match_drive(const std::vector<Send>& sends, const std::vector<int64_t>& writes,
			int64_t max_latency)
{
	DriveResult r;
	std::vector<bool> taken(writes.size(), false);
	size_t next = 0;	// first write that a later send may take
	for (const Send& s : sends) {
		if (!s.must_arrive)
			continue;
		r.must_arrive++;
		while (next < writes.size() && (taken[next] || writes[next] < s.t))
			next++;
		// A write that comes too late is not used up, so a later send may still take it. With a
		// limit of 60, sends at 100 and 180 and one write at 190, the first send is lost and the
		// second has a latency of 10.
		if (next < writes.size() && writes[next] - s.t <= max_latency) {
			taken[next] = true;
			if (s.steady)
				r.steady_latency_ms.push_back(static_cast<double>(writes[next] - s.t) / NS_PER_MS);
			next++;
		} else {
			r.lost++;
		}
	}
	return r;
}

// A trace that cannot be opened gives no writes, so every command to that vehicle that had to
// arrive counts as lost.
std::vector<int64_t> drive_writes(const std::string& trace_path, int64_t from)
{
	std::vector<int64_t> out;
	std::map<int, long> neutral;
	std::ifstream in(trace_path);
	std::string line;
	int drive_channel = -1;
	while (std::getline(in, line)) {
		// "<ns> pwmWrite <channel> <value>"
		size_t sp = line.find(' ');
		// The compared text is 9 characters long and starts after the blank at sp, so the channel
		// number starts at sp + 10.
		if (sp == std::string::npos || line.compare(sp + 1, 9, "pwmWrite ") != 0)
			continue;
		int64_t t = std::strtoll(line.c_str(), nullptr, 10);
		int channel = 0;
		long value = 0;
		if (std::sscanf(line.c_str() + sp + 10, "%d %ld", &channel, &value) != 2)
			continue;
		// The neutral value is learnt before the test against `from`, because the channel's first
		// write may lie well before the first command. Writes of 10, 10, 25, 10, 30, all late
		// enough, give two stamps, those of 25 and 30.
		auto it = neutral.find(channel);
		if (it == neutral.end()) {
			neutral[channel] = value;
			continue;
		}
		if (value == it->second || t < from)
			continue;
		// The first channel to leave neutral is kept for the rest of the trace; writes on other
		// channels are then ignored.
		if (drive_channel < 0)
			drive_channel = channel;
		if (channel == drive_channel)
			out.push_back(t);
	}
	return out;
}

std::vector<int> histogram(const std::vector<int64_t>& stamps, int64_t from, int64_t bin, int bins)
{
	// A negative count gives an empty histogram instead of a huge allocation.
	std::vector<int> h(static_cast<size_t>(std::max(bins, 0)), 0);
	for (int64_t t : stamps) {
		// Division rounds toward zero, so a stamp just before `from` would otherwise be counted in
		// bin 0.
		if (t < from)
			continue;
		// With from = 1000 and bin = 100, a stamp of 1250 falls into bin 2. Stamps past the last
		// bin are dropped, and bin must not be 0.
		int64_t i = (t - from) / bin;
		if (i < bins)
			h[static_cast<size_t>(i)]++;
	}
	return h;
}

// First reads the events, then replays broker log and kills into subscription spans, and then
// works out each group of figures from those spans and one more recording. Returns 2 when start or
// end is missing or the result cannot be opened. Failed checks are counted and printed in any
// case; `check` only decides whether they change the return value.
int analyze(const std::string& dir, const std::string& result_path, int64_t grace, bool check)
{
	std::vector<Vehicle> vehicles;
	for (auto& r : read_rows(dir + "/vehicles.txt"))
		if (r.size() >= 3)
			vehicles.push_back(Vehicle{r[0], r[1], r[2].front() == '/' ? r[2] : dir + "/" + r[2]});
	std::vector<Event> events;
	for (auto& r : read_rows(dir + "/events.txt"))
		if (r.size() >= 2)
			events.push_back(Event{to_i64(r[0]), std::vector<std::string>(r.begin() + 1, r.end())});
	// The loop below pairs each cut with the next heal, and kills.front() is later taken as the
	// first kill; both need time order.
	std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });

	// -1 means not seen. The first start counts, but the last end.
	int64_t t_start = -1, t_end = -1, steady_begin = -1, steady_end = -1;
	std::map<std::string, std::vector<Interval>> cuts;	// device -> spans of its link cut
	std::map<std::string, int64_t> cut_open;
	std::vector<Event> kills, restarts;
	for (const Event& e : events) {
		const std::string& n = e.args[0];
		if (n == "start" && t_start < 0)
			t_start = e.t;
		else if (n == "end")
			t_end = e.t;
		else if (n == "steady-begin")
			steady_begin = e.t;
		else if (n == "steady-end")
			steady_end = e.t;
		else if (n == "broker-kill" && e.args.size() >= 2)
			kills.push_back(e);
		else if (n == "broker-start" && e.args.size() >= 2)
			restarts.push_back(e);
		else if (n == "cut")
			for (size_t i = 1; i < e.args.size(); i++)
				cut_open[e.args[i]] = e.t;
		else if (n == "heal") {
			// A heal ends all open cuts, whatever devices it names. Clearing the list afterwards
			// keeps the next heal from closing the same cuts again.
			for (auto& [id, t] : cut_open)
				cuts[id].push_back(Interval{t, e.t});
			cut_open.clear();
		}
	}
	if (t_start < 0 || t_end < 0) {
		std::fprintf(stderr, "fleet: %s/events.txt lacks start or end\n", dir.c_str());
		return 2;
	}
	// A link never healed counts as cut until the end of the run.
	for (auto& [id, t] : cut_open)
		cuts[id].push_back(Interval{t, t_end});

	// Broker log lines and kills, merged in time order.
	struct Stamped {
		int64_t t;
		std::string broker;
		std::string text;	// empty: the broker was killed
	};
	std::vector<Stamped> log;
	{
		std::ifstream in(dir + "/broker-log.txt");
		std::string line;
		while (std::getline(in, line)) {
			size_t a = line.find(' ');
			// Passes npos on as it is; npos + 1 would wrap to 0 and restart the search at the
			// beginning of the line.
			size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
			if (b == std::string::npos)
				continue;
			// The text keeps its blanks: "5 core New client" gives stamp 5, broker "core" and text
			// "New client".
			log.push_back(Stamped{to_i64(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
		}
	}
	for (const Event& k : kills)
		log.push_back(Stamped{k.t, k.args[1], ""});
	// Kills were appended after the log lines, and the stable sort keeps that order for equal
	// stamps. A subscription logged in the same instant as the kill is thus opened first and then
	// ended by it.
	std::stable_sort(log.begin(), log.end(), [](const Stamped& a, const Stamped& b) { return a.t < b.t; });
	SubscriptionLog subs;
	for (const Stamped& s : log) {
		if (s.text.empty())
			subs.broker_gone(s.t, s.broker);
		else
			subs.line(s.t, s.broker, s.text);
	}
	subs.close(t_end);

	// The back-end's own connection.
	std::vector<Interval> backend_up;
	{
		// Not negative while the connection is up. A repeated "up" keeps the earlier stamp, and a
		// "down" without an "up" is ignored.
		int64_t up = -1;
		for (auto& r : read_rows(dir + "/backend.txt")) {
			if (r.size() < 2)
				continue;
			if (r[1] == "up" && up < 0)
				up = to_i64(r[0]);
			else if (r[1] == "down" && up >= 0) {
				backend_up.push_back(Interval{up, to_i64(r[0])});
				up = -1;
			}
		}
		if (up >= 0)
			backend_up.push_back(Interval{up, t_end});
	}

	// A span under a broker's own name exists only if a client of that name subscribed to
	// "app2dev/#", which is how a bridge shows itself. Commands then also need that bridge to be
	// up.
	bool bridged = false;
	for (const Vehicle& v : vehicles)
		if (!subs.spans(v.broker).empty())
			bridged = true;

	// Opening empties an existing result, so this comes after the check for start and end; a run
	// rejected there leaves the old file as it was.
	Writer w{std::fopen(result_path.c_str(), "w")};
	if (!w.f) {
		std::perror(result_path.c_str());
		return 2;
	}
	int failures = 0;
	auto fail = [&](const char* what, const std::string& detail) {
		std::fprintf(stderr, "fleet check failed: %s %s\n", what, detail.c_str());
		failures++;
	};
	w.num("vehicles", static_cast<double>(vehicles.size()));
	w.num("duration_s", static_cast<double>(t_end - t_start) / NS_PER_S);

	// Connected and subscribed after the start.
	{
		std::vector<double> ms;
		int missing = 0;
		for (const Vehicle& v : vehicles) {
			int64_t t = first_at_or_after(subs.spans(v.id), t_start);
			if (t < 0) {
				missing++;
				fail("never subscribed after start:", v.id);
			} else
				ms.push_back(static_cast<double>(t - t_start) / NS_PER_MS);
		}
		write_round(w, "start", ms, missing);
	}
	// After each restart of a broker: its vehicles (or, bridged, the edge's own vehicles).
	{
		std::vector<double> ms;
		int missing = 0;
		// Each restart gives one sample per vehicle of that broker, so two restarts with three
		// vehicles give up to six. A vehicle that returns only after the second restart counts for
		// both, with the longer delay in the first.
		for (const Event& e : restarts) {
			for (const Vehicle& v : vehicles) {
				if (v.broker != e.args[1])
					continue;
				int64_t t = first_at_or_after(subs.spans(v.id), e.t);
				if (t < 0) {
					missing++;
					fail("never subscribed after the broker's restart:", v.id);
				} else
					ms.push_back(static_cast<double>(t - e.t) / NS_PER_MS);
			}
		}
		w.num("restarts", static_cast<double>(restarts.size()));
		write_round(w, "restart", ms, missing);
	}

	// Connection attempts (SYNs) at the vehicles' brokers, per second.
	{
		// Attempts at other brokers, such as those of a bridge toward a core, are kept out of the
		// storm figures.
		std::set<std::string> vehicle_brokers;
		for (const Vehicle& v : vehicles)
			vehicle_brokers.insert(v.broker);
		std::vector<int64_t> syn;
		for (auto& r : read_rows(dir + "/syn.txt"))
			if (r.size() >= 2 && vehicle_brokers.count(r[1]))
				syn.push_back(to_i64(r[0]));
		// From the start to the first kill (or 30 s).
		int start_bins = 30;
		// The second in which the kill falls is included: a kill 12.4 s after the start gives 12 +
		// 1 = 13 bins.
		if (!kills.empty())
			start_bins = static_cast<int>(std::min<int64_t>(30, (kills.front().t - t_start) / NS_PER_S + 1));
		std::vector<int> start_h = histogram(syn, t_start, NS_PER_S, start_bins);
		w.text("storm.start.shape", join(start_h));
		// The histogram is empty when the first kill lies at least a second before the start,
		// hence the test.
		w.num("storm.start.peak", start_h.empty() ? 0 : *std::max_element(start_h.begin(), start_h.end()));
		if (!kills.empty()) {
			// From the first kill: the refused attempts while the broker is down, then the storm.
			std::vector<int> h = histogram(syn, kills.front().t, NS_PER_S, 40);
			// Trim the quiet tail.
			while (h.size() > 1 && h.back() == 0)
				h.pop_back();
			// Trimming leaves at least one bin, so the maximum below always exists. Counts of 4,
			// 9, 0, 0 are written as "4,9".
			w.text("storm.restart.shape", join(h));
			w.num("storm.restart.peak", *std::max_element(h.begin(), h.end()));
			// Finer: the busiest 100 ms.
			std::vector<int> fine = histogram(syn, kills.front().t, NS_PER_S / 10, 400);
			// 400 bins of 100 ms span the same 40 s as the histogram above.
			w.num("storm.restart.peak_100ms", *std::max_element(fine.begin(), fine.end()));
		}
	}

	// Drive commands: latency in the steady window, commands lost while subscribed.
	{
		std::map<std::string, std::vector<Send>> sends;
		// Points into vehicles, which must not grow or be reordered while this map is in use.
		std::map<std::string, const Vehicle*> by_id;
		for (const Vehicle& v : vehicles)
			by_id[v.id] = &v;
		int sent = 0, refused = 0;
		for (auto& r : read_rows(dir + "/sends.txt")) {
			if (r.size() < 3 || !by_id.count(r[1]))
				continue;
			sent++;
			int64_t t = to_i64(r[0]);
			const Vehicle& v = *by_id[r[1]];
			bool published = r[2] == "0";
			if (!published)
				refused++;
			// A command only has to arrive if nothing could excuse its loss during the whole
			// grace: the run goes on, back-end, vehicle and any bridge stay connected, and the
			// link is not cut. With a grace of 2 s, a cut 1.5 s after the send excuses it. Sends
			// too close to the end are left out because their arrival might not have been
			// recorded.
			bool must = published && t + grace <= t_end && covered(backend_up, t, t + grace) &&
				    covered(subs.spans(v.id), t, t + grace) && !touches(cuts[v.id], t, t + grace) &&
				    (!bridged || covered(subs.spans(v.broker), t, t + grace));
			// The window includes its begin but not its end; without a steady-begin event no send
			// is steady.
			bool steady = steady_begin >= 0 && t >= steady_begin && t < steady_end;
			sends[v.id].push_back(Send{t, must, steady});
		}
		DriveResult all;
		// A list exists only once a send was added, so list.front() is valid. Its stamp keeps
		// earlier PWM writes from choosing the drive channel.
		for (auto& [id, list] : sends) {
			// Commands sent during a cut may arrive long after the heal: allow a minute.
			DriveResult r = match_drive(list, drive_writes(by_id[id]->trace, list.front().t), 60 * NS_PER_S);
			all.must_arrive += r.must_arrive;
			all.lost += r.lost;
			all.steady_latency_ms.insert(all.steady_latency_ms.end(), r.steady_latency_ms.begin(),
						     r.steady_latency_ms.end());
			if (r.lost)
				fail("commands lost while subscribed:", id + " " + std::to_string(r.lost));
		}
		w.num("drive.vehicles", static_cast<double>(sends.size()));
		w.num("drive.sent", sent);
		w.num("drive.unpublished", refused);
		w.num("drive.must_arrive", all.must_arrive);
		w.num("drive.lost", all.lost);
		w.num("drive.p50_ms", percentile(all.steady_latency_ms, 50));
		w.num("drive.p99_ms", percentile(all.steady_latency_ms, 99));
		w.num("drive.samples", static_cast<double>(all.steady_latency_ms.size()));
		// Without this check, a run in which no command could be judged would pass with zero
		// losses.
		if (all.must_arrive == 0)
			fail("no drive command", "was sent while a vehicle was subscribed");
	}

	// Heartbeats per vehicle per minute, from each vehicle's first subscription to the end.
	{
		std::map<std::string, int> count;
		for (auto& r : read_rows(dir + "/heartbeats.txt"))
			if (r.size() >= 2)
				count[r[1]]++;
		std::vector<double> rate;
		for (const Vehicle& v : vehicles) {
			int64_t t = first_at_or_after(subs.spans(v.id), t_start);
			// Under 10 s of observation a single heartbeat would shift the rate too much, so such
			// vehicles are left out, as are those never subscribed.
			if (t < 0 || t_end - t < 10 * NS_PER_S)
				continue;
			// 20 heartbeats in 40 s give 20 * 60 / 40 = 30 per minute. A vehicle without
			// heartbeats gets 0 and so pulls down both mean and minimum.
			rate.push_back(count[v.id] * 60.0 * NS_PER_S / static_cast<double>(t_end - t));
		}
		double sum = 0;
		for (double r : rate)
			sum += r;
		w.num("heartbeat.per_min", rate.empty() ? 0 : sum / static_cast<double>(rate.size()));
		w.num("heartbeat.min_per_min", rate.empty() ? 0 : *std::min_element(rate.begin(), rate.end()));
	}

	// CPU and memory, as scripts/fleet read them before ending the processes.
	{
		std::vector<double> cpu, rss;
		double broker_cpu_ns = 0, duration_ns = 0;
		for (auto& r : read_rows(dir + "/procs.txt")) {
			if (r[0] == "vehicle" && r.size() >= 5 && to_i64(r[4]) > 0) {
				// CPU time over elapsed time, both in the same unit: 0.5 s of CPU in 20 s is 2.5
				// percent of a core.
				cpu.push_back(100.0 * static_cast<double>(to_i64(r[2])) / static_cast<double>(to_i64(r[4])));
				rss.push_back(static_cast<double>(to_i64(r[3])) / 1024.0);
			} else if (r[0] == "broker" && r.size() >= 3) {
				// Summed over all brokers, so the broker percentage can exceed 100.
				broker_cpu_ns += static_cast<double>(to_i64(r[2]));
			} else if (r[0] == "duration" && r.size() >= 2) {
				duration_ns = static_cast<double>(to_i64(r[1]));
			}
		}
		auto mean = [](const std::vector<double>& v) {
			double s = 0;
			for (double x : v)
				s += x;
			return v.empty() ? 0 : s / static_cast<double>(v.size());
		};
		w.num("cpu.vehicle_pct", mean(cpu));
		w.num("cpu.vehicle_max_pct", cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end()));
		w.num("mem.vehicle_mib", mean(rss));
		w.num("mem.vehicle_max_mib", rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end()));
		w.num("cpu.broker_pct", duration_ns > 0 ? 100.0 * broker_cpu_ns / duration_ns : 0);
	}
	// Written last so that the failures of all the sections above are included.
	w.num("check.failures", failures);
	std::fclose(w.f);
	return check && failures ? 1 : 0;
}

namespace {

// Keeps the first word after each key; if a key is repeated, the last line wins. A missing file
// gives an empty map.
std::map<std::string, std::string> read_result(const std::string& path)
{
	std::map<std::string, std::string> m;
	for (auto& r : read_rows(path))
		if (r.size() >= 2)
			m[r[0]] = r[1];
	return m;
}

} // namespace

int table(const std::string& anchor_path, const std::string& fleet_path)
{
	auto a = read_result(anchor_path);
	auto f = read_result(fleet_path);
	// Only the fleet's figures are required. Without the lone vehicle's file the table is still
	// printed, with dashes in its column.
	if (f.empty()) {
		std::fprintf(stderr, "fleet: no figures in %s\n", fleet_path.c_str());
		return 2;
	}
	auto cell = [](std::map<std::string, std::string>& m, const std::string& key) {
		// Uses find because operator[] would insert the missing key and print an empty cell.
		auto it = m.find(key);
		return it == m.end() ? std::string("-") : it->second;
	};
	std::printf("%-52s %14s %14s\n", "figure", ("N=" + cell(f, "vehicles")).c_str(), "N=1");
	struct Row {
		const char* label;
		const char* key;
	};
	// The keys must match those analyze writes exactly; one that does not shows up only as a dash
	// in both columns.
	const Row rows[] = {
		{"connected+subscribed after start, p50 (s)", "start.p50_s"},
		{"connected+subscribed after start, p99 (s)", "start.p99_s"},
		{"connected+subscribed after start, max (s)", "start.max_s"},
		{"connected+subscribed after restart, p50 (s)", "restart.p50_s"},
		{"connected+subscribed after restart, p99 (s)", "restart.p99_s"},
		{"connected+subscribed after restart, max (s)", "restart.max_s"},
		{"vehicles that never came back", "restart.missing"},
		{"connection attempts/s at start, peak", "storm.start.peak"},
		{"connection attempts/s from the kill, peak", "storm.restart.peak"},
		{"connection attempts in the busiest 100 ms", "storm.restart.peak_100ms"},
		{"drive latency app->board, p50 (ms)", "drive.p50_ms"},
		{"drive latency app->board, p99 (ms)", "drive.p99_ms"},
		{"drive commands that had to arrive", "drive.must_arrive"},
		{"commands lost while subscribed", "drive.lost"},
		{"heartbeats per vehicle per minute", "heartbeat.per_min"},
		{"CPU per vehicle (% of a core)", "cpu.vehicle_pct"},
		{"CPU per vehicle, max (% of a core)", "cpu.vehicle_max_pct"},
		{"memory per vehicle, RSS (MiB)", "mem.vehicle_mib"},
		{"broker CPU (% of a core)", "cpu.broker_pct"},
	};
	for (const Row& r : rows)
		std::printf("%-52s %14s %14s\n", r.label, cell(f, r.key).c_str(), cell(a, r.key).c_str());
	std::printf("connection attempts per second from the start:\n  N=%s: %s\n  N=1: %s\n",
		    cell(f, "vehicles").c_str(), cell(f, "storm.start.shape").c_str(), cell(a, "storm.start.shape").c_str());
	std::printf("connection attempts per second from the broker's kill:\n  N=%s: %s\n  N=1: %s\n",
		    cell(f, "vehicles").c_str(), cell(f, "storm.restart.shape").c_str(), cell(a, "storm.restart.shape").c_str());
	return 0;
}

} // namespace fleet
