// Writes the health report of a governor with a known history and prints the
// report's path; the browser test opens it. The secret "pa<ss&word42" is
// registered and reaches the page twice: as the Twitch ingest name in the
// telemetry and in the reason of the newest action. The one before carries a
// script as its caption. 45 actions in all, every one allowed.
// Its data folder is the usual one (XDG_DATA_HOME decides where).
#include "core/secrets.h"
#include "governance/governor.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Twitch publishing as the governor reads it: off the air, with an ingest name.
class TwitchStandIn : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool publishing READ publishing CONSTANT)
    Q_PROPERTY(QString ingestName READ ingestName CONSTANT)
    Q_PROPERTY(int packetsSent READ packetsSent CONSTANT)
public:
    bool publishing() const { return false; }
    QString ingestName() const { return QStringLiteral("pa<ss&word42"); }
    int packetsSent() const { return 0; }
    Q_INVOKABLE bool start() { return false; }
    Q_INVOKABLE void stop() {}
};

StreamAction operatorAction(qint32 type, const QString &target, const QString &reason)
{
    StreamAction action;
    action.type = type;
    action.target = target;
    action.reason = reason;
    action.origin = ActionOrigin::Operator;
    action.actor = QStringLiteral("operator");
    return action;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerSecret(QStringLiteral("pa<ss&word42"));

    Governor governor;
    governor.stopTickTimerForTesting();
    TwitchStandIn twitch;
    governor.setTwitchPublish(&twitch);
    governor.tick();

    int refused = 0;
    for (int i = 1; i <= 43; ++i)
        refused +=
            governor.submit(operatorAction(ActionType::RequestKeyframe, {}, QStringLiteral("keyframe #%1").arg(i)));
    const QString script = QStringLiteral("<script>window.pwned=1</script>");
    refused += governor.submit(operatorAction(ActionType::ShowCaption, script, script));
    refused +=
        governor.submit(operatorAction(ActionType::RequestKeyframe, {}, QStringLiteral("after rotating pa<ss&word42")));
    if (refused != 0) {
        std::fputs("an action was not allowed\n", stderr);
        return 1;
    }

    const QString path = governor.writeHealthReport();
    if (path.isEmpty()) {
        std::fputs("the report could not be written\n", stderr);
        return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
}

#include "healthreport_helper.moc"
