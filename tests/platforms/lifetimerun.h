#pragma once

// A signed-in service run over several lifetimes of its access tokens on a
// test clock shared with the provider's stand-in: the clock moves in steps
// of a sixtieth of a lifetime, and after each step the sign-in's timers fire
// as they would have by then (the renewal timer at every step, so never
// later than one step after its time; the validation timer once per its
// interval), the replies are waited for, and the token the service holds is
// checked with the provider: before the timers (it must not have run out
// while waiting for its renewal) and after the replies.

#include "platforms/oauthsignin.h"
#include "tests/oauthstandin.h"

#include <QNetworkReply>
#include <QTest>
#include <QTimer>

#include <functional>

namespace signintest {

class LifetimeRun
{
public:
    LifetimeRun(OAuthSignIn &auth, OAuthStandIn &standIn) : m_auth(auth), m_standIn(standIn)
    {
        // Whole seconds: the sign-in reckons in them.
        m_nowMs = QDateTime::currentSecsSinceEpoch() * 1000;
        m_auth.setClockForTesting([this] { return m_nowMs / 1000; });
        m_standIn.clockMs = [this] { return m_nowMs; };
    }
    ~LifetimeRun()
    {
        m_standIn.clockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }

    // At every step after the timers: what the services built on the sign-in
    // do (a request, say), before the replies are waited for.
    std::function<void()> use;
    // At every step once every reply has been handled; false stops the run.
    std::function<bool(QString *why)> check;

    // Runs `lifetimes` lifetimes of `lifetimeSeconds`; empty when the token
    // held worked at every step, else what went wrong and when.
    QString run(int lifetimeSeconds, int lifetimes)
    {
        QTimer *renew = m_auth.findChild<QTimer *>(QStringLiteral("renewTimer"));
        QTimer *validate = m_auth.findChild<QTimer *>(QStringLiteral("validateTimer"));
        if (!renew || !validate)
            return QStringLiteral("the sign-in has no renewal or validation timer");
        const qint64 stepMs = qint64(lifetimeSeconds) * 1000 / 60;
        const qint64 startMs = m_nowMs;
        const qint64 endMs = startMs + qint64(lifetimes) * lifetimeSeconds * 1000;
        qint64 validatedMs = startMs;
        while (m_nowMs < endMs) {
            m_nowMs += stepMs;
            const QString when = QStringLiteral("at %1 s").arg((m_nowMs - startMs) / 1000);
            // Renewed in time: the token held still works when the time comes.
            if (!usable())
                return when + QStringLiteral(": the token held has run out, status \"%1\"").arg(m_auth.status());
            QMetaObject::invokeMethod(renew, "timeout");
            if (validate->isActive() && m_nowMs - validatedMs >= validate->interval()) {
                validatedMs = m_nowMs;
                QMetaObject::invokeMethod(validate, "timeout");
            }
            if (use)
                use();
            // Every request sent now is answered before the clock moves on.
            if (!QTest::qWaitFor([&] { return m_auth.findChildren<QNetworkReply *>().isEmpty(); }, 10000))
                return when + QStringLiteral(": a request went unanswered");
            if (!m_auth.signedIn())
                return when + QStringLiteral(": signed out (%1)").arg(m_auth.status());
            if (!usable())
                return when + QStringLiteral(": the token held does not work, status \"%1\"").arg(m_auth.status());
            QString why;
            if (check && !check(&why))
                return when + QStringLiteral(": ") + why;
        }
        return {};
    }

private:
    bool usable() const { return m_standIn.usableAccessToken(m_auth.accessToken()).has_value(); }

    OAuthSignIn &m_auth;
    OAuthStandIn &m_standIn;
    qint64 m_nowMs = 0;
};

} // namespace signintest
