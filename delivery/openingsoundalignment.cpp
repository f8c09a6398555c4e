/*
 * start() sets the baseline lag; each moveFor() returns by how much the least lag shrank, within
 * the window and the total bound.
 */
#include "delivery/openingsoundalignment.h"

#include <algorithm>

void OpeningSoundAlignment::start(qint64 ptsMs, qint64 arrivalMs)
{
    m_openingPtsMs = ptsMs;
    m_leastLagMs = arrivalMs - ptsMs;
    m_movedMs = 0;
}

qint64 OpeningSoundAlignment::moveFor(qint64 ptsMs, qint64 arrivalMs)
{
    if (ptsMs - m_openingPtsMs > kWindowMs)
        return 0;
    const qint64 lag = arrivalMs - ptsMs;
    if (lag >= m_leastLagMs)
        return 0;
    // Example: least lag 120, new lag 80, already moved 990: the move is min(40, 10) = 10.
    const qint64 move = std::min(m_leastLagMs - lag, kMaxMoveMs - m_movedMs);
    m_leastLagMs = lag;
    if (move <= 0)
        return 0;
    m_movedMs += move;
    return move;
}
