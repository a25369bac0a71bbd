/*
 * Binds a Unix datagram socket at a fresh path inside a temporary folder and reads what is sent to
 * it, with the sender's process id that the kernel attaches because the socket asks for
 * credentials. Tests give `path` to the process under test and call next to collect its datagrams
 * in order.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>

namespace loopstage::test {

// A stand-in for systemd's notification socket: datagrams with their sender's pid.
struct NotifySocket {
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("notify"));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    struct Message {
        QByteArray text;
        pid_t pid;
    };

    NotifySocket() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(a.sun_path, name.constData(), static_cast<size_t>(name.size()));
        const int on = 1;
        // bound is true only when both bind and enabling SO_PASSCRED succeed; without that option
        // no credentials arrive and pid stays 0.
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    }
    ~NotifySocket() { ::close(fd); }

    // The next datagram within `ms`, or one with empty text.
    Message next(int ms) {
        Message m{{}, 0};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return m;
        char text[4096];
        iovec io{text, sizeof text};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr h{};
        h.msg_iov = &io;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &h, 0);
        if (n <= 0) return m;
        m.text = QByteArray(text, static_cast<qsizetype>(n));
        // Scans the control messages for the SCM_CREDENTIALS one; a datagram without it keeps pid
        // 0.
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                m.pid = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
        return m;
    }
};

}  // namespace loopstage::test
