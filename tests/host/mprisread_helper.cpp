// Reads the current media session once, as the now-playing poller does, in
// whatever session it was started in (HOME, session bus or none), and prints
// "outcome=no-session", "outcome=complete" or "outcome=failed".
#include "host/mprisplayers.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    MprisPlayers players;
    const std::atomic<bool> stop{false};
    const MediaSessionReading reading = players.readCurrent(stop);
    const char *outcome = reading.outcome == MediaSessionReading::Outcome::NoSession  ? "no-session"
                          : reading.outcome == MediaSessionReading::Outcome::Complete ? "complete"
                                                                                      : "failed";
    std::printf("outcome=%s\n", outcome);
    return 0;
}
