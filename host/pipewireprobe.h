#pragma once

#include <QString>

#include <atomic>

// Whether this session's PipeWire daemon answers, asked on the calling
// thread (never the GUI thread: it can take answerLimitMs). A connection
// alone proves nothing: the kernel takes one on any socket that listens,
// whether the daemon hangs or another program holds its socket and never
// accepts. Only the daemon's reply to a sync (a round trip through it)
// counts as an answer.
class PipeWireProbe
{
public:
    enum class Finding {
        Answers,        // the daemon replied
        SocketMissing,  // no socket at socketPath: the daemon is not running
        NothingListens, // the socket is there but nobody listens (a daemon that died left it)
        // The socket took the connection (or queues it) and nothing replied
        // within the limit: a hung daemon, or another program on its socket.
        NoAnswer,
        Unreachable, // any other failure to connect: detail has the system's words
        Cancelled,   // the cancel flag was set first
    };
    struct Result
    {
        Finding finding = Finding::Unreachable;
        QString socketPath;
        QString detail; // the system's words, for the log

        // Whether a user would be told the same of both.
        bool sameFindingAs(const Result &other) const
        {
            return finding == other.finding && (finding != Finding::Unreachable || detail == other.detail);
        }
    };

    // How long a connected daemon may take to reply.
    static constexpr int kAnswerLimitMs = 5000;

    // Connects, asks and disconnects; a set cancel flag ends it within 50 ms.
    static Result ask(const std::atomic<bool> *cancel, int answerLimitMs = kAnswerLimitMs);
    // The daemon's socket for this session, found as libpipewire finds it
    // (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR).
    static QString socketPath();
};
