// A phone camera server on its own, for driving the camera page from a test
// (or by hand). It starts at once (port from --port, default 8443; the
// loopback listener is one above) and reads commands on standard input:
//   rotate          a new pairing token (the page's link stops working)
//   stop            stop the server
//   start           start it again (a new token)
//   state <json>    the state map the page reads from "/cam/state"
// It prints, one line each, on standard output:
//   url <the loopback test link>      after every start and rotate (the
//                                     synthetic picture: "src=canvas")
//   remoteControl <action> <value>    for every button the page sends
//   status <text>                     whenever the status changes
//   lag <ms>                          with TAVREL_BENCH_LAG=1, every second:
//                                     the longest its event loop (the GUI
//                                     thread in the application) was late
// and ends when standard input closes.
#include "capture/phonecamera.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {
void say(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    QCommandLineParser parser;
    QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("HTTPS port"), QStringLiteral("port"),
                                  QStringLiteral("8443"));
    parser.addOption(portOption);
    parser.process(app);

    PhoneCamera phone;
    phone.setHttpsPort(parser.value(portOption).toInt());
    auto link = [&phone] {
        const QString url = phone.pairUrl();
        const QString token = url.mid(url.indexOf(QStringLiteral("?t=")) + 3);
        say(QStringLiteral("url http://127.0.0.1:%1/cam?t=%2&src=canvas").arg(phone.httpsPort() + 1).arg(token));
    };
    QString lastStatus;
    QObject::connect(&phone, &PhoneCamera::stateChanged, &phone, [&] {
        if (phone.status() != lastStatus) {
            lastStatus = phone.status();
            say(QStringLiteral("status ") + lastStatus);
        }
    });
    QObject::connect(&phone, &PhoneCamera::remoteControl, &phone, [](const QString &action, const QString &value) {
        say(QStringLiteral("remoteControl %1 %2").arg(action, value));
    });
    if (!phone.start())
        return 1;
    link();

    QTimer lagProbe;
    QElapsedTimer sinceTick;
    QElapsedTimer sinceReport;
    qint64 worstLagMs = 0;
    QObject::connect(&lagProbe, &QTimer::timeout, &phone, [&] {
        worstLagMs = std::max(worstLagMs, sinceTick.restart() - lagProbe.interval());
        if (sinceReport.elapsed() >= 1000) {
            say(QStringLiteral("lag %1").arg(worstLagMs));
            worstLagMs = 0;
            sinceReport.restart();
        }
    });
    if (qEnvironmentVariableIntValue("TAVREL_BENCH_LAG") == 1) {
        lagProbe.setTimerType(Qt::PreciseTimer);
        sinceTick.start();
        sinceReport.start();
        lagProbe.start(10);
    }

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &phone, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "rotate") {
                phone.rotateToken();
                link();
            } else if (line == "stop") {
                phone.stop();
            } else if (line == "start") {
                if (phone.start())
                    link();
            } else if (line.startsWith("state ")) {
                phone.setRemoteState(QJsonDocument::fromJson(line.mid(6)).object().toVariantMap());
                say(QStringLiteral("state set"));
            } else if (!line.isEmpty()) {
                say(QStringLiteral("unknown command ") + QString::fromUtf8(line));
            }
        }
    });
    return app.exec();
}
