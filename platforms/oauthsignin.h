#pragma once

#include "delivery/usertokensource.h"
#include "platforms/oauthcallbacklistener.h"
#include "platforms/oauthflow.h"
#include "platforms/oauthtokenfile.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class ForwardingPage;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

// What the Twitch and YouTube sign-ins have in common: an OAuth 2
// authorization-code sign-in with PKCE (S256) in the user's default browser,
// the redirect caught by a one-shot loopback listener, the code exchange and
// the refresh at the provider's token endpoint, and the tokens kept in the
// service's encrypted token file. A subclass checks the token its own way
// (`validateNow`) and builds its authorization address.
//
// The consent page's address carries the attempt's `state`; it reaches the
// browser through a page of this user's alone (host/forwardingpage.h), never
// on a command line that other users of the computer can read.
//
// The user is signed in exactly when an access token and a user id are held.
// Every status text passes secret redaction. The log hears only about the
// token file (a file that does not open, a save that fails), never a token.
//
// A token file that does not open because its key is not available now (a
// locked keyring) is kept and read again every kReloadMs while the user is
// signed out; a new sign-in by the user replaces it.
//
// Replies are matched to the session they belong to: a reply to a request
// sent before `signOut` (for YouTube also before `startSignIn` or
// `cancelSignIn`) is dropped, so a late answer can never sign the user back
// in. One refresh is outstanding at a time; asking again while it runs joins
// it, so a provider that rotates refresh tokens never sees the same refresh
// token twice. Whatever the validation schedule, a token is renewed before
// its own end: a timer fires when the renewal margin is reached (and again
// every 30 s while a renewal has not succeeded), so a sign-in with
// short-lived tokens stays usable as long as its refresh token is good.
// GUI thread only.
class OAuthSignIn : public UserTokenSource
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY authChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY authChanged FINAL)
    Q_PROPERTY(QString userId READ userId NOTIFY authChanged FINAL)
    Q_PROPERTY(QString login READ login NOTIFY authChanged FINAL)
    Q_PROPERTY(QString displayName READ displayName NOTIFY authChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY authChanged FINAL)
    Q_PROPERTY(QStringList scopes READ scopes NOTIFY authChanged FINAL)

public:
    // Where the user reads how to register the application with a service:
    // the guide installed beside the program in programDir (its
    // ../share/doc/tavrelstream), or, for a program run from the build tree,
    // the source's docs folder.
    static QString guideLocation(const QString &guideFile, const QString &programDir);

    // What differs between the services apart from validation.
    struct Service
    {
        OAuthTokenFile::Service tokenFile;
        OAuthCallbackListener::Site site;
        QString clientIdName;
        QString clientSecretName;
        QString redirectHost; // host written in the redirect URI
        quint16 defaultPort;  // 0: any free port, kept for later sign-ins of the run
        int validateIntervalMs;
        // A token with this many seconds of life left, or fewer, is renewed;
        // a token issued with a short life is renewed at a fifth of its
        // lifetime before its end instead (see renewMarginSeconds).
        qint64 refreshMarginSeconds;
        bool repliesEndWithSignIn; // startSignIn and cancelSignIn also drop outstanding replies
        bool scopeMayBeString;     // a token response's "scope" may be one space-separated string
        QString name;              // as the status texts name the service: "Twitch", "YouTube"
    };

    static constexpr int kTransferTimeoutMs = 15000;
    static constexpr int kSignInTimeoutMs = 300000;
    // A token endpoint or API answer larger than this is abandoned. Their
    // answers (tokens, a validation, a channel's identity) are a few hundred
    // bytes to a few kilobytes.
    static constexpr qint64 kMaxReplyBytes = 64 * 1024;
    static constexpr int kReloadMs = 30000;

    ~OAuthSignIn() override;

    bool signedIn() const override { return !m_tokens.accessToken.isEmpty() && !m_tokens.userId.isEmpty(); }
    bool busy() const { return m_busy; }
    QString userId() const override { return m_tokens.userId; }
    QString login() const { return m_tokens.login; }
    QString displayName() const { return m_tokens.displayName.isEmpty() ? m_tokens.login : m_tokens.displayName; }
    QString status() const { return m_status; }
    QStringList scopes() const { return m_tokens.scopes; }

    // For the services that send requests as the user; read at the moment of
    // each request, never shown or logged.
    QString accessToken() const override { return m_tokens.accessToken; }
    QString clientId() const override { return m_clientId; }

    // Seconds since the Unix epoch; 0 when no expiry is recorded.
    qint64 expiresAt() const { return m_tokens.expiresAt; }
    QString tokenPath() const { return m_tokenPath; }
    quint16 port() const { return m_port; }
    QString oauthBase() const { return m_oauthBase; }

    // True when the browser was asked to open the provider's consent page.
    Q_INVOKABLE bool startSignIn();
    Q_INVOKABLE void cancelSignIn();
    // Forgets the tokens and the identity and deletes the token file.
    Q_INVOKABLE void signOut();
    Q_INVOKABLE virtual void validateNow() = 0;
    Q_INVOKABLE void refreshNow();

    // Test-only: the listener's port (0: any free one) and the time a
    // transfer may stall before it is abandoned.
    void setPortForTesting(quint16 port) { m_port = port; }
    void setTransferTimeoutMsForTesting(int ms);
    void setReloadMsForTesting(int ms);
    // Test-only: the wall clock in seconds since the Unix epoch (expiry and
    // renewal are reckoned on it). The timers still run on real time; a test
    // that moves its clock fires them itself (objects "validateTimer" and
    // "renewTimer"): they only act on what the clock says is due.
    void setClockForTesting(std::function<qint64()> nowSeconds) { m_clock = std::move(nowSeconds); }

    static constexpr int kRenewRetryMs = 30000;
    // A short-lived token is renewed when this share of its lifetime is left.
    static constexpr int kLifetimeShareOfMargin = 5;

signals:
    // Any property may have changed.
    void authChanged();
    // A validation succeeded: token, identity and scopes are current.
    void tokenUpdated();
    // The sign-in ended because the token can no longer be renewed; `reason`
    // is the status set at the same moment.
    void tokenInvalidated(const QString &reason);

protected:
    struct Reply
    {
        int httpStatus = 0;
        bool transferOk = false;
        QString errorString;
        bool isObject = false; // the body was one JSON object
        QJsonObject json;
    };
    using ReplyHandler = std::function<void(const Reply &)>;

    OAuthSignIn(const Service &service, const QString &oauthBase, QObject *parent);

    virtual QUrl buildAuthorizeUrl(const QString &redirectUri, const oauthflow::Attempt &attempt) const = 0;

    // Sends the request; `handler` runs only when the reply belongs to the
    // current session. Redirects are answers, never followed.
    void get(QNetworkRequest request, ReplyHandler handler);
    void postForm(const QUrl &url, const QByteArray &body, ReplyHandler handler);

    void setStatus(const QString &text);
    void setBusy(bool busy);
    // Signs out, shows `text` and announces that the sign-in ended.
    void endSession(const QString &text);
    void saveToken();
    // Drops every reply still outstanding.
    void advanceGeneration();

    // Takes the client id a validation reports while none is known, so a
    // sign-in loaded from the token file needs no credential lookup.
    void adoptClientId(const QString &clientId);

    // How close to its end the token held is renewed: the service's margin,
    // or a fifth of the token's lifetime when that is shorter. A provider that
    // issues tokens with less life than the service's margin would otherwise
    // have each new token refreshed at once, without end; with the share,
    // each token is renewed once, shortly before it runs out.
    qint64 renewMarginSeconds() const;
    // The token held has reached its renewal margin.
    bool renewalDue() const;
    // (Re)arms the renewal for the token held; call after `expiresAt` moved.
    void scheduleRenewal();

    qint64 nowSeconds() const;
    // A whole number of seconds, or nothing for a missing, non-numeric or
    // fractional member.
    static std::optional<qint64> wholeSeconds(const QJsonValue &value);

    OAuthTokens m_tokens;
    // The access token the latest refresh produced, until a validation
    // accepted it: a rejection of that token ends the sign-in instead of
    // refreshing again without end.
    QString m_tokenFromRefresh;
    // The lifetime the token held was issued with; 0 when unknown (a token
    // loaded from the file).
    qint64 m_lifetimeSeconds = 0;
    bool m_refreshing = false;
    QTimer *m_validateTimer = nullptr;

private:
    void track(QNetworkReply *reply, ReplyHandler handler);
    // lookupSecret, then the user's credentials file (ClientCredentialFile).
    QString lookupCredential(const QString &name);
    enum class CredentialLookup { WhereMissing, Afresh };
    void resolveCredentials(CredentialLookup lookup = CredentialLookup::WhereMissing);
    // What "Connect" says without a client id: where this system looks for
    // one, or why the credentials file was not used.
    QString missingClientIdText() const;
    void stopListener();
    void exchangeCode(const QString &code);
    void storeTokens(const QJsonObject &json, bool fromRefresh);
    void onSignInTimeout();
    void onRenewTimer();
    void loadStoredSignIn();
    void reloadStoredSignIn();
    QString serviceName() const;

    const Service m_service;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<OAuthCallbackListener> m_listener;
    std::unique_ptr<ForwardingPage> m_page; // while the sign-in waits for the browser
    QTimer *m_signInTimer = nullptr;
    QTimer *m_renewTimer = nullptr;
    std::function<qint64()> m_clock; // empty: the system's wall clock
    QString m_oauthBase;
    quint16 m_port;
    QString m_tokenPath;
    QString m_clientId;
    QString m_clientSecret;
    QString m_credentialFileProblem; // why the credentials file was not used, from the latest lookup
    oauthflow::Attempt m_attempt;
    QString m_redirectUri; // as sent with the authorization request
    bool m_busy = false;
    QString m_status;
    QString m_statusText; // as last set, before the note on an unsaved sign-in
    // Why the latest save of the token file failed; empty after a good one.
    QString m_saveProblem;
    QString m_loadProblem;           // the latest reason the token file did not open, logged once
    QTimer *m_reloadTimer = nullptr; // runs while a kept token file waits for its key
    quint64 m_generation = 0;
};
