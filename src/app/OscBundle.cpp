/*
 * Walks OSC bundles, each made of the 8-byte tag, a big-endian 64-bit time tag and length-prefixed
 * elements, and converts NTP time tags to UTC and to host time. walk recurses into nested bundles
 * up to kMaxDepth levels deep. It hands each plain message, with the time tag of its innermost
 * bundle, to the callback, and gives up at the first bad length.
 */
#include "app/OscBundle.h"

#include <cstring>

namespace loopstage::app {
namespace {

constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
constexpr int kMaxDepth = 8;
// From 1900, NTP's epoch, to 1970.
constexpr int64_t kNtpToUnixSeconds = 2'208'988'800;

uint32_t bigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

bool walk(const char* data, int size, int depth,
          const std::function<void(const char*, int, uint64_t)>& message) {
    if (depth > kMaxDepth || !isOscBundle(data, size) || size < 16) return false;
    // Bytes 8 to 15 hold the time tag, read as two big-endian 32-bit halves.
    const uint64_t tag = uint64_t{bigEndian32(data + 8)} << 32 | bigEndian32(data + 12);
    for (int at = 16; at < size;) {
        if (size - at < 4) return false;
        const uint32_t length = bigEndian32(data + at);
        at += 4;
        // Each element must be non-empty, a multiple of four bytes and no longer than what
        // remains, so that at stays aligned and inside the buffer.
        if (length == 0 || length % 4 != 0 || length > static_cast<uint32_t>(size - at))
            return false;
        const char* element = data + at;
        if (isOscBundle(element, static_cast<int>(length))) {
            if (!walk(element, static_cast<int>(length), depth + 1, message)) return false;
        } else {
            message(element, static_cast<int>(length), tag);
        }
        at += static_cast<int>(length);
    }
    return true;
}

}  // namespace

bool isOscBundle(const char* data, int size) {
    return size >= 8 && std::memcmp(data, kBundleTag, sizeof kBundleTag) == 0;
}

bool forEachBundledMessage(const char* data, int size,
                           const std::function<void(const char*, int, uint64_t)>& message) {
    return walk(data, size, 0, message);
}

int64_t utcOfTimeTag(uint64_t timeTag) {
    // The high half holds NTP seconds, shifted here to the Unix epoch. The low half is a fraction
    // of 2^32, so 0x80000000 gives 500,000,000 ns.
    const int64_t seconds = static_cast<int64_t>(timeTag >> 32) - kNtpToUnixSeconds;
    const int64_t fraction =
        static_cast<int64_t>(((timeTag & 0xffffffffu) * uint64_t{1'000'000'000}) >> 32);
    return seconds * 1'000'000'000 + fraction;
}

int64_t hostTimeOfTimeTag(uint64_t timeTag, int64_t utcNowNs, int64_t hostNowNs) {
    if (timeTag == kOscImmediately) return 0;
    const int64_t utcNs = utcOfTimeTag(timeTag);
    // A time already reached runs at once. Otherwise the same distance is added to the host clock:
    // a tag 2 s ahead of utcNowNs lands at hostNowNs + 2,000,000,000.
    if (utcNs <= utcNowNs) return 0;
    return hostNowNs + (utcNs - utcNowNs);
}

}  // namespace loopstage::app
