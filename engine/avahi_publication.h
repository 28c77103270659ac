// The DNS-SD module's publication through the Avahi daemon (libavahi-client
// over D-Bus). Everything that talks to the daemon runs on Avahi's threaded
// poll, including connecting, so the thread that makes or destroys a
// publication never waits for D-Bus except to join that thread.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dnssd.h"

class AvahiPublication final : public DnssdPublication {
public:
    // Starts Avahi's thread, which connects to the daemon and registers
    // the services. Null when the thread cannot start (`reports.failed`
    // has then been called). Any thread.
    static std::unique_ptr<DnssdPublication> Start(const std::string& name,
                                                   const std::vector<DnssdService>& services,
                                                   bool ipv6, DnssdReports reports);

    // Ends Avahi's thread, then frees the client, which withdraws the
    // services. Any thread but Avahi's.
    ~AvahiPublication() override;

private:
    AvahiPublication(std::string name, std::vector<DnssdService> services, bool ipv6,
                     DnssdReports reports);

    // Callbacks of Avahi's thread.
    static void Connect(AvahiTimeout* timeout, void* self);
    static void OnClient(AvahiClient* client, AvahiClientState state, void* self);
    static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);

    // Adds the services to the (empty) group under the current name and
    // commits it; a name this daemon already holds is replaced by Avahi's
    // alternative ("NAME #2") before the commit.
    void Register(AvahiClient* client);
    // The next name Avahi suggests after a collision: "NAME #2", "#3"...
    void Rename();
    // Reports the first failure only: nothing is retried, so one line per
    // publication says why.
    void Fail(const char* reason);

    // Set before Avahi's thread starts, read on it.
    const std::vector<DnssdService> services_;
    const AvahiProtocol protocol_;
    const DnssdReports reports_;
    AvahiThreadedPoll* poll_ = nullptr;

    // Avahi's thread only, and the destructor once it has ended.
    std::string name_;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool failed_ = false;
};
