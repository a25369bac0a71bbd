#pragma once

#include <cstdint>
#include <functional>

namespace loopstage::app {

// OSC bundles: "#bundle", a time tag, then elements, each a message or a bundle of its own, with
// its size in front. The time tag is NTP's: seconds since 1900 in the high 32 bits, the fraction
// in the low 32; 1 means "at once". Plain functions: any thread.

constexpr uint64_t kOscImmediately = 1;

bool isOscBundle(const char* data, int size);

// Calls `message` for every message in the bundle, nested ones included, in order, with the
// time tag that applies to it. False (after the messages read so far) when the bundle is
// malformed or nested deeper than a few levels.
bool forEachBundledMessage(const char* data, int size,
                           const std::function<void(const char*, int, uint64_t)>& message);

// The UTC nanoseconds since 1970 a time tag names.
int64_t utcOfTimeTag(uint64_t timeTag);

// The host time (see platform/HostTime.h) at which a time tag falls, given the system clock's
// UTC and the host time read together now; 0 for "at once" and for a time already past.
int64_t hostTimeOfTimeTag(uint64_t timeTag, int64_t utcNowNs, int64_t hostNowNs);

}  // namespace loopstage::app
