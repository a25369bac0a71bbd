/*
 * Plays the controller's side in tests of a program that speaks OSC over UDP. It binds its own
 * loopback socket on a port the system picks, so the program under test can address replies to it.
 * send serialises liblo messages to a given port, and next turns a reply back into a path and Qt
 * values. next reads without blocking inside QTest::qWaitFor, so the Qt event loop keeps running
 * while the test waits.
 */
#pragma once

#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QTest>
#include <QVariantList>
#include <cstdint>
#include <cstring>
#include <vector>

namespace loopstage::test {

// A controller's end of the conversation: a UDP socket on 127.0.0.1 of its own, messages made
// and read by liblo.
struct OscController {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;

    OscController() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // Port 0 in the zeroed address lets the system choose a free port; getsockname then reads
        // which one it chose.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~OscController() { ::close(fd); }

    // send takes ownership of m and frees it once it is serialised; without a message it sends one
    // with no arguments to path. Sizing the buffer with lo_message_length first lets serialise
    // write the whole datagram.
    void send(int to, const char* path, lo_message m = nullptr) {
        lo_message message = m ? m : lo_message_new();
        size_t size = lo_message_length(message, path);
        std::vector<char> bytes(size);
        lo_message_serialise(message, path, bytes.data(), &size);
        lo_message_free(message);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    struct Reply {
        QByteArray path;
        QVariantList values;  // strings, bools, qint64 for every integer, double for floats
    };
    // The next reply, answering the window's events while it waits; a reply with an empty path
    // when none came within `ms`.
    Reply next(int ms = 5000) {
        Reply r;
        (void)QTest::qWaitFor(
            [&] {
                char buffer[65536];
                // MSG_DONTWAIT keeps each try from blocking, so qWaitFor can process events
                // between tries; returning false makes it try again until `ms` runs out.
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) return false;
                int result = 0;
                lo_message m = lo_message_deserialise(buffer, static_cast<size_t>(n), &result);
                if (!m) return false;
                // An OSC message starts with its NUL-terminated address, so reading the buffer as
                // a C string yields the path.
                r.path = QByteArray(buffer);
                const char* types = lo_message_get_types(m);
                lo_arg** argv = lo_message_get_argv(m);
                // liblo's arguments sit at 4-byte offsets: read them as bytes, not as its union.
                auto read = [&](int i, auto value) {
                    std::memcpy(&value, argv[i], sizeof value);
                    return value;
                };
                for (int i = 0; types[i]; ++i) {
                    switch (types[i]) {
                        case LO_STRING:
                            r.values << QString::fromUtf8(reinterpret_cast<const char*>(argv[i]));
                            break;
                        case LO_TRUE:
                            r.values << true;
                            break;
                        case LO_FALSE:
                            r.values << false;
                            break;
                        case LO_INT32:
                            r.values << qint64{read(i, int32_t{})};
                            break;
                        case LO_INT64:
                            r.values << qint64{read(i, int64_t{})};
                            break;
                        case LO_FLOAT:
                            r.values << double{read(i, float{})};
                            break;
                        // Types not handled still take a slot as an invalid QVariant, so values
                        // stay aligned with argument positions.
                        default:
                            r.values << QVariant();
                    }
                }
                lo_message_free(m);
                return true;
            },
            ms);
        return r;
    }
};

}  // namespace loopstage::test
