#pragma once

#include "governance/governancepolicy.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>

class GovernorActions;
class GovernorSession;
class LearnedPreferences;
struct GovernorLinks;

// The tools the local AI works with when it carries out an operator's
// instruction: reading tools answer from the governor's state at the moment
// of the call; acting tools only hand a stream action to GovernorActions, so
// the policy engine decides each one as it decides the operator's and the
// rules'. GUI thread only.
class GovernorTools
{
public:
    GovernorTools(const GovernorLinks &links, const GovernancePolicy &policy, const QVariantMap &telemetry,
                  const LearnedPreferences &preferences, GovernorActions &actions, GovernorSession &session);

    // The tools in the chat-completions form, built afresh per call.
    QJsonArray definitions() const;
    // Answers one tool call; never fails: every call gets a value back.
    QJsonValue execute(const QString &name, const QJsonObject &arguments, qint32 origin, const QString &actor);

private:
    QJsonValue proposeAction(const QJsonObject &arguments, qint32 origin, const QString &actor);
    QJsonValue obsRequest(const QJsonObject &arguments, qint32 origin, const QString &actor);
    QJsonObject recentChat(int count) const;
    QJsonArray recentAudit(int count) const;

    const GovernorLinks &m_links;
    const GovernancePolicy &m_policy;
    const QVariantMap &m_telemetry;
    const LearnedPreferences &m_preferences;
    GovernorActions &m_actions;
    GovernorSession &m_session;
};
