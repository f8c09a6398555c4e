#pragma once

#include <QByteArray>

#include <deque>

// What waits for one viewer's socket: the binary messages sent to it, in
// order, each with the time it was queued. A picture still in here can be
// dropped when the viewer falls behind; bytes handed to its socket cannot.
// Times are the caller's clock, in ms.
class ViewerQueue
{
public:
    // The first byte of every message says what it carries.
    enum Kind : char { VideoDelta = 0, VideoKey = 1, Audio = 2 };
    enum class CatchUp {
        InTime,        // nothing in the queue was late
        FromKeyFrame,  // what was late went; the queue starts at a key frame
        NeedsKeyFrame, // what was late went, and every picture with it
    };

    void push(const QByteArray &message, qint64 nowMs);
    bool isEmpty() const { return m_entries.empty(); }
    int size() const { return int(m_entries.size()); }
    qint64 bytes() const { return m_bytes; }
    // The oldest message; the queue must not be empty.
    const QByteArray &front() const { return m_entries.front().message; }
    void pop();

    // When the oldest message has waited longer than maxAgeMs, drops every
    // message that has, and every picture before the newest key frame that
    // has not (the pictures after a dropped one could not be decoded
    // without it); sound younger than that stays.
    CatchUp catchUp(qint64 nowMs, qint64 maxAgeMs);
    // The viewer starts again from a key frame: every picture before the
    // newest key frame in the queue goes, every picture when there is none;
    // sound stays. True when a key frame is left to start from.
    bool startAtNewestKeyFrame();

private:
    struct Entry
    {
        QByteArray message; // shared with every viewer it is queued for
        qint64 queuedAtMs = 0;
    };
    static char kindOf(const Entry &entry) { return entry.message.isEmpty() ? char(Audio) : entry.message.at(0); }

    std::deque<Entry> m_entries;
    qint64 m_bytes = 0;
};
