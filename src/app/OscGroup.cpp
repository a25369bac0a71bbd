/*
 * Joins an IPv4 multicast group through liblo and keeps the resulting server, whose socket is read
 * elsewhere. join() drops any group held, asks liblo for a multicast server bound to the
 * interface's address, then limits the socket's own sends to TTL 1 and that interface. leave()
 * frees the server and forgets its socket.
 */
#include "app/OscGroup.h"

#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace loopstage::app {
namespace {

// liblo tells why a server could not be made through this, on the calling thread.
thread_local QString tl_liblo_error;

// Formats the error as "message (number, where)", or as "message (number)" when no place is given;
// a null message reads "failed".
void keepLibloError(int number, const char* message, const char* where) {
    tl_liblo_error = QStringLiteral("%1 (%2%3%4)")
                         .arg(QString::fromLocal8Bit(message ? message : "failed"))
                         .arg(number)
                         .arg(where ? QStringLiteral(", ") : QString())
                         .arg(QString::fromLocal8Bit(where ? where : ""));
}

}  // namespace

OscGroup::~OscGroup() { leave(); }

bool OscGroup::join(const QHostAddress& group, int port, const QHostAddress& interface,
                    QString* error) {
    // Because the old group is left first, a failed join ends with no group held, not with the old
    // one.
    leave();
    tl_liblo_error.clear();
    const QByteArray groupText = group.toString().toLatin1();
    const QByteArray portText = QByteArray::number(port);
    const QByteArray interfaceText = interface.toString().toLatin1();
    lo_server server =
        lo_server_new_multicast_iface(groupText.constData(), portText.constData(), nullptr,
                                      interfaceText.constData(), &keepLibloError);
    if (!server) {
        *error =
            tl_liblo_error.isEmpty() ? QStringLiteral("cannot join the group") : tl_liblo_error;
        return false;
    }
    const int fd = lo_server_get_socket_fd(server);
    // liblo leaves the scope to the system's default; a show's remote stays in the room.
    const unsigned char ttl = 1;
    in_addr out{};
    out.s_addr = htonl(interface.toIPv4Address());
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        // The server owns the socket, so freeing it closes that too and nothing half-set is kept.
        lo_server_free(server);
        return false;
    }
    server_ = server;
    socket_ = fd;
    return true;
}

void OscGroup::leave() {
    if (server_) lo_server_free(static_cast<lo_server>(server_));
    server_ = nullptr;
    socket_ = -1;
}

}  // namespace loopstage::app
