#pragma once

#include "governance/governancepolicy.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>

#include <functional>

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

    using Answer = std::function<void(const QJsonValue &result)>;

    // The tools in the chat-completions form, built afresh per call.
    QJsonArray definitions() const;
    // Answers one tool call once; never fails: every call gets a value back,
    // at once, or for a proposal whose outcome takes time (a replay clip
    // being written) when that outcome is known. Should the governor go
    // first, the answer never comes.
    void execute(const QString &name, const QJsonObject &arguments, qint32 origin, const QString &actor,
                 const Answer &answer);

private:
    void proposeAction(const QJsonObject &arguments, qint32 origin, const QString &actor, const Answer &answer);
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
