#pragma once

#include <QHostAddress>
#include <QString>

namespace loopstage::app {

// A UDP socket in an IPv4 multicast group, joined with liblo's multicast server on the one
// interface whose address is given. Its own multicast sends leave by that interface and go no
// further than the local network (TTL 1). liblo only makes and joins the socket: the remote's
// receiver reads it, as it reads its unicast socket, so every message takes the same way.
//
// Threads: join and leave on one thread while nobody reads the socket.
class OscGroup {
public:
    OscGroup() = default;
    ~OscGroup();
    OscGroup(const OscGroup&) = delete;
    OscGroup& operator=(const OscGroup&) = delete;

    // False, with the reason in `error`, when the group cannot be joined there.
    bool join(const QHostAddress& group, int port, const QHostAddress& interface, QString* error);
    void leave();
    int socket() const { return socket_; }

private:
    void* server_ = nullptr;  // liblo's lo_server, which owns the socket
    int socket_ = -1;
};

}  // namespace loopstage::app
