// The passive ports of PASV and EPSV, given out by one counter that every
// session shares: the owner's range (tarnhold.conf's passive_ports), so
// that a router needs only these ports forwarded, or else the ports 10000
// to 32000, taken in turn from a port the clock chose at Start. Sessions
// that ask at the same moment thus never draw the same ports.
#pragma once

#include <atomic>
#include <cstdint>

class PassivePortRange {
public:
    // The range when no owner's range is set.
    static constexpr uint16_t kRotationLow = 10000;
    static constexpr uint16_t kRotationHigh = 32000;

    // Sets the owner's range [low, high] and starts it again at low; low 0
    // turns it off, and the rotation starts again at a port derived from
    // the clock. Owner's thread, at Start; sessions may be reading at the
    // same time.
    void Set(uint16_t low, uint16_t high);
    // Whether an owner's range is set. Any thread.
    bool Active() const { return bounds_.load() != 0; }
    // The next port to try, round and round the range in force. Each call
    // gives the port after the previous call's, across sessions. Any
    // thread.
    uint16_t Next();
    // Goes on with the rotation (no owner's range) from `port`, which must
    // lie in it: where a test needs to know the next port. Any thread.
    void RotateFrom(uint16_t port);

private:
    // low << 16 | high, so that a reader never sees half of a change.
    std::atomic<uint32_t> bounds_{0};
    std::atomic<uint32_t> taken_{0};
    std::atomic<uint32_t> rotated_{0};
};
