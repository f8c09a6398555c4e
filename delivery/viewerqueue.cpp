/*
 * Holds one viewer's pending messages in order, with a byte total that push and pop keep current
 * and the pruning methods recompute. Both pruning methods rebuild the deque in order: from a
 * chosen key frame on, everything stays, and before it only sound survives.
 */
#include "delivery/viewerqueue.h"

#include <algorithm>
#include <iterator>

void ViewerQueue::push(const QByteArray &message, qint64 nowMs)
{
    m_entries.push_back({message, nowMs});
    m_bytes += message.size();
}

void ViewerQueue::pop()
{
    // Reads front, so, like front, it needs a non-empty queue.
    m_bytes -= m_entries.front().message.size();
    m_entries.pop_front();
}

ViewerQueue::CatchUp ViewerQueue::catchUp(qint64 nowMs, qint64 maxAgeMs)
{
    // A wait of exactly maxAgeMs is not late.
    const auto late = [nowMs, maxAgeMs](const Entry &entry) { return nowMs - entry.queuedAtMs > maxAgeMs; };
    if (m_entries.empty() || !late(m_entries.front()))
        return CatchUp::InTime;
    // The newest key frame, when it is not late itself: the viewer goes on from there.
    auto from = m_entries.end();
    const auto newestKey = std::find_if(m_entries.rbegin(), m_entries.rend(),
                                        [](const Entry &entry) { return kindOf(entry) == VideoKey; });
    if (newestKey != m_entries.rend() && !late(*newestKey))
        from = std::prev(newestKey.base());
    const bool fromKeyFrame = from != m_entries.end();
    std::deque<Entry> kept;
    qint64 keptBytes = 0;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // Deque iterators are random-access, so position order can be compared.
        const bool keep = it >= from || (kindOf(*it) == Audio && !late(*it));
        if (!keep)
            continue;
        keptBytes += it->message.size();
        kept.push_back(std::move(*it));
    }
    m_entries = std::move(kept);
    m_bytes = keptBytes;
    // NeedsKeyFrame when there is no key frame, or when the newest one was late itself.
    return fromKeyFrame ? CatchUp::FromKeyFrame : CatchUp::NeedsKeyFrame;
}

bool ViewerQueue::startAtNewestKeyFrame()
{
    const auto newestKey = std::find_if(m_entries.rbegin(), m_entries.rend(),
                                        [](const Entry &entry) { return kindOf(entry) == VideoKey; });
    const bool keyLeft = newestKey != m_entries.rend();
    const auto from = keyLeft ? std::prev(newestKey.base()) : m_entries.end();
    std::deque<Entry> kept;
    m_bytes = 0;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it < from && kindOf(*it) != Audio)
            continue;
        m_bytes += it->message.size();
        kept.push_back(std::move(*it));
    }
    m_entries = std::move(kept);
    return keyLeft;
}
