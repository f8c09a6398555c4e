// Runs the data-protection layer once, in whatever environment (HOME, session
// bus, keyring) it was started with, for tst_dataprotection and the
// benchmark; also handy by hand to see which key a desktop would use.
//
//   dataprotection_helper protect <description> <plaintext> <blob file> [start at, ms since the epoch]
//   dataprotection_helper unprotect <blob file>      (plaintext on stdout)
//   dataprotection_helper source <blob file>         (the key source a blob names)
//   dataprotection_helper save-token <token file> <count>
//   dataprotection_helper obs-start                  (the obs-websocket server's password at start)
//
// save-token saves a sign-in token file <count> times in a row (the first
// save meets a cold keyring connection) and prints "warm_us=N", the mean of
// the later saves, for the benchmark.
//
// obs-start makes the obs-websocket server as the application does at start
// (its password file in the data folder) and prints "password=<password>",
// or "waiting=<status>" when the stored password did not open.
//
// The start time lets several runs call protect at the same moment, as two
// first runs that race. protect prints "source=keyring" or "source=key-file"; protect and
// unprotect print "elapsed_us=N" (the call itself) on stderr. Exit code 0 on
// success, 1 on failure, 2 on wrong use.

#include "host/dataprotection.h"
#include "platforms/oauthtokenfile.h"
#include "platforms/obswebsocket.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>

namespace {

const char *sourceToken(DataProtection::KeySource source)
{
    return source == DataProtection::KeySource::Keyring ? "keyring" : "key-file";
}

QByteArray readFile(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

int usage()
{
    std::fprintf(stderr, "usage: dataprotection_helper protect <description> <plaintext> <blob file> [start at]\n"
                         "       dataprotection_helper unprotect <blob file>\n"
                         "       dataprotection_helper source <blob file>\n"
                         "       dataprotection_helper save-token <token file> <count>\n"
                         "       dataprotection_helper obs-start\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The application's own name: it names the keyring entry and the key file's folder.
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);

    if (command == QLatin1String("protect") && (args.size() == 4 || args.size() == 5)) {
        if (args.size() == 5)
            QThread::msleep(
                qBound<qint64>(0, args.at(4).toLongLong() - QDateTime::currentMSecsSinceEpoch(), qint64(10000)));
        QElapsedTimer clock;
        clock.start();
        const std::optional<QByteArray> blob = DataProtection::protect(args.at(2).toUtf8(), args.at(1));
        std::fprintf(stderr, "elapsed_us=%lld\n", clock.nsecsElapsed() / 1000);
        if (!blob)
            return 1;
        QFile out(args.at(3));
        if (!out.open(QIODevice::WriteOnly) || out.write(*blob) != blob->size())
            return 1;
        std::printf("source=%s\n", sourceToken(*DataProtection::sourceOf(*blob)));
        return 0;
    }
    if (command == QLatin1String("unprotect") && args.size() == 2) {
        bool ok = false;
        const QByteArray blob = readFile(args.at(1), &ok);
        if (!ok)
            return 1;
        QElapsedTimer clock;
        clock.start();
        const std::optional<QByteArray> plaintext = DataProtection::unprotect(blob);
        std::fprintf(stderr, "elapsed_us=%lld\n", clock.nsecsElapsed() / 1000);
        if (!plaintext)
            return 1;
        std::fwrite(plaintext->constData(), 1, size_t(plaintext->size()), stdout);
        return 0;
    }
    if (command == QLatin1String("source") && args.size() == 2) {
        bool ok = false;
        const std::optional<DataProtection::KeySource> source = DataProtection::sourceOf(readFile(args.at(1), &ok));
        if (!source)
            return 1;
        std::printf("%s\n", sourceToken(*source));
        return 0;
    }
    if (command == QLatin1String("save-token") && args.size() == 3 && args.at(2).toInt() >= 2) {
        OAuthTokens tokens;
        tokens.accessToken = QStringLiteral("an-access-token-of-usual-length-30");
        tokens.refreshToken = QStringLiteral("a-refresh-token-of-usual-length-is-fifty-characters");
        tokens.login = tokens.displayName = QStringLiteral("streamer");
        tokens.userId = QStringLiteral("604718253");
        tokens.scopes = {QStringLiteral("chat:read"), QStringLiteral("chat:edit")};
        const int count = args.at(2).toInt();
        QElapsedTimer clock;
        qint64 warmNs = 0;
        for (int i = 0; i < count; ++i) {
            tokens.expiresAt = 1767225600 + i;
            clock.start();
            if (!OAuthTokenFile::save(args.at(1), OAuthTokenFile::Service::Twitch, tokens))
                return 1;
            if (i > 0)
                warmNs += clock.nsecsElapsed();
        }
        std::printf("warm_us=%lld\n", warmNs / 1000 / (count - 1));
        return 0;
    }
    if (command == QLatin1String("obs-start") && args.size() == 1) {
        ObsWebSocket obs;
        obs.setPort(0);
        if (obs.start())
            std::printf("password=%s\n", qPrintable(obs.password()));
        else
            std::printf("waiting=%s\n", qPrintable(obs.status()));
        return 0;
    }
    return usage();
}
