/*
 * Gives out passive ports from atomic counters that sessions share. A packed owner's range in
 * bounds_ is walked by taken_; when bounds_ is 0, rotated_ walks 10000 to 32000 instead.
 */
#include "engine/passive_port_range.h"

#include <chrono>

namespace {

constexpr uint32_t kRotationSize = PassivePortRange::kRotationHigh - PassivePortRange::kRotationLow + 1;

}  // namespace

void PassivePortRange::Set(uint16_t low, uint16_t high) {
    taken_.store(0);
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // The clock's milliseconds pick where the rotation starts.
    rotated_.store(static_cast<uint32_t>(ticks % kRotationSize));
    bounds_.store(low == 0 || high < low ? 0 : (uint32_t{low} << 16) | high);
}

uint16_t PassivePortRange::Next() {
    const uint32_t bounds = bounds_.load();
    if (bounds == 0) return static_cast<uint16_t>(kRotationLow + rotated_.fetch_add(1) % kRotationSize);
    const uint32_t low = bounds >> 16;
    // For 20000 to 20009 the size is 10, so taken_ values 0 to 9 give 20000 to 20009, and 10 wraps
    // back to 20000.
    const uint32_t size = (bounds & 0xFFFFu) - low + 1;
    return static_cast<uint16_t>(low + taken_.fetch_add(1) % size);
}

void PassivePortRange::RotateFrom(uint16_t port) { rotated_.store(port - kRotationLow); }
