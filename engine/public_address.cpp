/*
 * Decides which IPv4 address passive mode announces: a dotted address taken at once, a host name
 * resolved again every interval on a detached thread, or the router's address when Set was given
 * empty text. Each Set raises a generation in state shared with the lookup threads. A thread whose
 * generation is stale returns without storing or reporting, so only the latest setting changes the
 * address. Reports run outside the mutex under a counter that the destructor waits on, and Get
 * reads only atomics.
 */
#include "engine/public_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <thread>
#include <utility>

namespace {

// A network in host byte order and its prefix length, which lies between 4 and 16 in the table
// below.
struct Range {
    uint32_t network;
    int prefix;
};

// The owner's own networks, as PASV must keep answering them, and the
// addresses that can never reach this machine: "this network" (0/8),
// multicast (224/4) and the reserved 240/4 with the broadcast address.
constexpr Range kNotPublic[] = {
    {0x7F000000, 8},  {0x0A000000, 8},  {0xAC100000, 12}, {0xC0A80000, 16},
    {0xA9FE0000, 16}, {0x64400000, 10}, {0xC6120000, 15}, {0x00000000, 8},
    {0xE0000000, 4},  {0xF0000000, 4},
};

std::string NotAnnouncedLine(const std::string& name, const std::string& address) {
    if (name == address) {
        return "The passive address " + name + " is not public, so it is not announced";
    }
    return "The passive address " + name + " is " + address +
           ", which is not public, so it is not announced";
}

}  // namespace

bool IsPublicIPv4(in_addr address) {
    const uint32_t host = ntohl(address.s_addr);
    for (const Range& range : kNotPublic) {
        const uint32_t mask = ~uint32_t{0} << (32 - range.prefix);
        if ((host & mask) == range.network) return false;
    }
    return true;
}

bool PublicAddress::SystemResolve(const std::string& name, in_addr& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = rc != 0 ? gai_strerror(rc) : "no IPv4 address";
        return false;
    }
    // Only the first result is taken; the AF_INET hint makes ai_addr a sockaddr_in.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

PublicAddress::PublicAddress(Resolver resolve, std::chrono::milliseconds interval)
    : resolve_(std::move(resolve)), interval_(interval) {}

PublicAddress::~PublicAddress() {
    // Every running lookup becomes stale; Shared lives on through the threads' own shared_ptr
    // copies, so only reports in progress are waited for.
    NextGeneration();
    std::unique_lock<std::mutex> guard(shared_->mutex);
    shared_->reported.wait(guard, [this] { return shared_->reporting == 0; });
}

uint64_t PublicAddress::NextGeneration() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        generation = ++shared_->generation;
        // Cleared so nothing from the old setting is announced before the new one yields an
        // address.
        shared_->address.store(0);
    }
    shared_->wake.notify_all();
    return generation;
}

void PublicAddress::Set(const std::string& text, Reporter report) {
    const uint64_t generation = NextGeneration();
    // Set before any lookup succeeds, so Get refuses the router's address while a host name is
    // still unresolved.
    configured_.store(!text.empty());
    if (text.empty()) return;
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
        shared_->address.store(parsed.s_addr);
        if (!IsPublicIPv4(parsed) && report) report(NotAnnouncedLine(text, text));
        return;
    }
    std::thread(&PublicAddress::LookUp, shared_, generation, resolve_, interval_, text,
                std::move(report))
        .detach();
}

void PublicAddress::LookUp(std::shared_ptr<Shared> shared, uint64_t generation, Resolver resolve,
                           std::chrono::milliseconds interval, std::string name,
                           Reporter report) {
    // One line per run of failures, and per address that is not public.
    bool reported = false;
    uint32_t reportedAddress = 0;
    for (;;) {
        in_addr found{};
        std::string error;
        const bool ok = resolve(name, found, error);
        std::unique_lock<std::mutex> guard(shared->mutex);
        // The resolver ran without the lock; if Set or the destructor moved the generation
        // meanwhile, the result is dropped.
        if (shared->generation != generation) return;
        std::string line;
        if (ok) {
            shared->address.store(found.s_addr);
            reported = false;
            // reportedAddress keeps the same non-public address from being reported at every
            // interval; a failed lookup leaves it unchanged.
            if (!IsPublicIPv4(found) && found.s_addr != reportedAddress) {
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &found, text, sizeof text);
                line = NotAnnouncedLine(name, text);
            }
            reportedAddress = found.s_addr;
        } else if (!reported) {
            // The last good address stays.
            reported = true;
            line = "Could not look up the passive address " + name + ": " + error;
        }
        if (!line.empty() && report) {
            // The counter lets the destructor wait for this call without the mutex being held,
            // since the report may wait on the owner's thread.
            ++shared->reporting;
            guard.unlock();
            report(line);
            guard.lock();
            --shared->reporting;
            shared->reported.notify_all();
            // Set or the destructor may have run while the report was out.
            if (shared->generation != generation) return;
        }
        // Returns true as soon as the generation changes, ending the thread without waiting out
        // the interval.
        if (shared->wake.wait_for(guard, interval,
                                  [&] { return shared->generation != generation; })) {
            return;
        }
    }
}

bool PublicAddress::Get(in_addr& address) const {
    const uint32_t value =
        configured_.load() ? shared_->address.load() : routerAddress_.load();
    // Whatever its source, an address that cannot reach this machine is
    // never announced: the local address serves better.
    in_addr candidate{};
    candidate.s_addr = value;
    if (value == 0 || !IsPublicIPv4(candidate)) return false;
    address = candidate;
    return true;
}
