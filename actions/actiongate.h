#pragma once

#include "actions/streamaction.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// What the platform services (obs-websocket, Twitch chat and channel,
// YouTube) ask of the broadcast governor: they hand it every stream action
// and read the little it shows of the broadcast. The governor is the one
// implementation; this keeps the services free of the governor's own links
// to capture, encoders and the AI. GUI thread only.
class ActionGate : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS

public:
    using QObject::QObject;

    // Decides, then runs, queues or refuses, and audits. Returns the verdict
    // (Verdict::Id); an allowed action has run when this returns.
    virtual int submit(const StreamAction &action) = 0;
    // The operator's action by type name (ActionType table, any letter case).
    virtual void operatorAction(const QString &type, int value, const QString &target) = 0;
    // A request that is no stream action (a recording's start or stop) and
    // that its receiver refused: audited as a refused action of type
    // "Unknown" with the request's name as its target, so that the audit
    // shows every remote request turned away. Runs nothing.
    virtual void auditRefusal(const QString &request, qint32 origin, const QString &actor, const QString &reason,
                              const QString &explanation) = 0;
    // The overlay preset on air; "none" without one.
    virtual QString sceneOverlay() const = 0;
    // The latest tick's figures.
    virtual QVariantMap telemetry() const = 0;
};
