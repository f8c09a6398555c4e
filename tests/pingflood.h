#pragma once

// A hostile WebSocket peer for the tests of what a server queues: it
// upgrades, optionally answers the server's first text message (a login),
// then sends 125-byte pings as fast as the system takes them, for `forMs`,
// reading everything it is sent or nothing at all. It runs on a thread of
// its own with a plain socket, as a separate program would, and stops by
// itself. It connects to loopback, from a loopback address or another
// address of this machine's.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class PingFlood
{
public:
    struct Options
    {
        quint16 port = 0;
        QByteArray from = "127.0.0.1"; // the peer's own address
        QByteArray target = "/";       // the upgrade's request target
        QByteArray subprotocol;        // offered when not empty
        bool reads = false;            // drains what the server sends
        int forMs = 2000;
        // Given the server's first text message, the text to send back
        // before the flood (empty: none, and the flood starts at once).
        std::function<QByteArray(const QByteArray &)> login;
    };

    explicit PingFlood(Options options) : m_thread([this, options] { run(options); }) {}
    ~PingFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    bool done() const { return m_done; }
    bool upgraded() const { return m_upgraded; }
    bool loggedIn() const { return m_loggedIn; }
    qint64 pingsSent() const { return m_pingsSent; }
    qint64 pongsReceived() const { return m_pongs; }

    // One masked client frame (a zero mask leaves the payload as written).
    static QByteArray frame(quint8 opcode, const QByteArray &payload)
    {
        QByteArray bytes;
        bytes += char(0x80 | opcode);
        if (payload.size() < 126) {
            bytes += char(0x80 | payload.size());
        } else {
            bytes += char(0x80 | 126);
            bytes += char(payload.size() >> 8);
            bytes += char(payload.size() & 0xff);
        }
        bytes += QByteArray(4, '\0');
        return bytes + payload;
    }

private:
    // Splits the server's unmasked frames off `stream`: pongs are counted,
    // the first text message is returned once (empty until then).
    QByteArray takeFrames(QByteArray &stream)
    {
        QByteArray text;
        for (;;) {
            if (stream.size() < 2)
                return text;
            qsizetype header = 2;
            quint64 length = quint8(stream[1]) & 0x7f;
            if (length == 126) {
                if (stream.size() < 4)
                    return text;
                length = (quint64(quint8(stream[2])) << 8) | quint8(stream[3]);
                header = 4;
            } else if (length == 127) {
                if (stream.size() < 10)
                    return text;
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | quint8(stream[i]);
                header = 10;
            }
            if (quint64(stream.size() - header) < length)
                return text;
            const int opcode = quint8(stream[0]) & 0x0f;
            if (opcode == 0xA)
                ++m_pongs;
            else if (opcode == 0x1 && text.isEmpty())
                text = stream.mid(header, qsizetype(length));
            stream.remove(0, header + qsizetype(length));
        }
    }

    int open(const Options &options)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!options.reads) {
            // Small system buffers: what is not read piles up at the server.
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, options.from.constData(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(options.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Reads into `stream` for at most `waitMs`; false once the server closed.
    bool readSome(int fd, QByteArray &stream, int waitMs)
    {
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, waitMs) <= 0)
            return true;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            return false;
        stream.append(buffer, got);
        return true;
    }

    void run(const Options &options)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.forMs);
        const auto timeLeft = [&] { return !m_stop && std::chrono::steady_clock::now() < end; };
        const int fd = open(options);
        if (fd < 0) {
            m_done = true;
            return;
        }
        QByteArray head = "GET " + options.target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!options.subprotocol.isEmpty())
            head += "Sec-WebSocket-Protocol: " + options.subprotocol + "\r\n";
        head += "\r\n";
        ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
        QByteArray stream;
        while (timeLeft() && !stream.contains("\r\n\r\n") && readSome(fd, stream, 50)) {
        }
        m_upgraded = stream.startsWith("HTTP/1.1 101");
        stream.remove(0, stream.indexOf("\r\n\r\n") + 4);
        if (m_upgraded && options.login) {
            QByteArray first;
            while (timeLeft() && (first = takeFrames(stream)).isEmpty() && readSome(fd, stream, 50)) {
            }
            const QByteArray answer = frame(0x1, options.login(first));
            ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            while (timeLeft() && (first = takeFrames(stream)).isEmpty() && readSome(fd, stream, 50)) {
            }
            m_loggedIn = !first.isEmpty();
        }
        const QByteArray ping = frame(0x9, QByteArray(125, 'p'));
        const QByteArray burst = ping.repeated(64);
        qsizetype sentOfBurst = 0;
        while (m_upgraded && timeLeft()) {
            pollfd polled{fd, short(POLLOUT | (options.reads ? POLLIN : 0)), 0};
            if (::poll(&polled, 1, 20) <= 0)
                continue;
            if (polled.revents & (POLLERR | POLLHUP))
                break;
            if ((polled.revents & POLLIN) && !readSome(fd, stream, 0))
                break;
            takeFrames(stream);
            if (polled.revents & POLLOUT) {
                const ssize_t sent = ::send(fd, burst.constData() + sentOfBurst, size_t(burst.size() - sentOfBurst),
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0)
                    continue;
                sentOfBurst += sent;
                m_pingsSent += sent / ping.size();
                if (sentOfBurst == burst.size())
                    sentOfBurst = 0;
            }
        }
        ::close(fd);
        m_done = true;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_upgraded{false};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<qint64> m_pingsSent{0};
    std::atomic<qint64> m_pongs{0};
    std::thread m_thread;
};
