#pragma once

#include <QtGlobal>

// Where a feed's sound has its time 0 against the picture. The sound's clock
// starts when the opening key frame reaches the writer, but that picture was
// taken earlier: it waited in a queue, and a key frame takes longer to encode
// than the pictures after it (more so while the encoder starts or the machine
// is busy). A picture that arrives sooner after its own time (the opening one
// included) shows by how much; the sound moves later by that much, early in
// the feed and within a bound. Used on the one thread that writes the feed.
class OpeningSoundAlignment
{
public:
    // The picture's first seconds that set where its time 0 lies for the
    // sound, and the most the sound is moved for it.
    static constexpr qint64 kWindowMs = 3000;
    static constexpr qint64 kMaxMoveMs = 1000;

    // The opening key frame: its time and when it reached the writer, on
    // the clock the later arrivals are read on.
    void start(qint64 ptsMs, qint64 arrivalMs);
    // A later picture: how much later the sound's clock should move for it
    // (0: not at all).
    qint64 moveFor(qint64 ptsMs, qint64 arrivalMs);

private:
    qint64 m_openingPtsMs = 0;
    qint64 m_leastLagMs = 0;
    qint64 m_movedMs = 0;
};
