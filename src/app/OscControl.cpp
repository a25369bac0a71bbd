/*
 * Receives OSC over UDP on a background thread and applies the commands on the object's own
 * thread. The receive thread polls the unicast socket and the group socket, reads each datagram,
 * unpacks bundles and parses every message. It pushes the resulting commands into a fixed ring
 * guarded by mutex_, and a queued drain call moves them to the object's thread. drain applies
 * commands that are due through the handler and keeps future ones in later_, sorted, for a
 * single-shot timer. answer sends replies for /loopstage/ paths, limited per sender and overall
 * per second. start and joinGroup call halt first, so the old thread is joined before the sockets
 * change.
 */
#include "app/OscControl.h"

#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/OscAddresses.h"
#include "app/OscBundle.h"
#include "platform/HostTime.h"

namespace loopstage::app {
namespace {

// The size of the receive buffer, enough for any UDP datagram.
constexpr int kMaxDatagram = 65536;

// The socket address of an IP address and port.
socklen_t socketAddress(const QHostAddress& address, int port, sockaddr_storage* where) {
    *where = {};
    // IPv6 addresses fill a sockaddr_in6 with their 16 address bytes; everything else is taken as
    // IPv4 in network order. The returned length tells bind and sendto which form the storage
    // holds.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a = reinterpret_cast<sockaddr_in6*>(where);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, sizeof bytes.c);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(where);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof *a;
}

// At most `bytes` of the text's UTF-8, cut between characters.
QByteArray boundedUtf8(const QString& text, int bytes) {
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= bytes) return utf8;
    // UTF-8 continuation bytes have the top bits 10, so stepping back over them puts the cut
    // before a character's first byte. For example, cutting "abcdé" (6 bytes, é being two) to 5
    // bytes keeps "abcd".
    qsizetype end = bytes;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    utf8.truncate(end);
    return utf8;
}

const QLatin1String kAddressRoot("/loopstage/");

}  // namespace

OscControl::OscControl(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    // A single-shot precise timer that wakes applyDue for the earliest command kept for later.
    laterTimer_.setSingleShot(true);
    laterTimer_.setTimerType(Qt::PreciseTimer);
    connect(&laterTimer_, &QTimer::timeout, this, &OscControl::applyDue);
}

// The destructor stops the thread and closes both sockets.
OscControl::~OscControl() { stop(); }

// Stops the receive thread before closing the old socket, because the thread polls it. With port 0
// the system picks a port, and getsockname then stores it in port_.
bool OscControl::start(const QHostAddress& address, int port, QString* error) {
    halt();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    sockaddr_storage where{};
    socklen_t length = socketAddress(address, port, &where);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0)
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
    socket_ = fd;
    return run(error);
}

bool OscControl::joinGroup(const QHostAddress& group, int port, const QHostAddress& interface,
                           QString* error) {
    // The thread is halted while the group socket changes and restarted afterwards either way, so
    // the unicast socket is still read when the join fails. A failed join reports its own error,
    // and any error from restarting is discarded.
    halt();
    const bool joined = group_.join(group, port, interface, error);
    QString notRunning;
    return run(joined ? error : &notRunning) && joined;
}

bool OscControl::run(QString* error) {
    // With neither socket open there is nothing to read, so no thread starts and the call still
    // counts as success.
    if (socket_ < 0 && group_.socket() < 0) return true;
    stopping_.store(false);
    try {
        thread_ = std::thread([this] { receive(); });
    } catch (const std::system_error& e) {
        *error = QString::fromLocal8Bit(e.what());
        return false;
    }
    return true;
}

void OscControl::halt() {
    // After stopping_ is set, the thread sees it within one 50 ms poll timeout, and join waits for
    // that.
    if (!thread_.joinable()) return;
    stopping_.store(true);
    thread_.join();
}

// Halts the thread before closing, because the thread polls both sockets.
void OscControl::stop() {
    halt();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    group_.leave();
}

// Each counter is loaded separately, so while the thread runs the set is not one consistent
// snapshot.
OscControl::Counts OscControl::counts() const {
    return {received_.load(), applied_.load(), ignored_.load(),
            dropped_.load(),  replied_.load(), unanswered_.load()};
}

// A nonzero length here makes answer send every reply to this address instead of to the sender.
void OscControl::setReplyAddress(const QHostAddress& address, int port) {
    replyAddressLength_ = socketAddress(address, port, &replyAddress_);
}

void OscControl::receive() {
    // Below the render tick and the window: a flood must not take their time.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    (void)pthread_setname_np(pthread_self(), "loopstage-osc");
    // Allocated once for the thread's whole life, not once per datagram.
    std::unique_ptr<char[]> buffer(new char[kMaxDatagram]);
    while (!stopping_.load()) {
        pollfd p[2]{};
        nfds_t n = 0;
        // The poll list is rebuilt on every pass and leaves out any socket that is -1.
        for (int fd : {socket_, group_.socket()})
            if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        // A timeout or an error just loops back to check stopping_.
        if (::poll(p, n, 50) <= 0) continue;
        for (nfds_t i = 0; i < n; ++i)
            if (p[i].revents & POLLIN) receiveFrom(p[i].fd, buffer.get());
    }
}

void OscControl::receiveFrom(int socket, char* buffer) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps the loop from ever blocking inside recvfrom.
    const ssize_t size = ::recvfrom(socket, buffer, kMaxDatagram, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size < 0) return;
    const QHostAddress address(reinterpret_cast<const sockaddr*>(&from));
    const uint16_t fromPort =
        ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
    OscCommand c;
    // Each sender is identified by its address text with the port appended, turned into a small
    // index used for logging and for reply limits.
    c.sender = senderIndex(address.toString() + QLatin1Char(':') + QString::number(fromPort));
    c.replyTo = from;
    c.replyToLength = fromLength;
    c.socket = socket;
    const int length = static_cast<int>(size);
    // A plain message counts as one received; a bundle counts one for each message inside it, plus
    // one more if the bundle is malformed.
    if (!isOscBundle(buffer, length)) {
        received_.fetch_add(1, std::memory_order_relaxed);
        return parse(buffer, length, std::move(c));
    }
    // The system clock and the host clock are read once per bundle, so every message in it
    // converts its time tag against the same pair of readings.
    timespec utc{};
    clock_gettime(CLOCK_REALTIME, &utc);
    const int64_t utcNow = int64_t{utc.tv_sec} * 1'000'000'000 + utc.tv_nsec;
    const int64_t hostNow = platform::hostTimeNow();
    const bool whole = forEachBundledMessage(
        buffer, length, [&](const char* message, int messageSize, uint64_t tag) {
            received_.fetch_add(1, std::memory_order_relaxed);
            OscCommand one = c;
            one.dueHostNs = hostTimeOfTimeTag(tag, utcNow, hostNow);
            one.timeTag = tag;
            parse(message, messageSize, std::move(one));
        });
    if (!whole) {
        received_.fetch_add(1, std::memory_order_relaxed);
        ignore(c.sender, QStringLiteral("not a well-formed OSC bundle"));
    }
}

void OscControl::parse(const char* data, int size, OscCommand c) {
    QString why;
    // The parse result decides what happens: commands are queued; refusals are logged and, under
    // /loopstage/, queued for an error answer; bytes that are not OSC are only logged.
    switch (parseOscMessage(data, size, c, &why)) {
        case OscParse::Command:
            return push(c);
        case OscParse::Refused:
            return refuse(std::move(c), why);
        case OscParse::NotOsc:
            return ignore(c.sender, why);
    }
}

void OscControl::refuse(OscCommand c, const QString& why) {
    ignore(c.sender, QString::fromLatin1(c.path) + QStringLiteral(": ") + why);
    // Only addresses under /loopstage/ get an error reply; others are just logged.
    if (!c.path.startsWith(kAddressRoot.data())) return;
    c.kind = OscCommand::Refused;
    c.why = why;
    push(c);
}

// A linear search under the lock. Once kSenders addresses are known, every new sender shares the
// last index.
uint32_t OscControl::senderIndex(const QString& address) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < senderCount_; ++i)
        if (senders_[i] == address) return i;
    if (senderCount_ < kSenders) {
        senders_[senderCount_] = address;
        return senderCount_++;
    }
    return kSenders - 1;
}

void OscControl::ignore(uint32_t sender, const QString& why) {
    ignored_.fetch_add(1, std::memory_order_relaxed);
    QString address;
    {
        std::lock_guard lock(mutex_);
        // One bit per sender index: only the first problem from each sender is logged, and later
        // ones are only counted.
        const uint64_t bit = uint64_t{1} << sender;
        if (loggedSenders_ & bit) return;
        loggedSenders_ |= bit;
        address = senders_[sender];
    }
    qInfo("OSC message from %s ignored: %s (later ones from there are ignored silently)",
          qUtf8Printable(address), qUtf8Printable(why));
}

void OscControl::push(const OscCommand& command) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // When the ring is full the command is lost: a refusal counts as unanswered, and any other
        // command as dropped.
        if (count_ == kQueueSize) {
            // A refusal was counted as ignored already; only its answer is lost.
            (command.kind == OscCommand::Refused ? unanswered_ : dropped_)
                .fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The slot is head_ + count_, wrapped around: in a ring of 16 slots, head 14 with count 3
        // writes slot 1.
        queue_[static_cast<size_t>((head_ + count_) % kQueueSize)] = command;
        ++count_;
        // Only the push that finds no drain pending posts one, so a burst of pushes posts a single
        // event.
        wake = !std::exchange(wakePending_, true);
    }
    if (wake) QMetaObject::invokeMethod(this, &OscControl::drain, Qt::QueuedConnection);
}

void OscControl::drain() {
    // At most kBatch commands are taken per call. They are copied out under the lock and applied
    // outside it, so the handler never runs while mutex_ is held.
    OscCommand batch[kBatch];
    int n = 0;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        while (n < kBatch && count_ > 0) {
            batch[n++] = queue_[static_cast<size_t>(head_)];
            head_ = (head_ + 1) % kQueueSize;
            --count_;
        }
        more = count_ > 0;
        // wakePending_ stays set while commands remain, because this call reposts itself below, so
        // pushes meanwhile do not post another drain.
        wakePending_ = more;
    }
    const int64_t now = platform::hostTimeNow();
    for (int i = 0; i < n; ++i) {
        const OscCommand::Kind kind = batch[i].kind;
        // Commands dated in the future wait, except refusals, which are answered at once, and
        // Stop, which is applied at once whatever its time tag.
        if (batch[i].dueHostNs > now && kind != OscCommand::Refused && kind != OscCommand::Stop)
            keepForLater(batch[i]);
        else
            apply(batch[i]);
    }
    // The rest after the events already waiting, so a flood never starves the window.
    if (more) QMetaObject::invokeMethod(this, &OscControl::drain, Qt::QueuedConnection);
}

void OscControl::apply(const OscCommand& c) {
    // Refusals go straight to an error answer without calling the handler. A handler's failure is
    // logged like an ignored message and is still answered.
    if (c.kind == OscCommand::Refused) return answer(c, OscReply::error(c.why));
    const OscReply reply = handler_(c);
    if (reply.ok)
        applied_.fetch_add(1, std::memory_order_relaxed);
    else
        ignore(c.sender, QString::fromLatin1(c.path) + QStringLiteral(": ") + reply.why);
    answer(c, reply);
}

void OscControl::keepForLater(const OscCommand& command) {
    // later_ is capped at the ring's size; beyond that the command is dropped and counted.
    if (later_.size() >= kQueueSize) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // After those due at the same moment: bundled commands act in the order sent.
    const auto at = std::upper_bound(
        later_.begin(), later_.end(), command,
        [](const OscCommand& a, const OscCommand& b) { return a.dueHostNs < b.dueHostNs; });
    later_.insert(at, command);
    // Also applies anything now due and re-arms the timer for the new earliest entry.
    applyDue();
}

void OscControl::applyDue() {
    size_t due = 0;
    const int64_t now = platform::hostTimeNow();
    while (due < later_.size() && later_[due].dueHostNs <= now) ++due;
    const std::vector<OscCommand> dueNow(later_.begin(), later_.begin() + static_cast<long>(due));
    later_.erase(later_.begin(), later_.begin() + static_cast<long>(due));
    for (const OscCommand& c : dueNow) apply(c);
    if (later_.empty()) return laterTimer_.stop();
    // Woken at the millisecond it falls in, rounded up so it is never early.
    const int64_t waitNs = later_.front().dueHostNs - platform::hostTimeNow();
    // The wait is rounded up to whole milliseconds and clamped between 0 and one day. A wait of
    // 1,000,001 ns sets 2 ms, and a due time further ahead is checked again after a day.
    laterTimer_.start(
        static_cast<int>(std::clamp<int64_t>((waitNs + 999'999) / 1'000'000, 0, 24 * 3600 * 1000)));
}

}  // namespace loopstage::app

namespace loopstage::app {

// There are two per-second budgets, the sender's own and one shared by all senders, and each
// resets when the whole host second changes. Both must have a reply left before either is spent,
// so a refusal by the shared budget does not use up the sender's.
bool OscControl::replyAllowed(uint32_t sender) {
    const int64_t second = platform::hostTimeNow() / 1'000'000'000;
    auto take = [second](Allowance& a, int perSecond) {
        if (a.second != second) a = {second, perSecond};
        return a.left > 0;
    };
    Allowance& own = allowances_[sender];
    if (!take(own, kRepliesPerSecond) || !take(allAllowance_, kAllRepliesPerSecond)) return false;
    --own.left;
    --allAllowance_.left;
    return true;
}

void OscControl::answer(const OscCommand& command, const OscReply& reply) {
    // A command carries the socket it arrived on, so its reply leaves from that socket; socket_ is
    // the fallback.
    const int socket = command.socket >= 0 ? command.socket : socket_;
    if (!command.path.startsWith(kAddressRoot.data()) || socket < 0) return;
    if (!replyAllowed(command.sender)) {
        unanswered_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    OscMessagePtr m(lo_message_new());
    lo_message_add_string(m.get(), reply.ok ? "ok" : "error");
    if (!reply.ok)
        lo_message_add_string(m.get(), boundedUtf8(reply.why, kMaxReplyString).constData());
    // Each value becomes an OSC argument by its type: bool as a true or false tag, int as int32,
    // long long as int64, float and double as 32-bit float, and anything else as a bounded string.
    for (const QVariant& value : reply.values) {
        switch (value.typeId()) {
            case QMetaType::Bool:
                value.toBool() ? lo_message_add_true(m.get()) : lo_message_add_false(m.get());
                break;
            case QMetaType::Int:
                lo_message_add_int32(m.get(), value.toInt());
                break;
            case QMetaType::LongLong:
                lo_message_add_int64(m.get(), value.toLongLong());
                break;
            case QMetaType::Float:
            case QMetaType::Double:
                lo_message_add_float(m.get(), value.toFloat());
                break;
            default:
                lo_message_add_string(m.get(),
                                      boundedUtf8(value.toString(), kMaxReplyString).constData());
        }
    }
    // The reply path mirrors the request's path, so /loopstage/play is answered at
    // /loopstage/reply/play.
    const QByteArray path =
        QByteArrayLiteral("/loopstage/reply/") + command.path.sliced(kAddressRoot.size());
    // The length is asked for first, so the buffer is sized exactly before serialising into it.
    size_t size = lo_message_length(m.get(), path.constData());
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    lo_message_serialise(m.get(), path.constData(), bytes.data(), &size);
    const bool elsewhere = replyAddressLength_ != 0;
    const ssize_t sent =
        ::sendto(socket, bytes.constData(), size, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(elsewhere ? &replyAddress_ : &command.replyTo),
                 elsewhere ? replyAddressLength_ : command.replyToLength);
    if (sent == static_cast<ssize_t>(size)) {
        replied_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    unanswered_.fetch_add(1, std::memory_order_relaxed);
    // Only the first send failure is logged; every failure is counted as unanswered.
    if (std::exchange(replyFailureLogged_, true)) return;
    qWarning("OSC reply could not be sent: %s (later failures are not logged)",
             std::strerror(errno));
}

}  // namespace loopstage::app
