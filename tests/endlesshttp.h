#pragma once

// A hostile HTTP server on 127.0.0.1 whose body never ends: it answers every
// request with a status line, headers (a Content-Length only when one is
// given), a fixed start and then a filler, written as fast as the client
// takes it, from a thread of its own, so the sender is never slowed by the
// event loop of the program under test. It stops at `limitBytes` (so a
// client without a cap cannot hold the test for ever) or when the client
// closes. `sentBytes` is what left the server: a client that caps its read
// closes early and keeps it small.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

class EndlessHttp
{
public:
    struct Reply
    {
        QByteArray contentType = "application/json";
        QByteArray start; // sent first, once
        QByteArray filler = QByteArray(64 * 1024, 'a');
        qint64 announcedLength = -1; // a Content-Length header when >= 0
        qint64 limitBytes = qint64(1) << 30;
        // A pause between reading a request and the endless answer, so that
        // a test can see the request come (requestsRead) before the body flows.
        int answerDelayMs = 0;
        // Paths answered with a whole JSON body instead (a model list, say).
        QHash<QByteArray, QByteArray> fixedBodies;
        // A Content-Encoding sent with a path's fixed body ("gzip").
        QHash<QByteArray, QByteArray> fixedEncodings;
    };

    explicit EndlessHttp(const Reply &reply) : m_reply(reply) {}
    EndlessHttp(const EndlessHttp &) = delete;
    EndlessHttp &operator=(const EndlessHttp &) = delete;
    ~EndlessHttp()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool listen()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0)
            return false;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
        return true;
    }
    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    qint64 sentBytes() const { return m_sent.load(); }
    int connections() const { return m_connections.load(); }
    // Requests read whole (head and body); counted before each answer.
    int requestsRead() const { return m_requestsRead.load(); }
    // The last connection ended (the client closed it or the limit was reached).
    bool idle() const { return !m_busy.load(); }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd waiting = {m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            m_busy = true;
            ++m_connections;
            answer(peer);
            ::close(peer);
            m_busy = false;
        }
    }

    // Reads the request head and a Content-Length body, then sends.
    void answer(int peer)
    {
        timeval wait = {0, 200 * 1000};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        QByteArray request;
        qint64 needed = -1;
        char buffer[16384];
        while (!m_stop && (needed < 0 || request.size() < needed)) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got == 0)
                return;
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return;
            }
            request.append(buffer, got);
            const qsizetype headEnd = request.indexOf("\r\n\r\n");
            if (needed < 0 && headEnd >= 0) {
                qint64 bodyBytes = 0;
                for (const QByteArray &line : request.left(headEnd).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        bodyBytes = line.mid(15).trimmed().toLongLong();
                }
                needed = headEnd + 4 + bodyBytes;
            }
        }
        const QByteArray path = request.left(request.indexOf("\r\n")).split(' ').value(1).split('?').value(0);
        ++m_requestsRead;
        if (m_reply.fixedBodies.contains(path)) {
            const QByteArray body = m_reply.fixedBodies.value(path);
            const QByteArray encoding = m_reply.fixedEncodings.value(path);
            // The head on its own: a body of megabytes is sent as it is, not copied behind it.
            if (sendAll(peer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n" +
                                  (encoding.isEmpty() ? QByteArray() : "Content-Encoding: " + encoding + "\r\n") +
                                  "Connection: close\r\n\r\n"))
                sendAll(peer, body);
            return;
        }
        for (int waitedMs = 0; waitedMs < m_reply.answerDelayMs && !m_stop; waitedMs += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + m_reply.contentType + "\r\n";
        if (m_reply.announcedLength >= 0)
            head += "Content-Length: " + QByteArray::number(m_reply.announcedLength) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!sendAll(peer, head + m_reply.start))
            return;
        while (!m_stop && m_sent.load() < m_reply.limitBytes) {
            if (!sendAll(peer, m_reply.filler))
                return;
        }
    }

    bool sendAll(int peer, const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            if (m_stop)
                return false;
            const ssize_t n = ::send(peer, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue; // the client is not reading now; ask again
                return false;
            }
            done += n;
            m_sent += n;
        }
        return true;
    }

    const Reply m_reply;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_busy{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_requestsRead{0};
};
