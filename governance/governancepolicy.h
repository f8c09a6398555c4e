#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace GovernanceMode {
enum Id : qint32 {
    Observe = 0,    // non-operator actions are recommendations only
    Supervised = 1, // AI changes wait for the operator
    Autonomous = 2,
};
} // namespace GovernanceMode

// The limits and switches the policy engine decides by. The governor owns the
// one instance and starts it with these values; only the mode, the ceiling and
// the five switches change at run time, and the governor keeps the ceiling
// within floor..50000.
struct GovernancePolicy
{
    qint32 mode = GovernanceMode::Supervised;
    qint32 bitrateCeilingKbps = 6000;
    qint32 bitrateFloorKbps = 1000;
    qint32 minFps = 5;
    qint32 maxFps = 60;
    qint32 minScalePercent = 50; // the lowest scale anyone but the operator may ask for
    bool frameDropRecovery = true;
    bool networkAdaptation = true;
    bool aiDirector = false;
    bool streamRecovery = true;
    bool autonomousPublishing = false;
    // Window-title words that make the privacy rule mask the screen.
    QStringList protectedWindowKeywords = {
        QStringLiteral("password"),    QStringLiteral("1password"), QStringLiteral("bitwarden"),
        QStringLiteral("keepass"),     QStringLiteral("vaultkin"),  QStringLiteral("bank"),
        QStringLiteral("credential"),  QStringLiteral("secret"),    QStringLiteral("token"),
        QStringLiteral("private key"),
    };
};

// The broadcast as the governor saw it immediately before a decision.
struct BroadcastState
{
    bool masked = false;     // the privacy mask is on
    bool lanLive = false;    // the local-network viewer server runs
    bool twitchLive = false; // publishing to Twitch
    bool youtubeLive = false;
    bool knownGood = false; // a known-good configuration has been recorded
};

// "observe", "supervised"; any other value reads "autonomous".
QString modeName(qint32 mode);

// The policy as the AI and the audit log see it: 15 members, keys sorted.
QJsonObject policyToJson(const GovernancePolicy &policy);
