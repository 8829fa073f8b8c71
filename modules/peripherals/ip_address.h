// The board's IPv4 address as text (g_ip_address): the last IPv4 entry of the system's
// interface address list, refreshed by the heartbeat on the status thread, the only reader
// and writer.
#pragma once

struct ifaddrs;

constexpr int IP_ADDRESS_TEXT_SIZE = 16;

extern char g_ip_address[IP_ADDRESS_TEXT_SIZE];   // dotted IPv4, empty until one is known

// 0 after the walk; -1 when the list cannot be obtained (the last address then stays).
int ipaddr_obtain();

// Writes the dotted form of the last IPv4 entry of list into out; out stays as it was when
// the list has none. The walk of ipaddr_obtain, for any list.
void ipaddr_walk(const struct ifaddrs* list, char out[IP_ADDRESS_TEXT_SIZE]);

// Test seam: replaces getifaddrs/freeifaddrs (nullptr restores them).
using ifaddrs_get_fn = int (*)(struct ifaddrs** list);
using ifaddrs_free_fn = void (*)(struct ifaddrs* list);
void ipaddr_set_source(ifaddrs_get_fn get, ifaddrs_free_fn release);
