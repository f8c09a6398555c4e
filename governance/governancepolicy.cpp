/*
 * Renders a GovernancePolicy as the JSON record that the AI and the audit log read, with the mode
 * spelled as text.
 */
#include "governance/governancepolicy.h"

#include <QJsonArray>

QString modeName(qint32 mode)
{
    switch (mode) {
    case GovernanceMode::Observe:
        return QStringLiteral("observe");
    case GovernanceMode::Supervised:
        return QStringLiteral("supervised");
    // Autonomous and every out-of-range mode land here.
    default:
        return QStringLiteral("autonomous");
    }
}

QJsonObject policyToJson(const GovernancePolicy &policy)
{
    // QJsonObject keeps its keys sorted, which is the order readers expect.
    QJsonObject json;
    // Product and version are fixed values, not taken from the policy.
    json.insert(QStringLiteral("product"), QStringLiteral("TavrelStream"));
    json.insert(QStringLiteral("version"), QStringLiteral("0.1"));
    json.insert(QStringLiteral("mode"), modeName(policy.mode));
    json.insert(QStringLiteral("bitrateCeilingKbps"), policy.bitrateCeilingKbps);
    json.insert(QStringLiteral("bitrateFloorKbps"), policy.bitrateFloorKbps);
    json.insert(QStringLiteral("minFps"), policy.minFps);
    json.insert(QStringLiteral("maxFps"), policy.maxFps);
    json.insert(QStringLiteral("minScalePercent"), policy.minScalePercent);
    json.insert(QStringLiteral("frameDropRecovery"), policy.frameDropRecovery);
    json.insert(QStringLiteral("networkAdaptation"), policy.networkAdaptation);
    // Masking a protected window can never be switched off.
    json.insert(QStringLiteral("privacyProtection"), QStringLiteral("mandatory"));
    json.insert(QStringLiteral("aiDirector"), policy.aiDirector);
    json.insert(QStringLiteral("streamRecovery"), policy.streamRecovery);
    json.insert(QStringLiteral("autonomousPublishing"), policy.autonomousPublishing);
    // The keywords become an array in their stored order; an empty list gives an empty array.
    json.insert(QStringLiteral("protectedWindowKeywords"), QJsonArray::fromStringList(policy.protectedWindowKeywords));
    return json;
}
