#pragma once

// A D-Bus session bus of the test's own, so that players, names and calls of
// one test never meet another test running at the same time. Start it before
// anything in the process touches D-Bus: the bus address is read once.

#include <QByteArray>
#include <QtGlobal>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

class PrivateSessionBus
{
public:
    ~PrivateSessionBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Starts dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it. With
    // startsServices false the bus starts no service on request: a name
    // nobody owns stays unowned (the machine's own portals, keyrings and
    // the like are not started behind the test's back).
    bool start(bool startsServices = true)
    {
        if (!startsServices && !writeConfigWithoutServices())
            return false;
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // the bus ends with the test, even a crashed one
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            if (startsServices)
                ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            else
                ::execlp("dbus-daemon", "dbus-daemon", m_configArgument.constData(), "--nofork", "--print-address=1",
                         nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        QByteArray address;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(fds[0]);
        if (address.isEmpty())
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        return true;
    }

private:
    bool writeConfigWithoutServices()
    {
        char folder[] = "/tmp/tavrel-bus.XXXXXX";
        if (!::mkdtemp(folder))
            return false;
        const QByteArray path = QByteArray(folder) + "/bus.conf";
        const QByteArray config = "<busconfig><type>session</type><listen>unix:dir=" + QByteArray(folder) +
                                  "</listen><auth>EXTERNAL</auth><policy context='default'><allow send_destination='*' "
                                  "eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/></policy></busconfig>";
        FILE *file = std::fopen(path.constData(), "w");
        if (!file)
            return false;
        const bool written = std::fwrite(config.constData(), 1, size_t(config.size()), file) == size_t(config.size());
        std::fclose(file);
        m_configArgument = "--config-file=" + path;
        return written;
    }

    pid_t m_pid = -1;
    QByteArray m_configArgument;
};
