// Writes the health report of a governor with a known history and prints the
// report's path; the browser test opens it. The secret "pa<ss&word42" is
// registered and reaches the page twice: as the Twitch ingest name in the
// telemetry and in the reason of the newest action. The one before carries a
// script as its caption. 45 actions in all, every one allowed.
// Its data folder is the usual one (XDG_DATA_HOME decides where).
#include "core/secrets.h"
#include "governance/governor.h"
#include "twitchpublishrig.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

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

    // Twitch publishing off the air again after a run whose ingest was named
    // like the secret.
    governortest::TwitchPublishRig twitch;
    if (!twitch.start(QStringLiteral("pa<ss&word42"))) {
        std::fputs("the Twitch stand-in or the sign-in failed\n", stderr);
        return 1;
    }
    if (!twitch.publisher().start() || !twitch.waitForIngest()) {
        std::fputs("the Twitch run did not reach its ingest\n", stderr);
        return 1;
    }
    twitch.publisher().stop();

    Governor governor;
    governor.stopTickTimerForTesting();
    governor.setTwitchPublish(&twitch.publisher());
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
