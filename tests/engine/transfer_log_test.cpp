/*
 * Tests the transfer log: the xferlog line built from a TransferRecord, and a TransferLog that
 * appends lines through a writer of its own, starts a new file when the old one is moved away, and
 * counts the lines it could not write. The fixture gives each test its own temporary directory and
 * collects reported lines under a mutex, since reports can come from the writer's side rather than
 * the test thread. FullDisk and StuckDisk derive from TransferLogFile and are handed to the
 * TransferLog constructor in place of the disk, so failing and hanging writes come on demand.
 */
#include "engine/transfer_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Splits at runs of whitespace, so the extra blank before a single-digit day does not shift the
// indexes of the fields after it.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(XferlogLine, HasTheFieldsOfXferlog5InOrder) {
    // The line carries local time, so TZ is pinned to UTC and tzset makes the C library take it
    // up; the expected text holds only for UTC, and both are undone at the end.
    setenv("TZ", "UTC", 1);
    tzset();
    TransferRecord record;
    record.end = 1796975711;  // Fri Dec 11 07:55:11 2026 UTC
    record.seconds = 3;
    record.address = "192.0.2.7";
    record.bytes = 1024;
    // The blank in the path comes out as '_' in the line, which keeps the path a single field.
    record.path = "/pub/my file.txt";
    record.login = "alice";
    record.complete = true;
    EXPECT_EQ(XferlogLine(record),
              "Fri Dec 11 07:55:11 2026 3 192.0.2.7 1024 /pub/my_file.txt b _ o r alice ftp 0 * c");

    struct Case {
        bool upload, anonymous, complete;
        const char *direction, *access, *status;
    } cases[] = {{true, false, true, "i", "r", "c"}, {false, true, false, "o", "a", "i"}};
    for (const Case& c : cases) {
        record.upload = c.upload;
        record.anonymous = c.anonymous;
        record.complete = c.complete;
        record.login = "me@example.org";
        record.end = 1780300511;  // Mon Jun  1 2026: a single-digit day is padded with a blank
        // The date takes words 0 to 4, so with 18 words in all the direction is word 11, the
        // access mode 12, the login 13 and the completion status 17.
        const std::vector<std::string> w = Words(XferlogLine(record));
        ASSERT_EQ(w.size(), 18u) << XferlogLine(record);
        EXPECT_EQ(w[11], c.direction);
        EXPECT_EQ(w[12], c.access);
        EXPECT_EQ(w[13], "me@example.org");
        EXPECT_EQ(w[17], c.status);
    }
    unsetenv("TZ");
    tzset();
}

class TransferLogTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern names the created directory afterwards.
        char pattern[] = "/tmp/tarnhold-xferlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/xferlog";
    }
    // Removing the whole directory also removes the renamed .1 file.
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TransferLog::Report Recorder() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            reports_.push_back(line);
        };
    }
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> guard(mutex_);
        return reports_;
    }

    std::string dir_;
    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST_F(TransferLogTest, AppendsLinesAndStartsANewFileWhenTheOldOneIsMovedAway) {
    TransferLog log;
    EXPECT_FALSE(log.Enabled());
    log.SetPath(path_, Recorder());
    EXPECT_TRUE(log.Enabled());
    log.Append("one");
    log.Append("two");
    log.Flush();
    EXPECT_EQ(Contents(path_), "one\ntwo\n");
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    // The new log file is created with mode 0640.
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    // The writer starts the new file by itself, within about a second.
    for (int i = 0; i < 100 && access(path_.c_str(), F_OK) != 0; ++i) {
        // At most 100 polls of 50 ms give the writer 5 s to notice the rename.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(access(path_.c_str(), F_OK), 0) << "no new file after 5 s";
    log.Append("three");
    log.Flush();
    EXPECT_EQ(Contents(path_ + ".1"), "one\ntwo\n");
    EXPECT_EQ(Contents(path_), "three\n");
    // No report means no write failed along the way.
    EXPECT_TRUE(Reports().empty());
}

// A disk that takes nothing: every write fails as a full one does.
class FullDisk : public TransferLogFile {
public:
    // Each call is counted and sets errno to ENOSPC, so the report carries the system's text for a
    // full disk.
    ssize_t Write(int, const void*, std::size_t) override {
        ++writes;
        errno = ENOSPC;
        return -1;
    }
    std::atomic<int> writes{0};
};

TEST_F(TransferLogTest, LinesLostToAFullDiskAreCountedAndReportedOnceAMinute) {
    FullDisk disk;
    {
        // The disk is declared before the log, so it outlives the log and the lines it still
        // handles when the log is closed.
        TransferLog log(&disk);
        log.SetPath(path_, Recorder());
        log.Append("a");
        log.Append("b");
        log.Flush();
        // The first loss is reported at once...
        for (int i = 0; i < 100 && Reports().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The two lines of the first flush are lost together, so a single report names the path,
        // the count and the error text.
        ASSERT_EQ(Reports().size(), 1u);
        const std::string first = Reports()[0];
        EXPECT_NE(first.find(path_), std::string::npos) << first;
        EXPECT_NE(first.find(" lost (No space left on device)"), std::string::npos) << first;
        // ...and the next ones not before a minute has passed: here at
        // the end, when the log is closed.
        log.Append("c");
        log.Flush();
        // The loss of "c" is held back and counted, not reported yet.
        EXPECT_EQ(Reports().size(), 1u);
    }
    // Closing the log reports the held-back count, here one line in the singular.
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find(": 2 lines lost"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find(": 1 line lost"), std::string::npos) << reports[1];
}

// A disk that hangs until released: Append must return all the same.
class StuckDisk : public TransferLogFile {
public:
    ssize_t Write(int fd, const void* data, std::size_t count) override {
        std::unique_lock<std::mutex> guard(mutex);
        // Every write waits here until Release, holding up the writer while the test thread keeps
        // appending.
        released.wait(guard, [this] { return free; });
        // Once released, writes go through to the real file.
        return TransferLogFile::Write(fd, data, count);
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            free = true;
        }
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
};

TEST_F(TransferLogTest, AppendNeverWaitsForAStuckDiskAndCountsWhatOverflows) {
    StuckDisk disk;
    {
        TransferLog log(&disk);
        log.SetPath(path_, Recorder());
        // Far more lines than the queue holds go in while the disk hangs.
        for (int i = 0; i < 30000; ++i) log.Append("line " + std::to_string(i));
        // The disk is released only after every Append has returned.
        disk.Release();
        log.Flush();
    }
    const std::string text = Contents(path_);
    // Each newline in the file is one line that was written.
    const auto written = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    // Only bounds are fixed: at least 10000 lines get through, and some must have been dropped.
    EXPECT_GE(written, 10000);
    EXPECT_LT(written, 30000);
    uint64_t lost = 0;
    for (const std::string& report : Reports()) {
        // Each report ends in ": N line(s) lost (...)"; stoull reads the digits after the last ":
        // " and stops at the blank.
        const std::size_t colon = report.rfind(": ");
        lost += std::stoull(report.substr(colon + 2));
    }
    // Every appended line is either written or counted as lost, and none is counted twice.
    EXPECT_EQ(written + static_cast<long>(lost), 30000);
}

}  // namespace
