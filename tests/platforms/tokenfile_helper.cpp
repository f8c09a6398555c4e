// Saves a token file over and over until it is killed, for the kill test of
// tst_oauthtokenfile: every generation's seven members carry the same mark,
// so a reader can tell a whole generation from a mixed or cut one.
//
//   tokenfile_helper <token file> <run name>
//
// Prints "saved" to stdout after the first complete save.

#include "platforms/oauthtokenfile.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tokenfile_helper <token file> <run name>\n");
        return 2;
    }
    for (qint64 generation = 1;; ++generation) {
        const QString mark = QStringLiteral("%1-%2").arg(args.at(2)).arg(generation);
        OAuthTokens tokens;
        tokens.accessToken = QStringLiteral("access-") + mark;
        tokens.refreshToken = QStringLiteral("refresh-") + mark;
        tokens.login = QStringLiteral("login-") + mark;
        tokens.displayName = QStringLiteral("Display ") + mark;
        tokens.userId = QStringLiteral("user-") + mark;
        tokens.scopes = {QStringLiteral("scope-") + mark, QStringLiteral("chat:read")};
        tokens.expiresAt = generation;
        if (!OAuthTokenFile::save(args.at(1), OAuthTokenFile::Service::Twitch, tokens))
            return 1;
        if (generation == 1) {
            std::printf("saved\n");
            std::fflush(stdout);
        }
    }
}
