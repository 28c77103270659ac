// The name and services the server announces, and an announcement that
// cannot be made: one error line per Start, nothing retried. The talk with
// a real Avahi daemon is tested in tests/protocol/test_announce.py.
#include "engine/service_announcer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ServiceAnnouncerTest, TheNameFitsOneDnsLabel) {
    const std::string fits(52, 'h');  // 52 + " (Tarnhold)" = 63 bytes
    const struct {
        std::string host;
        std::string name;
    } cases[] = {
        {"vm", "vm (Tarnhold)"},
        {"box.example.org", "box.example.org (Tarnhold)"},
        {fits, fits + " (Tarnhold)"},
        {fits + "x", fits + " (Tarnhold)"},
        // "é" would be cut in half at byte 52: it goes whole.
        {std::string(51, 'h') + "\xc3\xa9", std::string(51, 'h') + " (Tarnhold)"},
        {std::string(255, 'h'), fits + " (Tarnhold)"},
        {"", "Tarnhold"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnouncedName(c.host), c.name) << c.host;
        EXPECT_LE(AnnouncedName(c.host).size(), 63u);
    }
}

TEST(ServiceAnnouncerTest, FileManagersFindTheFtpRoot) {
    const std::vector<DnssdService> expected{{"_ftp._tcp", 2121, {"path=/"}}};
    EXPECT_EQ(AnnouncedServices(2121), expected);
}

// The lines an announcer reported, errors marked "E ".
struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    ServiceAnnouncer::Reporter Reporter() {
        return [this](const std::string& line, bool error) {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back((error ? "E " : "") + line);
            changed.notify_all();
        };
    }
    // Waits (at most a minute, which only a broken announcer uses up)
    // until `count` lines came.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, 60s, [&] { return lines.size() >= count; });
    }
};

TEST(ServiceAnnouncerTest, AnAnnouncementThatCannotBeMadeIsLoggedOncePerStart) {
    // No module first: a module once loaded stays loaded. Then the real
    // module on a system bus that is not there.
    const struct {
        const char* module;
        std::string reason;
    } cases[] = {
        {"/nonexistent/tarnhold-dnssd.so",
         "cannot load the DNS-SD module /nonexistent/tarnhold-dnssd.so ("},
        {TARNHOLD_DNSSD_MODULE, "Daemon not running"},
    };
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        ServiceAnnouncer::SetModulePath(c.module);
        Lines lines;
        {
            ServiceAnnouncer announcer;
            for (std::size_t start = 1; start <= 2; ++start) {
                announcer.Start(AnnouncedName("vm"), AnnouncedServices(2121), false,
                                lines.Reporter());
                ASSERT_TRUE(lines.WaitFor(start));
                announcer.Stop(false);
            }
        }
        ASSERT_EQ(lines.lines.size(), 2u);
        const std::string expected =
            "E Could not announce the server on the local network: " + c.reason;
        for (const std::string& line : lines.lines) {
            EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
        }
    }
}

}  // namespace
