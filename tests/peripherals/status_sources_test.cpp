// The heartbeat's two text sources: the CPU temperature from the thermal file and the last
// IPv4 address of the interface list.
#include "core/settings.h"
#include "peripherals/cpu_temperature.h"
#include "peripherals/ip_address.h"
#include "test_support.h"
#include "transcript.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// Checks how heat_tem() turns the thermal file's text into g_temperature and how the address code
// picks one IPv4 text from an interface list. The fixture points VEHICLED_THERMAL_FILE at a file
// in its own home, which each temperature test rewrites before calling heat_tem(). The address
// tests hand ipaddr_walk() a list built by FakeList, or make ipaddr_obtain() fail through
// ipaddr_set_source(). The texts outlive a call, so the failure cases first put a known value
// there and then expect it unchanged.
class TemperatureTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		home_.open_log();
		thermal_.emplace("VEHICLED_THERMAL_FILE", home_.path("temp"));
		// The reload comes after the variable is set, so that the settings are built with this
		// test's path.
		settings_reload();
	}
	void TearDown() override
	{
		// The optional lets the variable end here, before the reload; as a plain member it would
		// last until after TearDown, and the reloaded settings would still see this test's path.
		thermal_.reset();
		settings_reload();
	}
	TempHome home_;
	std::optional<ScopedEnv> thermal_;
};

TEST_F(TemperatureTest, FileTextBecomesDegrees)
{
	const std::pair<const char*, const char*> rows[] = {
		{"48312\n", "48.31°C"},   // millidegrees / 1000
		{"", "0.00°C"},           // nothing read: 0
		{"-5250", "-5.25°C"},
		{"51000 trailing", "51.00°C"},
	};
	for (const auto& [content, text] : rows) {
		home_.write("temp", content);
		LogTail tail(home_);
		EXPECT_EQ(heat_tem(), 0) << content;
		EXPECT_STREQ(g_temperature, text) << content;
		EXPECT_TRUE(same_transcript({{"DEBUG", std::string("CPU 温度: ") + text}}, tail.take())) << content;
	}
	// No thermal file: standard error only, the last text kept.
	unlink(home_.path("temp").c_str());
	LogTail tail(home_);
	StderrCapture err;
	EXPECT_EQ(heat_tem(), 1);
	EXPECT_EQ(err.take(), "无法打开温度文件: No such file or directory\n");
	EXPECT_TRUE(same_transcript({}, tail.take()));
	EXPECT_STREQ(g_temperature, "51.00°C");
}

TEST_F(TemperatureTest, UnreadableOrOverlongKeepsTheLastText)
{
	home_.write("temp", "40000\n");
	ASSERT_EQ(heat_tem(), 0);

	// More than 19 characters are not read; the 19 that are make a number too long for the
	// 20-byte text, which is kept as it was rather than cut inside the degree sign.
	home_.write("temp", "99999999999999999999999\n");
	// Nineteen nines over 1000 still have 16 digits before the point; the point, two decimals and
	// the three UTF-8 bytes of "°C" make at least 22 bytes.
	EXPECT_EQ(heat_tem(), 1);
	EXPECT_STREQ(g_temperature, "40.00°C");

	unlink(home_.path("temp").c_str());
	testing::internal::CaptureStderr();
	EXPECT_EQ(heat_tem(), 1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "无法打开温度文件: No such file or directory\n");
	EXPECT_STREQ(g_temperature, "40.00°C");
}

// An interface list built by hand: (name, family, address).
class FakeList {
public:
	void add(const char* name, int family, const char* address)
	{
		auto& e = entries_.emplace_back();
		e.name = name;
		if (family == AF_INET) {
			auto* in = reinterpret_cast<sockaddr_in*>(&e.storage);
			in->sin_family = AF_INET;
			inet_pton(AF_INET, address, &in->sin_addr);
		} else if (family == AF_INET6) {
			auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
			in6->sin6_family = AF_INET6;
			inet_pton(AF_INET6, address, &in6->sin6_addr);
		} else {
			e.storage.ss_family = static_cast<sa_family_t>(family);
		}
		// AF_UNSPEC stands for an entry whose ifa_addr is null, which getifaddrs() may also
		// return, so the walk must test the pointer before reading the family.
		e.has_address = family != AF_UNSPEC;
	}
	const ifaddrs* list()
	{
		// The nodes are sized once before any is linked, so &nodes_[i + 1] stays valid. They point
		// into entries_ too: a later add() may move the entries, so call list() after the last
		// add() and keep the FakeList alive during the walk.
		nodes_.assign(entries_.size(), ifaddrs{});
		for (size_t i = 0; i < entries_.size(); i++) {
			nodes_[i].ifa_name = const_cast<char*>(entries_[i].name.c_str());
			nodes_[i].ifa_addr = entries_[i].has_address ? reinterpret_cast<sockaddr*>(&entries_[i].storage) : nullptr;
			nodes_[i].ifa_next = i + 1 < entries_.size() ? &nodes_[i + 1] : nullptr;
		}
		return nodes_.empty() ? nullptr : &nodes_[0];
	}

private:
	struct Entry {
		std::string name;
		sockaddr_storage storage{};
		bool has_address = false;
	};
	std::vector<Entry> entries_;
	std::vector<ifaddrs> nodes_;
};

TEST(IpAddress, LastIpv4EntryOfTheListWins)
{
	char out[IP_ADDRESS_TEXT_SIZE];
	{
		FakeList l;
		l.add("lo", AF_INET, "127.0.0.1");
		l.add("lo", AF_INET6, "::1");
		l.add("eth0", AF_INET, "192.168.1.20");
		l.add("wlan0", AF_INET, "255.255.255.255");   // the longest text fills all 16 bytes
		l.add("wlan0", AF_PACKET, "");
		l.add("tun0", AF_UNSPEC, "");                   // no address at all
		l.add("wlan0", AF_INET6, "fe80::1");
		std::strcpy(out, "old");
		ipaddr_walk(l.list(), out);
		EXPECT_STREQ(out, "255.255.255.255");
	}
	{
		FakeList l;
		l.add("lo", AF_INET, "127.0.0.1");
		l.add("eth0", AF_INET6, "fe80::2");
		// out still holds the 15-character address from the block above, so the shorter result
		// also shows that the new text is terminated. Loopback counts like any other interface.
		ipaddr_walk(l.list(), out);
		EXPECT_STREQ(out, "127.0.0.1");
	}
	{
		FakeList l;
		l.add("eth0", AF_INET6, "fe80::2");
		std::strcpy(out, "10.1.2.3");
		ipaddr_walk(l.list(), out);
		ipaddr_walk(nullptr, out);
		EXPECT_STREQ(out, "10.1.2.3");   // no IPv4 address: the last text stays
	}
}

TEST(IpAddress, ObtainsFromTheSystemAndKeepsTheTextWhenTheListFails)
{
	TempHome home;
	home.open_log();
	LogTail tail(home);
	ASSERT_EQ(ipaddr_obtain(), 0);
	std::string found = g_ip_address;
	in_addr parsed{};
	EXPECT_EQ(inet_pton(AF_INET, found.c_str(), &parsed), 1) << found;

	ipaddr_set_source([](ifaddrs**) { return -1; }, nullptr);
	EXPECT_EQ(ipaddr_obtain(), -1);
	ipaddr_set_source(nullptr, nullptr);
	EXPECT_EQ(std::string(g_ip_address), found);
	EXPECT_TRUE(same_transcript({{"ERROR", "getifaddrs() error"}}, tail.take()));
}

} // namespace
