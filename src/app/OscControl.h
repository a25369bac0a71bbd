#pragma once

#include <sys/socket.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/OscGroup.h"

namespace loopstage::app {

// One remote-control request, as read from an OSC message.
struct OscCommand {
    enum Kind : uint8_t {
        Play,
        Stop,
        Toggle,
        Forward,
        Backward,
        Left,
        Right,
        TurnLeft,
        TurnRight,
        Height,     // values[0]
        Position,   // row or name, values[0..2] = x, y, z
        Visible,    // row or name, flag
        Size,       // row, values[0]
        Status,     // row: the first clip to list
        Musicians,  // row: the first musician to list
        Refused,    // nothing to do: only its reply (an error) is owed
    };
    OscCommand(Kind k = Toggle) : kind(k) {}  // NOLINT: {OscCommand::Play} reads well
    Kind kind;
    int row = 0;
    QString name;  // a musician addressed by name; empty when by row
    float values[3] = {0, 0, 0};
    bool flag = false;
    uint32_t sender = 0;  // index into the senders seen, for logging once per address
    // Where the reply goes, and the address it answers (the request's own).
    sockaddr_storage replyTo{};
    socklen_t replyToLength = 0;
    QByteArray path;
    QString why;  // Refused: what was wrong
    // Host time a bundle's time tag names for it; 0: at once. The tag itself, for the log.
    int64_t dueHostNs = 0;
    uint64_t timeTag = 1;
    int socket = -1;  // the socket it came in on, which answers it
};

// What a request is answered with: "ok" and the values, or "error" and why. Values are bool
// (T or F), int (i), qlonglong (h), float or double (f) and QString (s).
struct OscReply {
    bool ok = true;
    QString why;
    QVariantList values;
    static OscReply error(const QString& why) { return {false, why, {}}; }
};

// Takes OSC messages over UDP, hands them to the window's thread and answers them. The
// addresses:
//   /loopstage/play  /loopstage/stop  /loopstage/toggle
//   /loopstage/camera/forward  /backward  /left  /right  /turnleft  /turnright
//   /loopstage/camera/height  f              (scene units)
//   /loopstage/musician/position  i f f f    (row from 0, x, y, z)
//   /loopstage/musician/visible   i T|F|i    (row from 0, flag)
//   /loopstage/musician/size      i f        (row from 0, height in scene units, above 0)
//   /loopstage/musician/<name>/position  f f f,  /loopstage/musician/<name>/visible  T|F|i
//                                            (every musician of that name)
//   /loopstage/status [i]                    (the show's status, clips from that row)
//   /loopstage/musicians [i]                 (the musicians, from that row)
// Numbers may come as any OSC number type. Nothing names or opens a file. Messages may come in
// bundles (nested too): a bundle whose time tag names a later moment of the system clock acts
// then, kept on the window's thread meanwhile (at most kQueueSize of them); one for now, or
// already past, acts at once. A stop is the exception: the handler has it as soon as it comes,
// with its time, so it can land on the first refresh at or after that time, not on the first
// one after the window's thread woke for it.
//
// The same messages come over a multicast group too (joinGroup), so one sender reaches every
// machine of a show at once; each machine answers it.
//
// Every message to an address under /loopstage/ is answered, to its sender's address and port
// (or to the one address set with setReplyAddress()), at /loopstage/reply/<the address after
// /loopstage/>: "ok" and what was asked for, or "error" and why. One reply per request, at most
// kRepliesPerSecond a second to one sender and kAllRepliesPerSecond to all (the rest go
// unanswered, counted): a flood, or requests with a forged sender, cannot make the program an
// amplifier. A list in a reply holds at most kRowsPerReply rows and strings of at most
// kMaxReplyString bytes; the rest is asked for from a later row.
//
// Threads: made, started and destroyed on the window's thread. A receiver thread of its own
// reads and parses the datagrams (liblo) and puts the commands into a fixed queue; the
// window's thread takes them in batches and calls the handler. A flood fills the queue and the
// rest is dropped and counted: memory stays fixed and the window's thread does a bounded
// amount of work per event. Malformed, unknown and refused messages are counted and logged
// once per sender address.
class OscControl final : public QObject {
    Q_OBJECT

public:
    static constexpr int kQueueSize = 1024;
    static constexpr int kBatch = 256;
    static constexpr int kRepliesPerSecond = 20;
    static constexpr int kAllRepliesPerSecond = 100;
    static constexpr int kRowsPerReply = 16;
    static constexpr int kMaxReplyString = 128;
    // The handler applies a command and says how it went: an error when it is out of range (a
    // row or a name that does not exist, a height the slider does not have).
    using Handler = std::function<OscReply(const OscCommand&)>;

    explicit OscControl(Handler handler, QObject* parent = nullptr);
    ~OscControl() override;

    // False, with the reason in `error`, when the address and port cannot be had.
    bool start(const QHostAddress& address, int port, QString* error);
    // Takes the messages sent to an IPv4 multicast group too, on the interface whose address is
    // given; false, with the reason, when it cannot be joined.
    bool joinGroup(const QHostAddress& group, int port, const QHostAddress& interface,
                   QString* error);
    void stop();
    int port() const { return port_; }
    // Main thread: every reply to this address instead of the sender's.
    void setReplyAddress(const QHostAddress& address, int port);

    struct Counts {
        int64_t received = 0, applied = 0, ignored = 0, dropped = 0;
        int64_t replied = 0, unanswered = 0;  // unanswered: over the rate, or not sent
    };
    Counts counts() const;

private:
    bool run(QString* error);
    void halt();
    void receive();
    void receiveFrom(int socket, char* buffer);
    void parse(const char* data, int size, OscCommand c);
    void push(const OscCommand& command);
    void refuse(OscCommand c, const QString& why);
    void drain();
    void apply(const OscCommand& command);
    void keepForLater(const OscCommand& command);
    void applyDue();
    void ignore(uint32_t sender, const QString& why);
    uint32_t senderIndex(const QString& address);
    void answer(const OscCommand& command, const OscReply& reply);
    bool replyAllowed(uint32_t sender);

    Handler handler_;
    int socket_ = -1;
    int port_ = 0;
    OscGroup group_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::array<OscCommand, kQueueSize> queue_{};  // guarded by mutex_
    int head_ = 0, count_ = 0;                    // guarded by mutex_
    bool wakePending_ = false;                    // guarded by mutex_
    // The first addresses seen; later ones share the last index (and its share of replies).
    // Guarded by mutex_.
    static constexpr uint32_t kSenders = 64;
    std::array<QString, kSenders> senders_{};
    uint32_t senderCount_ = 0;
    uint64_t loggedSenders_ = 0;  // bit per index
    std::atomic<int64_t> received_{0}, applied_{0}, ignored_{0}, dropped_{0};
    std::atomic<int64_t> replied_{0}, unanswered_{0};

    // Main thread only: replies left this second, per sender index and for all.
    struct Allowance {
        int64_t second = -1;
        int left = 0;
    };
    std::array<Allowance, kSenders> allowances_{};
    Allowance allAllowance_;
    sockaddr_storage replyAddress_{};  // when replyAddressLength_ is not 0
    socklen_t replyAddressLength_ = 0;
    bool replyFailureLogged_ = false;
    // Main thread only: bundled commands waiting for their time, soonest first.
    std::vector<OscCommand> later_;
    QTimer laterTimer_;
};

}  // namespace loopstage::app
