#pragma once

// What another program (or a hung daemon) leaves on a service's Unix
// socket, for tests of a client that must tell it from the service:
// a socket bound but not listening (a daemon that died left it), one that
// listens and never accepts, and one that accepts and never says a word.
// The socket file goes with the object.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

class SilentUnixSocket
{
public:
    enum class Kind {
        Refuses, // bound, never listening: connections are refused
        Listens, // listens and never accepts: connections wait in its queue
        Accepts, // accepts every connection and holds it, reading nothing
    };

    SilentUnixSocket(const QString &path, Kind kind) : m_path(QFile::encodeName(path))
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || size_t(m_path.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, m_path.constData(), size_t(m_path.size()));
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return;
        m_bound = true;
        m_ok = kind == Kind::Refuses || ::listen(m_fd, 4) == 0;
        if (m_ok && kind == Kind::Accepts)
            m_acceptor = std::thread([this] {
                // Ends when the listening socket is shut down.
                for (int client; (client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    const std::lock_guard lock(m_heldMutex);
                    m_held.push_back(client);
                }
            });
    }
    ~SilentUnixSocket() { close(); }
    SilentUnixSocket(const SilentUnixSocket &) = delete;
    SilentUnixSocket &operator=(const SilentUnixSocket &) = delete;

    bool ok() const { return m_ok; }

    // Closes every connection and the socket, and removes its file.
    void close()
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (int client : m_held)
            ::close(client);
        m_held.clear();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (m_bound)
            ::unlink(m_path.constData());
        m_bound = false;
        m_ok = false;
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    bool m_bound = false;
    bool m_ok = false;
    std::thread m_acceptor;
    std::mutex m_heldMutex;
    std::vector<int> m_held;
};
