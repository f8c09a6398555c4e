// A thread that blocked the broken-pipe signal for itself outlives a peer
// that went away: its writes fail with EPIPE (as libxcb's writev to a dead X
// server does) instead of ending the process, and other threads keep their
// own handling of the signal.

#include "host/brokenpipe.h"

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

class TestBrokenPipe : public QObject
{
    Q_OBJECT
private slots:
    void writeToAGonePeer_data();
    void writeToAGonePeer();
};

void TestBrokenPipe::writeToAGonePeer_data()
{
    QTest::addColumn<bool>("socket"); // else a pipe
    QTest::addRow("pipe, write") << false;
    QTest::addRow("stream socket, writev") << true;
}

void TestBrokenPipe::writeToAGonePeer()
{
    QFETCH(bool, socket);
    // The default action (end the process), as in the program, not the test
    // library's crash report.
    const auto previousHandler = std::signal(SIGPIPE, SIG_DFL);
    const auto restoreHandler = qScopeGuard([&] { std::signal(SIGPIPE, previousHandler); });

    int fds[2];
    QCOMPARE(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    const int readEnd = socket ? fds[1] : fds[0];
    const int writeEnd = socket ? fds[0] : fds[1];
    ::close(readEnd);

    ssize_t written = 0;
    int error = 0;
    bool pendingOnThread = false;
    std::thread writer([&] {
        blockBrokenPipeSignalOnThisThread();
        char byte = 'x';
        iovec part{&byte, 1};
        written = socket ? ::writev(writeEnd, &part, 1) : ::write(writeEnd, &byte, 1);
        error = errno;
        sigset_t pending;
        sigpending(&pending);
        pendingOnThread = sigismember(&pending, SIGPIPE) == 1;
    });
    writer.join();
    ::close(writeEnd);

    QCOMPARE(written, ssize_t(-1));
    QCOMPARE(error, EPIPE);
    QVERIFY(pendingOnThread); // held back on that thread, never delivered
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    QVERIFY2(sigismember(&mine, SIGPIPE) == 0, "the calling thread's mask changed");
}

QTEST_GUILESS_MAIN(TestBrokenPipe)
#include "tst_brokenpipe.moc"
