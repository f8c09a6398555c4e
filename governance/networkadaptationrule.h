#pragma once

#include "actions/streamaction.h"

#include <optional>

// The governor's network rule, one step per tick while viewers watch: backlog
// drops lower the live bitrate by a quarter (at the floor, the resolution by
// 25 points); after 15 quiet ticks (30 s) quality comes back, resolution
// first, then bitrate towards the known-good value, one step every 5 quiet
// ticks. It only proposes: the governor submits what it returns, and the
// policy engine clamps and decides.
class NetworkAdaptationRule
{
public:
    struct Reading
    {
        qint32 currentKbps = 0; // the live bitrate in force
        qint32 scalePercent = 100;
        int drops = 0;          // viewer packets dropped since the previous tick
        bool knownGood = false; // a known-good configuration is recorded
        qint32 knownGoodKbps = 0;
        qint32 floorKbps = 0;
        qint32 minScalePercent = 0;
    };

    // The action to submit this tick (origin rule, actor "rule:network"), if any.
    std::optional<StreamAction> step(const Reading &reading);

    // True from a step down until quality is back (full resolution and the
    // known-good bitrate). Meanwhile the lowered configuration must not be
    // recorded as the known-good one, or recovery would stop where it began.
    bool holdsQualityDown() const { return m_lowered; }
    // The operator chose the quality by hand: what they set may become known-good.
    void releaseHold() { m_lowered = false; }

private:
    int m_quietTicks = 0;
    bool m_stepping = false; // recovering: the next step comes after 5 quiet ticks, not 15
    bool m_lowered = false;
};
