/*
 * Turns one tick's network reading into at most one proposed quality change. Drops reset the quiet
 * count and propose a quarter less bitrate, or, once the bitrate sits at the floor, a resolution
 * step down. Quiet ticks first restore resolution, then raise the bitrate towards the known-good
 * value. The quiet count, the stepping flag and the hold flag live in the rule object between
 * calls, so step must be called once per tick, in order.
 */
#include "governance/networkadaptationrule.h"

#include <algorithm>

namespace {

constexpr int kFirstRecoveryTicks = 15; // 30 s at one tick every 2 s
constexpr int kNextRecoveryTicks = 5;   // 10 s
constexpr qint32 kScaleStepPercent = 25;
constexpr double kBackOff = 0.75;
constexpr double kRecovery = 1.15;

StreamAction ruleAction(qint32 type, qint32 value, const QString &reason)
{
    StreamAction action;
    action.type = type;
    action.value = value;
    action.reason = reason;
    action.origin = ActionOrigin::Rule;
    action.actor = QStringLiteral("rule:network");
    return action;
}

} // namespace

std::optional<StreamAction> NetworkAdaptationRule::step(const Reading &r)
{
    if (r.drops > 0) {
        m_quietTicks = 0;
        m_stepping = false;
        m_lowered = true;
        // Example: 4000 kbps gives 3000. Truncation toward zero can only lower a positive rate, so
        // once the rate is positive the floor check alone decides. The engine clamps a result
        // below the floor.
        const qint32 proposed = qint32(double(r.currentKbps) * kBackOff);
        if (proposed < r.currentKbps && r.currentKbps > r.floorKbps)
            return ruleAction(ActionType::SetBitrate, proposed,
                              QStringLiteral("%1 viewer backlog drops in last tick").arg(r.drops));
        if (r.scalePercent > r.minScalePercent)
            return ruleAction(ActionType::SetResolution, r.scalePercent - kScaleStepPercent,
                              QStringLiteral("bitrate at floor and viewers still dropping: lowering resolution"));
        return std::nullopt;
    }

    const int limit = m_stepping ? kNextRecoveryTicks : kFirstRecoveryTicks;
    // This is checked before the increment, so resolution comes back on the same tick the bitrate
    // step would fire: the 15th quiet tick, or the 5th once stepping. Example: 50 % becomes 75 %,
    // then 100 %, capped by std::min.
    if (m_quietTicks + 1 >= limit && r.scalePercent < 100) {
        m_quietTicks = 0;
        m_stepping = true;
        return ruleAction(ActionType::SetResolution, std::min(100, r.scalePercent + kScaleStepPercent),
                          QStringLiteral("30 s without drops: restoring resolution"));
    }
    m_quietTicks += 1;
    const bool bitrateBelowKnownGood = r.knownGood && r.currentKbps < r.knownGoodKbps;
    // The hold ends only at full resolution with the bitrate not below the known-good value, or
    // with no known-good value recorded.
    if (r.scalePercent >= 100 && !bitrateBelowKnownGood)
        m_lowered = false; // nothing left to recover
    if (m_quietTicks >= limit && bitrateBelowKnownGood) {
        m_quietTicks = 0;
        m_stepping = true;
        // The +1 keeps a small rate rising, since 5 * 1.15 truncates to 5. Example: 3000 becomes
        // 3451, capped at knownGoodKbps.
        const qint32 raised = qint32(double(r.currentKbps) * kRecovery) + 1;
        return ruleAction(ActionType::SetBitrate, std::min(r.knownGoodKbps, raised),
                          QStringLiteral("30 s without drops: recovering quality"));
    }
    return std::nullopt;
}
