// What the server and its DNS-SD module (tarnhold-dnssd.so) agree on. The
// module holds the Avahi client code and is loaded the first time the
// server is announced (tarnhold.conf's announce), so that a server that
// never announces itself maps neither libavahi nor libdbus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One service of the announced server, as DNS-SD names it.
struct DnssdService {
    std::string type;              // "_ftp._tcp"
    uint16_t port = 0;             // where it listens
    std::vector<std::string> txt;  // the TXT record's strings, in order

    bool operator==(const DnssdService&) const = default;
};

// What a publication tells about itself, on the module's own thread. Each
// may be called while the publication lives, never after its destruction
// has returned.
struct DnssdReports {
    // The services are registered under `name`, which differs from the one
    // asked for when another machine of the network already used that.
    std::function<void(const std::string& name)> announced;
    // Announcing failed for `reason` (Avahi's words) and is not retried.
    std::function<void(const std::string& reason)> failed;
};

// One announcement of the server's services under one name, made by the
// module. It lives on a thread of its own (Avahi's), which talks to the
// daemon; making it never waits for the daemon.
class DnssdPublication {
public:
    // Withdraws the services and ends the thread. Waits for a call to the
    // daemon under way on that thread. Not on that thread itself.
    virtual ~DnssdPublication() = default;
    DnssdPublication(const DnssdPublication&) = delete;
    DnssdPublication& operator=(const DnssdPublication&) = delete;

protected:
    DnssdPublication() = default;
};

// The module's file name and the one symbol it exports.
inline constexpr char kDnssdModuleName[] = "tarnhold-dnssd.so";
inline constexpr char kDnssdEntryName[] = "tarnhold_dnssd_module";
struct DnssdModuleTable {
    // Starts announcing `services` under `name` on the local network: over
    // IPv4 only unless `ipv6`, since clients resolving an IPv6 address
    // would find nothing listening there. Returns at once; the outcome
    // comes through `reports`. Null when not even the thread could start,
    // after `reports.failed` has said why.
    std::unique_ptr<DnssdPublication> (*publish)(const std::string& name,
                                                 const std::vector<DnssdService>& services,
                                                 bool ipv6, DnssdReports reports);
};
using DnssdModuleEntry = const DnssdModuleTable* (*)();
