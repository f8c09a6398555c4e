#pragma once

#include "actions/streamaction.h"
#include "governance/governancepolicy.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class GovernorActions;
class GovernorSession;
class GovernorTools;
class LearnedPreferences;
struct GovernorLinks;

// The governor's AI side: the advisor (telemetry and policy, no picture), the
// live director (the screen when the model can see), their cadence on the
// tick, and the operator's directed instructions, which the model carries out
// through GovernorTools. Whatever the model proposes becomes an ordinary
// stream action for GovernorActions; nothing here changes the broadcast by
// itself. GUI thread only.
class GovernorAi : public QObject
{
    Q_OBJECT

public:
    GovernorAi(const GovernorLinks &links, const GovernancePolicy &policy, const QVariantMap &telemetry,
               LearnedPreferences &preferences, GovernorActions &actions, GovernorSession &session,
               GovernorTools &tools, QObject *parent = nullptr);

    bool advisorOn() const { return m_advisorOn; }
    void setAdvisorOn(bool on) { m_advisorOn = on; }
    bool liveDirector() const { return m_liveDirector; }
    void setLiveDirector(bool on);
    QString explanation() const { return m_explanation; }
    bool advising() const { return m_advising; }
    QString scene() const { return m_scene; }
    bool directing() const { return m_directing; }

    void askAdvisor();
    void directorPass();
    void direct(const QString &instruction);
    // The advisor and the live director, each on its own count of ticks.
    void runCadence();
    // Replies to requests made so far belong to nobody and are dropped.
    void abandonRequests();

signals:
    void explanationChanged();
    // The scene, `directing` or the live director's switch.
    void directorChanged();

private:
    bool aiUsable() const;
    using Finish = void (GovernorAi::*)(const QString &model, const QString &text, bool ok);
    void askModel(const QStringList &promptLines, bool includeScreen, Finish finish);
    void finishAdvisor(const QString &model, const QString &text, bool ok);
    void finishDirectorPass(const QString &model, const QString &text, bool ok);
    void finishDirected(const QString &instruction, const QString &text, bool ok, int toolCalls);
    void submitPlan(QList<StreamAction> plan, const QString &actor, const QString &defaultReason);

    const GovernorLinks &m_links;
    const GovernancePolicy &m_policy;
    const QVariantMap &m_telemetry;
    LearnedPreferences &m_preferences;
    GovernorActions &m_actions;
    GovernorSession &m_session;
    GovernorTools &m_tools;

    bool m_advisorOn = false;
    bool m_liveDirector = false;
    int m_advisorTicks = 0;
    int m_directorTicks = 0;
    QString m_explanation;
    bool m_advising = false;
    // Director passes and directed instructions share `directing`: set when
    // either is sent, cleared by whichever reply comes first, so the Direct
    // button is free again as soon as the AI has answered something.
    bool m_directing = false;
    // What is really outstanding, whatever `directing` shows: at most one
    // director pass at a time, and none while an instruction runs.
    bool m_directorPassRunning = false;
    int m_instructionsRunning = 0;
    // Raised whenever the AI link changes or its object goes: replies of
    // requests made before belong to nobody and are dropped.
    int m_generation = 0;
    QString m_scene;
};
