// Announcing the listening server on the local network by DNS-SD
// (tarnhold.conf's announce), so that file managers list it by itself. The
// Avahi code is a module (engine/dnssd.h) loaded at the first
// announcement; each announcement runs on a thread of its own, so Start,
// Stop and Exit never wait for the daemon or for D-Bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dnssd.h"

// The name the server is announced under: `hostName` + " (Tarnhold)", the
// host name cut (never inside a UTF-8 character) so that the whole fits
// the 63 bytes of a DNS label; "Tarnhold" alone without a host name.
std::string AnnouncedName(std::string_view hostName);

// The services of a server whose FTP port is `ftpPort`: "_ftp._tcp" with
// "path=/", the root that a file manager opens.
std::vector<DnssdService> AnnouncedServices(uint16_t ftpPort);

// This machine's host name, or empty when the system does not tell.
std::string LocalHostName();

class ServiceAnnouncer {
public:
    // One log line; `error` selects the style "TarnHold error". Called on
    // an announcement's threads.
    using Reporter = std::function<void(const std::string& line, bool error)>;

    // Where the module is: set once at start-up, before the first
    // announcement. Any thread.
    static void SetModulePath(std::string path);

    ServiceAnnouncer() = default;
    // Stop(true), then waits for any report of an ended announcement still
    // under way.
    ~ServiceAnnouncer();
    ServiceAnnouncer(const ServiceAnnouncer&) = delete;
    ServiceAnnouncer& operator=(const ServiceAnnouncer&) = delete;

    // Ends an earlier announcement (as Stop without waiting), then
    // announces `services` under `name` (IPv4 only unless `ipv6`) and
    // returns at once. Reports "Announced on the local network as NAME
    // (DNS-SD)" with the name registered, or once, as an error, "Could not
    // announce the server on the local network: " and why (no daemon, no
    // D-Bus, no module); nothing is retried. The new announcement begins
    // once the earlier one's withdrawal has ended, so that the two never
    // collide. Owner's thread.
    void Start(std::string name, std::vector<DnssdService> services, bool ipv6, Reporter report);

    // Withdraws the announcement. With `wait` (Exit) returns once it is
    // withdrawn or after about 2 s; otherwise at once, the withdrawal going
    // on in the background. No report begins once this returns; one
    // already under way may still end (the destructor waits for it).
    // Nothing to do when none is on. Owner's thread.
    void Stop(bool wait);

private:
    struct Run;
    static void Serve(std::shared_ptr<Run> run);
    std::shared_ptr<Run> run_;
    // The announcements Stop ended, whose last report the destructor
    // waits for.
    std::vector<std::shared_ptr<Run>> ended_;
};
