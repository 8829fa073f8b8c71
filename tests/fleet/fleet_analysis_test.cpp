// The fleet run's arithmetic: pairing drive commands with the board's writes (a command counts
// as lost only when it had to arrive and never did), subscription spans from mosquitto's log
// lines, the drive writes of a simulated board's trace, percentiles and histograms.
#include "fleet_analysis.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace fleet;

namespace {

constexpr int64_t MS = 1000000;

TEST(FleetDriveMatch, CountsOnlyCommandsThatHadToArriveAndNeverDid)
{
	struct Case {
		const char* what;
		std::vector<Send> sends;
		std::vector<int64_t> writes;
		int must_arrive;
		int lost;
		std::vector<double> latency_ms;
	};
	const Case cases[] = {
		{"every command applied 1 ms after it was sent",
		 {{0, true, true}, {200 * MS, true, true}, {400 * MS, true, true}},
		 {1 * MS, 201 * MS, 401 * MS}, 3, 0, {1, 1, 1}},
		{"one command of three never applied",
		 {{0, true, true}, {200 * MS, true, true}, {400 * MS, true, true}},
		 {1 * MS, 401 * MS}, 3, 1, {1, 201}},
		// A command sent before the subscription was rightly dropped: it must not take the
		// next command's write and leave that one without.
		{"a rightly dropped command before the subscription",
		 {{0, false, true}, {200 * MS, true, true}, {400 * MS, true, true}},
		 {201 * MS, 401 * MS}, 2, 0, {1, 1}},
		// Commands queued behind a cut link all land at once after the heal.
		{"a burst after a heal",
		 {{0, false, false}, {200 * MS, false, false}, {400 * MS, true, false}, {600 * MS, true, false}},
		 {3000 * MS, 3000 * MS + 10, 3000 * MS + 20, 3000 * MS + 30}, 2, 0, {}},
		{"a write past the longest latency belongs to no command",
		 {{0, true, true}}, {61000 * MS}, 1, 1, {}},
		{"a write before the command is none of its",
		 {{100 * MS, true, true}}, {50 * MS}, 1, 1, {}},
	};
	for (const Case& c : cases) {
		DriveResult r = match_drive(c.sends, c.writes, 60000 * MS);
		EXPECT_EQ(r.must_arrive, c.must_arrive) << c.what;
		EXPECT_EQ(r.lost, c.lost) << c.what;
		EXPECT_EQ(r.steady_latency_ms, c.latency_ms) << c.what;
	}
}

TEST(FleetSubscriptions, SpansFromTheBrokersLog)
{
	SubscriptionLog log;
	// mosquitto 2.0's lines: a connection, its two subscriptions, then each way a session ends.
	const char* endings[] = {
		"Client C disconnected.",
		"Client C closed its connection.",
		"Socket error on client C, disconnecting.",
		"Client C has exceeded timeout, disconnecting.",
		"Client C disconnected due to protocol error.",
	};
	int64_t t = 0;
	for (const char* ending : endings) {
		log.line(t + 1, "b0", "New client connected from 10.216.1.2:5000 as C (p5, c1, k60, u'SM010100000001').");
		log.line(t + 2, "b0", "C 0 app2dev/SM010100000001");
		log.line(t + 2, "b0", "C 0 ser2dev/SM010100000001");
		log.line(t + 5, "b0", ending);
		t += 10;
	}
	const auto& spans = log.spans("SM010100000001");
	ASSERT_EQ(spans.size(), 5u);
	for (size_t i = 0; i < spans.size(); i++) {
		EXPECT_EQ(spans[i].begin, static_cast<int64_t>(i) * 10 + 2) << endings[i];
		EXPECT_EQ(spans[i].end, static_cast<int64_t>(i) * 10 + 5) << endings[i];
	}
	EXPECT_EQ(log.connects("SM010100000001").size(), 5u);

	// A killed broker ends its own sessions only; a bridge is known by its client id.
	log.line(100, "b1", "D 0 app2dev/SM010200000002");
	log.line(100, "b0", "e1 0 app2dev/#");
	log.line(101, "b1", "Client X already connected, closing old connection.");
	log.broker_gone(110, "b1");
	log.close(120);
	ASSERT_EQ(log.spans("SM010200000002").size(), 1u);
	EXPECT_EQ(log.spans("SM010200000002")[0].end, 110);
	ASSERT_EQ(log.spans("e1").size(), 1u);
	EXPECT_EQ(log.spans("e1")[0].end, 120);
	EXPECT_TRUE(covered(log.spans("e1"), 100, 120));
	EXPECT_FALSE(covered(log.spans("e1"), 99, 110));
	EXPECT_TRUE(touches(log.spans("e1"), 90, 100));
	EXPECT_FALSE(touches(log.spans("e1"), 121, 130));
}

TEST(FleetTrace, DriveWritesLeaveOutNeutralAndOtherChannels)
{
	char path[] = "/tmp/fleet-trace-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	{
		std::ofstream out(path);
		out << "100 pwmWrite 21 75\n"	// set-up: neutral of channel 21
		    << "101 pwmWrite 2 75\n"	// set-up: neutral of channel 2
		    << "150 pwmWrite 21 68\n"	// before the first command: left out
		    << "200 digitalWrite 26 1\n"
		    << "210 pwmWrite 21 68\n"	// a drive write
		    << "211 pwmWrite 2 80\n"	// the same command's second channel
		    << "300 pwmWrite 21 75\n"	// the watchdog's neutral
		    << "300 pwmWrite 2 75\n"
		    << "410 pwmWrite 21 68\n"
		    << "411 pwmWrite 21 68\n"	// a burst: two commands at once
		    << "500 i2c 0x40 read 0x02 0x2EE0\n";
	}
	std::vector<int64_t> expected = {210, 410, 411};
	EXPECT_EQ(drive_writes(path, 200), expected);
	std::remove(path);
}

TEST(FleetFigures, PercentilesAndHistograms)
{
	std::vector<double> v = {5, 1, 4, 2, 3};
	EXPECT_EQ(percentile(v, 50), 3);
	EXPECT_EQ(percentile(v, 99), 5);
	EXPECT_EQ(percentile(v, 0), 1);
	EXPECT_EQ(percentile({}, 50), 0);
	std::vector<int> h = histogram({5, 10, 12, 25, 29, 30, 99}, 10, 10, 2);
	EXPECT_EQ(h, (std::vector<int>{2, 2}));
}

} // namespace
