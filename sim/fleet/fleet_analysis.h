// Figures of one fleet run, worked out afterwards from what was recorded: the fleet client's
// sends, heartbeats, stamped broker log lines and connection attempts, scripts/fleet's events,
// and each simulated board's trace. Used by the fleet client's "analyze" and "table" commands;
// plain functions, one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fleet {

struct Interval {
	int64_t begin;
	int64_t end;
};

// True when [from, to] lies inside one of the intervals.
bool covered(const std::vector<Interval>& spans, int64_t from, int64_t to);
// True when one of the intervals overlaps [from, to].
bool touches(const std::vector<Interval>& spans, int64_t from, int64_t to);

// Nearest-rank percentile (p in 0..100) of the values; 0 for none. Sorts its copy.
double percentile(std::vector<double> values, double p);

// Subscription spans per device, built from the broker's log lines in the order stamped.
// The vehicles' client ids are random, so a client id is tied to its device by the topic of
// its subscription ("<client> 0 app2dev/<id>"); its disconnect lines then end the span.
class SubscriptionLog {
public:
	// One stamped line of a broker's log.
	void line(int64_t t, const std::string& broker, const std::string& text);
	// The broker was killed: every span open on it ends.
	void broker_gone(int64_t t, const std::string& broker);
	// Ends every span still open at t (the end of the run).
	void close(int64_t t);
	// Spans of the device's subscription to "app2dev/<id>"; for a bridge (its client id is the
	// edge's name), of its subscription to "app2dev/#" on the core.
	const std::vector<Interval>& spans(const std::string& name) const;
	// Stamps of accepted connections per device (from "New client connected ... u'<id>'").
	const std::vector<int64_t>& connects(const std::string& name) const;

private:
	struct Open {
		std::string name;
		std::string broker;
	};
	void open(int64_t t, const std::string& broker, const std::string& client, const std::string& name);
	void end(int64_t t, const std::string& client);
	std::map<std::string, Open> open_;			// client id -> its device or bridge
	std::map<std::string, int64_t> open_since_;		// client id -> start of its open span
	std::map<std::string, std::vector<Interval>> spans_;	// device or bridge -> closed spans
	std::map<std::string, std::vector<int64_t>> connects_;	// user -> connection stamps
	std::vector<Interval> none_;
	std::vector<int64_t> no_connects_;
};

// One drive command as sent, and whether it had to arrive: the broker held the device's
// subscription and its link was up from the send until the grace had passed.
struct Send {
	int64_t t;
	bool must_arrive;
	bool steady;	// sent in the steady window, before any fault
};

struct DriveResult {
	int must_arrive = 0;	// sends that had to arrive
	int lost = 0;		// of those, never applied by the board
	std::vector<double> steady_latency_ms;	// app -> board of the steady window's sends
};

// Pairs the sends to one device with the board's drive writes, in order: a send takes the
// first write not taken at or after it, at most max_latency later. Sends that had to arrive
// are paired first, so a send that was rightly dropped cannot take a later send's write.
DriveResult match_drive(const std::vector<Send>& sends, const std::vector<int64_t>& writes,
			int64_t max_latency);

// The board's drive writes in a trace: PWM writes at or after `from` whose value differs from
// the channel's first write (the neutral value the model is set up with; the drive watchdog
// writes it too), on the channel of the first such write: one write per drive command, also
// when a model drives two channels or a burst of commands arrives at once.
std::vector<int64_t> drive_writes(const std::string& trace_path, int64_t from);

// Counts of stamps per bin of `bin` ns from `from`, `bins` bins.
std::vector<int> histogram(const std::vector<int64_t>& stamps, int64_t from, int64_t bin, int bins);

// The whole analysis of one run directory; writes "key value" lines to `result_path`.
// Returns 0, or 1 when `check` is set and a figure fails the fleet's checks (a vehicle that
// never subscribed again, a command lost while subscribed, nothing measured).
int analyze(const std::string& run_dir, const std::string& result_path, int64_t grace_ns, bool check);

// Prints the table of the fleet's figures beside the lone vehicle's.
int table(const std::string& anchor_path, const std::string& fleet_path);

} // namespace fleet
