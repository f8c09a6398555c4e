#pragma once

// The outside world of the application's Twitch side, for tests that run the
// real program: the Twitch stand-in (OAuth, Helix, EventSub), nginx as the
// RTMP ingest named by the stand-in's ingest list, and a stub browser. The
// program reaches the stand-ins through the TAVREL_TEST_* variables of
// `environment()`, and finds the stub as "xdg-open" first on its PATH (Qt
// hands web addresses to xdg-open). The stub writes every address it is given
// to a record file, one a line, and follows the stand-in's consent page to
// its redirect, as a browser would, so the sign-in's loopback listener gets
// its code. Everything listens on 127.0.0.1 and ends with the object.

#include "tests/app/applauncher.h"
#include "tests/delivery/rtmpingest.h"
#include "tests/twitchstandin.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>

class TwitchAppStandIns
{
public:
    // Everything up; false with the reason when a part does not start.
    bool start(QString *why)
    {
        if (!m_dir.isValid()) {
            *why = QStringLiteral("no temporary folder");
            return false;
        }
        if (!m_twitch.listenAll()) {
            *why = QStringLiteral("the Twitch stand-in does not listen");
            return false;
        }
        if (!m_ingest.start()) {
            *why = QStringLiteral("nginx does not start: ") + m_ingest.output();
            return false;
        }
        m_twitch.setIngests({TwitchStandIn::ingest(
            QStringLiteral("Stand-in: nginx"),
            QStringLiteral("rtmp://127.0.0.1:%1/app/{stream_key}").arg(m_ingest.rtmpPort()), 1.0, true, 0)});
        if (!writeBrowser()) {
            *why = QStringLiteral("the stub xdg-open cannot be written");
            return false;
        }
        return true;
    }

    // What the program needs in its environment: the stand-ins' addresses,
    // the application's Twitch credentials and the stub browser first on
    // this process's PATH.
    QProcessEnvironment environment()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("TAVREL_TEST_TWITCH_OAUTH_BASE"), m_twitch.oauthBase());
        env.insert(QStringLiteral("TAVREL_TEST_TWITCH_HELIX_BASE"), m_twitch.helixBase());
        env.insert(QStringLiteral("TAVREL_TEST_TWITCH_INGESTS_URL"), m_twitch.ingestsUrl());
        env.insert(QStringLiteral("TAVREL_TEST_TWITCH_EVENTSUB_URL"), m_twitch.eventSub().url());
        env.insert(QStringLiteral("TWITCH_ZODIDIV_CLIENT_ID"), m_twitch.clientId());
        env.insert(QStringLiteral("TWITCH_ZODIDIV_CLIENT_SECRET"), m_twitch.clientSecret());
        // The credentials above are the only ones: no desktop secret store.
        env.insert(QStringLiteral("TAVREL_TEST_NO_VAULTKIN"), QStringLiteral("1"));
        env.insert(QStringLiteral("PATH"), browserFolder() + u':' + qEnvironmentVariable("PATH"));
        return env;
    }

    TwitchStandIn &twitch() { return m_twitch; }
    rtmptest::NginxIngest &ingest() { return m_ingest; }

    // Every address the program opened so far, in order, as it was passed.
    QStringList openedUrls() const
    {
        QFile record(recordPath());
        if (!record.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(record.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    // The consent pages among them (each a sign-in started).
    QList<QUrl> consentPages() const
    {
        QList<QUrl> pages;
        for (const QString &opened : openedUrls()) {
            const QUrl url(opened);
            if (opened.startsWith(m_twitch.oauthBase() + QStringLiteral("/authorize?")))
                pages << url;
        }
        return pages;
    }

    // The finished ingest sessions of the stream key, one access-log line each.
    QStringList ingestSessions(const QString &streamKey) const
    {
        QStringList sessions;
        for (const QString &line : m_ingest.accessLog().split(u'\n', Qt::SkipEmptyParts)) {
            if (line.contains(streamKey))
                sessions << line;
        }
        return sessions;
    }

private:
    QString browserFolder() const { return m_dir.filePath(QStringLiteral("bin")); }
    QString recordPath() const { return m_dir.filePath(QStringLiteral("opened.txt")); }

    // A shell script: a sign-in's page (a local file) read for the address it
    // leads to, as a browser would; the record; then the consent page
    // fetched with its redirects followed (curl), bounded in time. Anything
    // else is only recorded. The paths are the test's own temporary ones (no
    // quotes).
    bool writeBrowser() const
    {
        if (!QDir().mkpath(browserFolder()))
            return false;
        QFile script(browserFolder() + QStringLiteral("/xdg-open"));
        if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QString text =
            QStringLiteral("#!/bin/sh\n"
                           "# Stub browser of the application tests: records, and signs in at the stand-in.\n"
                           "%3"
                           "printf '%s\\n' \"$target\" >> '%1'\n"
                           "case \"$target\" in\n"
                           "'%2/authorize?'*)\n"
                           "    exec curl --silent --show-error --location --max-redirs 3 --max-time 10 "
                           "--output /dev/null -- \"$target\" ;;\n"
                           "esac\n"
                           "exit 0\n")
                .arg(recordPath(), m_twitch.oauthBase(), QString::fromLatin1(kFollowSignInPage));
        const bool written = script.write(text.toUtf8()) == text.toUtf8().size();
        script.close();
        return written && script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir m_dir;
    TwitchStandIn m_twitch;
    rtmptest::NginxIngest m_ingest{QStringLiteral("app")};
};
