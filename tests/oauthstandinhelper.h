#pragma once

// What the stand-in helper programs share: the common options, the script of
// answers, and the log. Everything a helper prints is one JSON object per
// line on standard output: first {"listening": url, "env": {...}} with the
// variables that point the application at it, then {"request": {...}} for
// every request and {"violation": text} for every client fault it finds.
//
// Common options:
//   --port N                 listen on 127.0.0.1:N (default: any free port)
//   --client-id ID           the registered application
//   --client-secret SECRET   its secret ("" for a public client)
//   --token ACCESS[:REFRESH] a valid token pair from an earlier sign-in
//   --scopes "A B"           the scopes of --token pairs (default: what the
//                            application asks for)
//   --expires-in SECONDS     lifetime of the access tokens issued
//   --deny ERROR[:TEXT]      the next consent comes back with this error
//   --script FILE            scripted answers, a JSON array of
//       {"path": "/oauth2/token", "mode": "answer"|"stall"|"drop"|"delay",
//        "status": 503, "json": {...} or "text": "...", "location": "...",
//        "delayMs": 0}
//     each used once, in order, by the next request to its path ("delay"
//     answers as the service would, delayMs later).

#include "tests/oauthstandin.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>

#include <cstdio>

namespace standinhelper {

inline void printLine(const QJsonObject &object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline bool loadScript(HttpStandIn &http, const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isArray()) {
        *why = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON array");
        return false;
    }
    for (const QJsonValue &value : document.array()) {
        const QJsonObject entry = value.toObject();
        const QByteArray target = entry.value("path").toString().toUtf8();
        const QString mode = entry.value("mode").toString(QStringLiteral("answer"));
        const int delayMs = entry.value("delayMs").toInt();
        if (target.isEmpty()) {
            *why = QStringLiteral("an entry without \"path\"");
            return false;
        }
        if (mode == u"delay") {
            http.delayNext(target, delayMs);
            continue;
        }
        HttpStandInReply reply;
        if (mode == u"stall") {
            reply = HttpStandInReply::of(HttpStandInReply::Mode::Stall);
        } else if (mode == u"drop") {
            reply = HttpStandInReply::of(HttpStandInReply::Mode::Drop);
        } else if (mode == u"answer") {
            const int status = entry.value("status").toInt(200);
            if (entry.contains("json"))
                reply = HttpStandInReply::json(entry.value("json").toObject(), status);
            else
                reply = HttpStandInReply::raw(entry.value("text").toString().toUtf8(), status,
                                              entry.value("contentType").toString("text/plain").toUtf8());
            if (entry.contains("location"))
                reply.headers.append({"Location", entry.value("location").toString().toUtf8()});
        } else {
            *why = QStringLiteral("unknown mode \"%1\"").arg(mode);
            return false;
        }
        http.scriptNext(target, reply.delayed(delayMs));
    }
    return true;
}

// Applies the common options; the ones it does not know are left in
// `rest`. False (with the reason) on a bad value.
inline bool applyCommon(OAuthStandIn &standIn, const QStringList &args, const QStringList &defaultScopes, quint16 *port,
                        QStringList *rest, QString *why)
{
    QStringList scopes = defaultScopes;
    QList<QPair<QString, QString>> tokens;
    QString script;
    for (int i = 1; i < args.size(); ++i) {
        const QString option = args[i];
        const bool hasValue = i + 1 < args.size();
        const QString value = args.value(i + 1);
        auto takeValue = [&] { return hasValue ? (++i, true) : false; };
        if (option == u"--port" && takeValue())
            *port = quint16(value.toUInt());
        else if (option == u"--client-id" && takeValue())
            standIn.setClient(value, standIn.clientSecret());
        else if (option == u"--client-secret" && takeValue())
            standIn.setClient(standIn.clientId(), value);
        else if (option == u"--token" && takeValue())
            tokens.append({value.section(u':', 0, 0), value.section(u':', 1)});
        else if (option == u"--scopes" && takeValue())
            scopes = value.split(u' ', Qt::SkipEmptyParts);
        else if (option == u"--expires-in" && takeValue())
            standIn.setAccessLifetimeSeconds(value.toInt());
        else if (option == u"--deny" && takeValue())
            standIn.denyNextConsent(value.section(u':', 0, 0), value.section(u':', 1));
        else if (option == u"--script" && takeValue())
            script = value;
        else
            *rest << option;
    }
    for (const auto &[access, refresh] : tokens)
        standIn.adoptTokens(access, refresh, scopes);
    return script.isEmpty() || loadScript(standIn.http(), script, why);
}

// Listens, logs and serves until the program is stopped.
// `extra` members are added to the first line.
inline int run(QCoreApplication &app, OAuthStandIn &standIn, quint16 port,
               const std::function<QJsonObject()> &environment, const QJsonObject &extra = {})
{
    standIn.http().onRequest = [](const HttpStandInRequest &request) { printLine({{"request", request.toJson()}}); };
    standIn.onViolation = [](const QString &what) { printLine({{"violation", what}}); };
    if (!standIn.listen(port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", unsigned(port), qPrintable(standIn.errorString()));
        return 1;
    }
    QJsonObject first{{"listening", standIn.url()}, {"env", environment()}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        first.insert(it.key(), it.value());
    printLine(first);
    return app.exec();
}

} // namespace standinhelper
