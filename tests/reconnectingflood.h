#pragma once

// Peers that open connections as fast as the system lets them, send the
// start of a request that never ends, and come back the moment they are
// cut, for the tests of listeners that cut a newcomer's way clear. They run
// on a thread of their own with plain sockets, so they keep reconnecting
// while the listener's thread is busy, as separate programs would, and stop
// on their own after `forMs` even when that thread never gets back to them.

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class ReconnectingFlood
{
public:
    ReconnectingFlood(quint16 port, int count, const QByteArray &prefix, int forMs)
        : m_thread([this, port, count, prefix, forMs] { run(port, count, prefix, forMs); })
    {
    }
    ~ReconnectingFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    int opened() const { return m_opened; }

private:
    static int open(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        return fd;
    }

    void run(quint16 port, int count, const QByteArray &prefix, int forMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
        struct Peer
        {
            int fd = -1;
            bool sent = false;
        };
        std::vector<Peer> peers(count);
        std::vector<pollfd> polled(count);
        for (Peer &peer : peers)
            peer.fd = open(port);
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < count; ++i)
                polled[i] = {peers[i].fd, short(peers[i].sent ? POLLIN : POLLOUT), 0};
            if (::poll(polled.data(), polled.size(), 50) <= 0)
                continue;
            for (int i = 0; i < count; ++i) {
                Peer &peer = peers[i];
                const short events = polled[i].revents;
                if (!events)
                    continue;
                char scratch[256];
                if (!peer.sent && !(events & (POLLERR | POLLHUP))) {
                    peer.sent = ::send(peer.fd, prefix.constData(), prefix.size(), MSG_NOSIGNAL) == prefix.size();
                    m_opened += peer.sent ? 1 : 0;
                    if (peer.sent)
                        continue;
                } else if (peer.sent && !(events & (POLLERR | POLLHUP)) &&
                           ::recv(peer.fd, scratch, sizeof scratch, 0) > 0) {
                    continue; // an answer: the cut follows
                }
                // Cut (or refused): again at once.
                ::close(peer.fd);
                peer = {open(port), false};
            }
        }
        for (const Peer &peer : peers)
            ::close(peer.fd);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opened{0};
    std::thread m_thread;
};

// The most sockets a TCP server held as its children (accepted, not yet
// deleted) whenever it accepted one.
class LiveSocketWatch : public QObject
{
public:
    explicit LiveSocketWatch(QTcpServer *server)
    {
        connect(server, &QTcpServer::newConnection, this, [this, server] {
            const int live = int(server->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly).size());
            m_most = std::max(m_most, live);
        });
    }
    int most() const { return m_most; }

private:
    int m_most = 0;
};
