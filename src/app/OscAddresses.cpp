/*
 * Turns one OSC message's bytes into an OscCommand by matching its address against a fixed table
 * of /loopstage/ paths and checking each argument's count, type and range. liblo deserialises the
 * message and reads its arguments, while the path is read from the raw bytes. An address that
 * matches and passes its checks fills in the command and returns Command; a failed check or an
 * unknown address returns Refused with a reason; bytes liblo cannot read return NotOsc. Helpers
 * read numeric and boolean arguments as doubles and flags and reject non-finite numbers.
 */
#include "app/OscAddresses.h"

#include <lo/lo_lowlevel.h>

#include <cmath>
#include <memory>

namespace loopstage::app {
namespace {

// The largest magnitude accepted for a coordinate or a size; anything beyond it is refused as out
// of range.
constexpr float kMaxCoordinate = 1e6f;

// Any type liblo counts as numerical, integer or float of any width, is read as a double through
// liblo's high-precision conversion. NaN and infinities are rejected as not a number. Callers
// check argc before passing i.
bool numberAt(lo_message m, int i, double* out) {
    const char* types = lo_message_get_types(m);
    const lo_type type = static_cast<lo_type>(types[i]);
    if (!lo_is_numerical_type(type)) return false;
    *out = static_cast<double>(lo_hires_val(type, lo_message_get_argv(m)[i]));
    return std::isfinite(*out);
}

// True and false type tags give the flag directly. A number gives true when it is nonzero, so 1,
// 0.5 and -2 all mean true and only 0 means false.
bool flagAt(lo_message m, int i, bool* out) {
    const char type = lo_message_get_types(m)[i];
    if (type == LO_TRUE || type == LO_FALSE) {
        *out = type == LO_TRUE;
        return true;
    }
    double v = 0;
    if (!numberAt(m, i, &v)) return false;
    *out = v != 0;
    return true;
}

// Sets the reason and returns Refused, so each check can refuse in a single statement.
OscParse refused(QString* why, const QString& what) {
    *why = what;
    return OscParse::Refused;
}

}  // namespace

OscParse parseOscMessage(const char* data, int size, OscCommand& c, QString* why) {
    int result = 0;
    // liblo reads the bytes only, but takes them as writable.
    OscMessagePtr m(
        lo_message_deserialise(const_cast<char*>(data), static_cast<size_t>(size), &result));
    // Without a message there is no address to answer at.
    if (!m) {
        *why = QStringLiteral("not an OSC message (%1)").arg(result);
        return OscParse::NotOsc;
    }
    // A message's path is its first string, which deserialising has checked.
    const QLatin1String path(data, static_cast<qsizetype>(qstrnlen(data, static_cast<uint>(size))));
    // The path is kept even when the message is refused: OscControl uses it to log the refusal and
    // to build the reply address.
    c.path = QByteArray(path.data(), path.size());
    const int argc = lo_message_get_argc(m.get());
    // Addresses that take no arguments map straight to a command kind; any argument at all refuses
    // them.
    static const struct {
        const char* path;
        OscCommand::Kind kind;
    } plain[] = {{"/loopstage/play", OscCommand::Play},
                 {"/loopstage/stop", OscCommand::Stop},
                 {"/loopstage/toggle", OscCommand::Toggle},
                 {"/loopstage/camera/forward", OscCommand::Forward},
                 {"/loopstage/camera/backward", OscCommand::Backward},
                 {"/loopstage/camera/left", OscCommand::Left},
                 {"/loopstage/camera/right", OscCommand::Right},
                 {"/loopstage/camera/turnleft", OscCommand::TurnLeft},
                 {"/loopstage/camera/turnright", OscCommand::TurnRight}};
    for (const auto& p : plain) {
        if (path != QLatin1String(p.path)) continue;
        if (argc != 0) return refused(why, QStringLiteral("takes no arguments"));
        c.kind = p.kind;
        return OscParse::Command;
    }
    // Zeroed scratch space for up to four numeric arguments.
    double v[4] = {};
    if (path == QLatin1String("/loopstage/camera/height")) {
        if (argc != 1 || !numberAt(m.get(), 0, &v[0]))
            return refused(why, QStringLiteral("one number expected"));
        c.kind = OscCommand::Height;
        c.values[0] = static_cast<float>(v[0]);
        return OscParse::Command;
    }
    if (path == QLatin1String("/loopstage/musician/position")) {
        if (argc != 4 || !numberAt(m.get(), 0, &v[0]) || !numberAt(m.get(), 1, &v[1]) ||
            !numberAt(m.get(), 2, &v[2]) || !numberAt(m.get(), 3, &v[3]))
            return refused(why, QStringLiteral("a row and three numbers expected"));
        // The row must be non-negative and fit an int before the cast. A fractional row such as
        // 2.7 passes and is truncated to 2.
        if (v[0] < 0 || v[0] > INT32_MAX || std::fabs(v[1]) > kMaxCoordinate ||
            std::fabs(v[2]) > kMaxCoordinate || std::fabs(v[3]) > kMaxCoordinate)
            return refused(why, QStringLiteral("out of range"));
        c.kind = OscCommand::Position;
        c.row = static_cast<int>(v[0]);
        for (int i = 0; i < 3; ++i) c.values[i] = static_cast<float>(v[i + 1]);
        return OscParse::Command;
    }
    if (path == QLatin1String("/loopstage/musician/visible")) {
        if (argc != 2 || !numberAt(m.get(), 0, &v[0]) || !flagAt(m.get(), 1, &c.flag))
            return refused(why, QStringLiteral("a row and a flag expected"));
        if (v[0] < 0 || v[0] > INT32_MAX) return refused(why, QStringLiteral("no row"));
        c.kind = OscCommand::Visible;
        c.row = static_cast<int>(v[0]);
        return OscParse::Command;
    }
    if (path == QLatin1String("/loopstage/musician/size")) {
        if (argc != 2 || !numberAt(m.get(), 0, &v[0]) || !numberAt(m.get(), 1, &v[1]))
            return refused(why, QStringLiteral("a row and a number expected"));
        // !(v[1] > 0) also refuses zero and negative sizes; numberAt has already rejected NaN.
        if (v[0] < 0 || v[0] > INT32_MAX || !(v[1] > 0) || v[1] > kMaxCoordinate)
            return refused(why, QStringLiteral("out of range"));
        c.kind = OscCommand::Size;
        c.row = static_cast<int>(v[0]);
        c.values[0] = static_cast<float>(v[1]);
        return OscParse::Command;
    }
    // Both queries take either no argument or one starting row. The kind is chosen from the last
    // path segment, and the row defaults to 0.
    if (path == QLatin1String("/loopstage/status") ||
        path == QLatin1String("/loopstage/musicians")) {
        if (argc > 1 ||
            (argc == 1 && (!numberAt(m.get(), 0, &v[0]) || v[0] < 0 || v[0] > INT32_MAX)))
            return refused(why, QStringLiteral("nothing, or the first row, expected"));
        c.kind =
            path.endsWith(QLatin1String("/status")) ? OscCommand::Status : OscCommand::Musicians;
        c.row = argc ? static_cast<int>(v[0]) : 0;
        return OscParse::Command;
    }
    // /loopstage/musician/<name>/position and /visible: the name is all between.
    const QLatin1String byName("/loopstage/musician/");
    // verbAt is the index just past the last slash. Requiring it to exceed byName.size() + 1 makes
    // the name at least one character long: in /loopstage/musician/a/visible the prefix is 20
    // characters, the name starts at 20, and verbAt is 22.
    const qsizetype verbAt = path.lastIndexOf(QLatin1Char('/')) + 1;
    if (path.startsWith(byName) && verbAt > byName.size() + 1) {
        // The name is taken as UTF-8 from the raw bytes between the prefix and the last slash.
        const QString name =
            QString::fromUtf8(path.data() + byName.size(), verbAt - 1 - byName.size());
        const QLatin1String verb = path.sliced(verbAt);
        // A slash inside the name means more than one segment sits between the prefix and the
        // verb, which neither verb accepts.
        if (!name.contains(QLatin1Char('/')) && verb == QLatin1String("position")) {
            if (argc != 3 || !numberAt(m.get(), 0, &v[0]) || !numberAt(m.get(), 1, &v[1]) ||
                !numberAt(m.get(), 2, &v[2]))
                return refused(why, QStringLiteral("three numbers expected"));
            if (std::fabs(v[0]) > kMaxCoordinate || std::fabs(v[1]) > kMaxCoordinate ||
                std::fabs(v[2]) > kMaxCoordinate)
                return refused(why, QStringLiteral("out of range"));
            c.kind = OscCommand::Position;
            c.name = name;
            for (int i = 0; i < 3; ++i) c.values[i] = static_cast<float>(v[i]);
            return OscParse::Command;
        }
        if (!name.contains(QLatin1Char('/')) && verb == QLatin1String("visible")) {
            if (argc != 1 || !flagAt(m.get(), 0, &c.flag))
                return refused(why, QStringLiteral("a flag expected"));
            c.kind = OscCommand::Visible;
            c.name = name;
            return OscParse::Command;
        }
    }
    // Anything else is refused, whether or not it is under /loopstage/; OscControl answers only
    // the refusals under /loopstage/.
    return refused(why, QStringLiteral("unknown address"));
}

}  // namespace loopstage::app
