/*
 * Collects this machine's IPv4 addresses from two system sources, the resolver's answer for the
 * host name and the list of up, non-loopback interfaces, and turns each into dotted text, dropping
 * duplicates and failed conversions. Log merges both lists, resolver order first, and writes them
 * to a server log. LocalAddress prefers the interface list, then the resolver, then the loopback
 * address. All three queries are virtual, so a subclass can replace any of them.
 */
#include "gui/site_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Callers pass only AF_INET addresses, so the cast to sockaddr_in holds; a failed conversion gives
// an empty string, which AddOnce then skips.
std::string Dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
}

// A linear search keeps first-seen order; an empty address, as Dotted gives on failure, is never
// added.
void AddOnce(std::vector<std::string>& list, const std::string& address) {
    if (!address.empty() && std::find(list.begin(), list.end(), address) == list.end()) {
        list.push_back(address);
    }
}

}  // namespace

void SiteAddresses::Log(ServerLog& log) {
    std::string name;
    if (!HostName(name)) {
        log.AppendLogLine("Could not get the local hostname", LogStyle::Error);
        return;
    }
    std::vector<std::string> addresses;
    // A host name that resolves to nothing is an error even when interfaces have addresses: the
    // interface list is not logged in that case.
    if (!Resolve(name, addresses) || addresses.empty()) {
        log.AppendLogLine("Could not lookup hostname. Please check your internet connection.",
                          LogStyle::Error);
        return;
    }
    std::vector<std::string> listed;
    for (const std::string& address : addresses) AddOnce(listed, address);
    for (const std::string& address : InterfaceAddresses()) AddOnce(listed, address);
    log.AppendLogLine("The following local IP addresses were found:", LogStyle::Note);
    for (const std::string& address : listed) log.AppendLogLine(address.c_str(), LogStyle::Note);
}

std::string SiteAddresses::LocalAddress() {
    const std::vector<std::string> interfaces = InterfaceAddresses();
    if (!interfaces.empty()) return interfaces.front();
    std::string name;
    std::vector<std::string> resolved;
    if (HostName(name) && Resolve(name, resolved) && !resolved.empty()) return resolved.front();
    return "127.0.0.1";
}

bool SiteAddresses::HostName(std::string& name) {
    char buffer[256] = {};
    // One byte is held back from the size, so the zeroed buffer keeps a terminator even if the
    // name fills the rest without one.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
    name = buffer;
    return !name.empty();
}

bool SiteAddresses::Resolve(const std::string& name, std::vector<std::string>& addresses) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One entry per address, not one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET) AddOnce(addresses, Dotted(at->ai_addr));
    }
    freeaddrinfo(found);
    return !addresses.empty();
}

std::vector<std::string> SiteAddresses::InterfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        if ((at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
        AddOnce(addresses, Dotted(at->ifa_addr));
    }
    freeifaddrs(list);
    return addresses;
}
