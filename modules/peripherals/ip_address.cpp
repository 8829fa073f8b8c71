// The board's IPv4 address from the interface list.
#include "peripherals/ip_address.h"

#include "logger/mylog.h"

#include <arpa/inet.h>
#include <atomic>
#include <ifaddrs.h>
#include <netinet/in.h>

char g_ip_address[IP_ADDRESS_TEXT_SIZE];

namespace {

// The walk's list, cursor and address; nothing else reads them.
struct ifaddrs* ifap;
const struct ifaddrs* ifa;
const struct sockaddr_in* sa;

std::atomic<ifaddrs_get_fn> s_get{getifaddrs};
std::atomic<ifaddrs_free_fn> s_free{freeifaddrs};

} // namespace

void ipaddr_walk(const struct ifaddrs* list, char out[IP_ADDRESS_TEXT_SIZE])
{
	// The kernel lists the loopback first, so it remains only when nothing else has an
	// IPv4 address; otherwise the interface listed last wins.
	for (ifa = list; ifa; ifa = ifa->ifa_next) {
		if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
			continue;
		sa = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
		inet_ntop(AF_INET, &sa->sin_addr, out, IP_ADDRESS_TEXT_SIZE);
	}
}

int ipaddr_obtain()
{
	if (s_get.load(std::memory_order_relaxed)(&ifap) == -1) {
		my_zlog_error("getifaddrs() error");
		return -1;
	}
	ipaddr_walk(ifap, g_ip_address);
	s_free.load(std::memory_order_relaxed)(ifap);
	ifap = nullptr;
	return 0;
}

void ipaddr_set_source(ifaddrs_get_fn get, ifaddrs_free_fn release)
{
	s_get.store(get ? get : getifaddrs, std::memory_order_relaxed);
	s_free.store(release ? release : freeifaddrs, std::memory_order_relaxed);
}
