#include "engine/service_announcer.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "net/module_entry.h"
#include "net/thread_annotations.h"

namespace {

constexpr std::string_view kNameSuffix = " (Tarnhold)";
// A DNS label, and so a service's instance name, holds 63 bytes at most.
constexpr std::size_t kMostNameBytes = 63;
// How long Exit gives the daemon to withdraw; it takes milliseconds unless
// it hangs, and the daemon withdraws what a client that has gone left.
constexpr auto kExitWait = std::chrono::seconds(2);

constexpr char kFailedPrefix[] = "Could not announce the server on the local network: ";

std::mutex moduleMutex;
std::string modulePath GUARDED_BY(moduleMutex);
const DnssdModuleTable* loadedModule GUARDED_BY(moduleMutex) = nullptr;

// The module, loaded on first use and kept for the life of the process:
// a withdrawal may still run its code while the process ends.
const DnssdModuleTable* Module(std::string& error) {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (loadedModule == nullptr) {
        if (void* entry = OpenModuleEntry(modulePath, "DNS-SD", kDnssdModuleName, kDnssdEntryName,
                                          error)) {
            loadedModule = reinterpret_cast<DnssdModuleEntry>(entry)();
        }
    }
    return loadedModule;
}

}  // namespace

std::string AnnouncedName(std::string_view hostName) {
    if (hostName.empty()) return "Tarnhold";
    std::string_view host = hostName.substr(0, kMostNameBytes - kNameSuffix.size());
    if (host.size() < hostName.size()) {
        // Not in the middle of a UTF-8 character.
        while (!host.empty() &&
               (static_cast<unsigned char>(hostName[host.size()]) & 0xC0) == 0x80) {
            host.remove_suffix(1);
        }
    }
    return std::string(host) + std::string(kNameSuffix);
}

std::vector<DnssdService> AnnouncedServices(uint16_t ftpPort) {
    // The web side's "_https._tcp" on its own port joins this list.
    return {{"_ftp._tcp", ftpPort, {"path=/"}}};
}

std::string LocalHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

void ServiceAnnouncer::SetModulePath(std::string path) {
    std::lock_guard<std::mutex> guard(moduleMutex);
    modulePath = std::move(path);
}

struct ServiceAnnouncer::Run {
    std::string name;
    std::vector<DnssdService> services;
    bool ipv6 = false;
    Reporter report;
    // The announcement Stop ended before this one started, whose
    // withdrawal this one waits for.
    std::shared_ptr<Run> previous;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping GUARDED_BY(mutex) = false;
    bool finished GUARDED_BY(mutex) = false;
    // Reports in progress, which run without the mutex: one may wait for
    // the owner's thread (the console's log).
    int calling GUARDED_BY(mutex) = 0;

    bool Stopping() {
        std::lock_guard<std::mutex> guard(mutex);
        return stopping;
    }

    // Reports unless the announcement is being stopped.
    void Report(const std::string& line, bool error) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping) return;
            ++calling;
        }
        report(line, error);
        std::lock_guard<std::mutex> guard(mutex);
        --calling;
        changed.notify_all();
    }
};

void ServiceAnnouncer::Serve(std::shared_ptr<Run> run) {
    if (run->previous) {
        // Asked in slices, so that this announcement's own Stop is noticed.
        std::shared_ptr<Run> previous = std::move(run->previous);
        std::unique_lock<std::mutex> guard(previous->mutex);
        while (!previous->finished) {
            previous->changed.wait_for(guard, std::chrono::milliseconds(200));
            if (!previous->finished && run->Stopping()) break;
        }
    }
    std::unique_ptr<DnssdPublication> publication;
    if (!run->Stopping()) {
        Run* reporting = run.get();
        std::string error;
        if (const DnssdModuleTable* module = Module(error)) {
            auto announced = [reporting](const std::string& name) {
                reporting->Report("Announced on the local network as " + name + " (DNS-SD)", false);
            };
            auto failed = [reporting](const std::string& reason) {
                reporting->Report(std::string(kFailedPrefix) + reason, true);
            };
            publication = module->publish(run->name, run->services, run->ipv6, {announced, failed});
        } else {
            run->Report(std::string(kFailedPrefix) + error, true);
        }
    }
    {
        std::unique_lock<std::mutex> guard(run->mutex);
        run->changed.wait(guard, [&run] { return run->stopping; });
    }
    // Its reports are closed by now; this waits for Avahi's thread.
    publication.reset();
    std::lock_guard<std::mutex> guard(run->mutex);
    run->finished = true;
    run->changed.notify_all();
}

void ServiceAnnouncer::Start(std::string name, std::vector<DnssdService> services, bool ipv6,
                             Reporter report) {
    Stop(false);
    auto run = std::make_shared<Run>();
    if (!ended_.empty()) run->previous = ended_.back();
    run->name = std::move(name);
    run->services = std::move(services);
    run->ipv6 = ipv6;
    run->report = std::move(report);
    std::thread(&ServiceAnnouncer::Serve, run).detach();
    run_ = std::move(run);
}

void ServiceAnnouncer::Stop(bool wait) {
    if (!run_) return;
    std::shared_ptr<Run> run = std::move(run_);
    {
        std::unique_lock<std::mutex> guard(run->mutex);
        run->stopping = true;
        run->changed.notify_all();
        if (wait) run->changed.wait_for(guard, kExitWait, [&run] { return run->finished; });
    }
    // Announcements that have ended and report nothing any more need no
    // keeping.
    std::erase_if(ended_, [](const std::shared_ptr<Run>& old) {
        std::lock_guard<std::mutex> guard(old->mutex);
        return old->finished && old->calling == 0;
    });
    ended_.push_back(std::move(run));
}

ServiceAnnouncer::~ServiceAnnouncer() {
    Stop(true);
    // A report that began before Stop may still be under way; it uses what
    // the owner destroys next. Only here is it waited for: during Stop it
    // may itself be waiting for the owner's thread.
    for (const auto& run : ended_) {
        std::unique_lock<std::mutex> guard(run->mutex);
        run->changed.wait(guard, [&run] { return run->calling == 0; });
    }
}
