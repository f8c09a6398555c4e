// A program whose main thread gets stuck once its quit-signal watcher is in
// place: it opens, for reading, a FIFO that nobody writes, as a start did
// on a FIFO in the data folder.
//
//   quitsignal_helper <fifo> <unansweredQuitMs>
//
// Prints "waiting" on standard output just before it gets stuck. A quit
// signal taken by the event loop would end it with 128 + the signal too, but
// that loop never runs.
#include "host/quitsignalwatcher.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QuitSignalWatcher watcher(nullptr, std::atoi(argv[2]));
    QObject::connect(&watcher, &QuitSignalWatcher::quitRequested, &app,
                     [](int signalNumber) { QCoreApplication::exit(128 + signalNumber); });
    std::printf("waiting\n");
    std::fflush(stdout);
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return app.exec();
}
