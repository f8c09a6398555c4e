#include "platforms/oauthsignin.h"

#include "core/cappedreply.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/secrets.h"
#include "host/clientcredentialfile.h"
#include "host/forwardingpage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kDefaultLifetimeSeconds = 14400;

QString notSignedInTo(const QString &serviceName)
{
    return QStringLiteral("Not signed in to %1").arg(serviceName);
}

// Whether a refused refresh says that the grant itself is gone, which ends
// the sign-in: OAuth's "invalid_grant" (RFC 6749, 5.2), or Twitch's own form,
// {"status":400,"message":"Invalid refresh token"}. Any other answer (a
// captive portal's page, a proxy's error, a JSON without those words) is a
// failure to try again later, never a reason to delete the sign-in.
bool grantIsGone(int httpStatus, bool isObject, const QJsonObject &json)
{
    if (!isObject || (httpStatus != 400 && httpStatus != 401))
        return false;
    if (json.value(QLatin1String("error")).toString() == u"invalid_grant")
        return true;
    return json.value(QLatin1String("status")).toInt() == httpStatus &&
           json.value(QLatin1String("message")).toString().compare(u"Invalid refresh token", Qt::CaseInsensitive) == 0;
}

QString tokenFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

} // namespace

std::optional<qint64> OAuthSignIn::wholeSeconds(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double seconds = value.toDouble();
    if (!std::isfinite(seconds) || std::trunc(seconds) != seconds || std::fabs(seconds) > 1e15)
        return std::nullopt;
    return qint64(seconds);
}

OAuthSignIn::OAuthSignIn(const Service &service, const QString &oauthBase, QObject *parent)
    : UserTokenSource(parent), m_validateTimer(new QTimer(this)), m_service(service),
      m_network(new QNetworkAccessManager(this)), m_signInTimer(new QTimer(this)), m_oauthBase(oauthBase),
      m_port(service.defaultPort), m_status(notSignedInTo(service.name)), m_statusText(m_status)
{
    m_network->setTransferTimeout(kTransferTimeoutMs);
    // A token request re-sent to wherever a redirect points would carry the
    // client secret and the code along; a redirect is an answer, nothing more.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    const QString folder = tokenFolder();
    QDir().mkpath(folder);
    m_tokenPath = folder + u'/' + OAuthTokenFile::fileName(service.tokenFile);

    m_validateTimer->setObjectName(QStringLiteral("validateTimer"));
    m_validateTimer->setInterval(service.validateIntervalMs);
    connect(m_validateTimer, &QTimer::timeout, this, &OAuthSignIn::validateNow);
    m_signInTimer->setObjectName(QStringLiteral("signInTimer"));
    m_signInTimer->setSingleShot(true);
    m_signInTimer->setInterval(kSignInTimeoutMs);
    connect(m_signInTimer, &QTimer::timeout, this, &OAuthSignIn::onSignInTimeout);
    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setObjectName(QStringLiteral("reloadTimer"));
    m_reloadTimer->setInterval(kReloadMs);
    connect(m_reloadTimer, &QTimer::timeout, this, &OAuthSignIn::reloadStoredSignIn);
    m_renewTimer = new QTimer(this);
    m_renewTimer->setObjectName(QStringLiteral("renewTimer"));
    m_renewTimer->setSingleShot(true);
    connect(m_renewTimer, &QTimer::timeout, this, &OAuthSignIn::onRenewTimer);

    if (!qEnvironmentVariableIsSet("TAVREL_TEST_NO_AUTOLOAD"))
        loadStoredSignIn();
}

OAuthSignIn::~OAuthSignIn()
{
    // Nothing is saved here; replies still under way must not reach a
    // half-destroyed object.
    m_signInTimer->stop();
    if (m_listener) {
        m_listener->close();
        delete m_listener;
    }
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

QString OAuthSignIn::serviceName() const
{
    return m_service.tokenFile == OAuthTokenFile::Service::Twitch ? QStringLiteral("Twitch")
                                                                  : QStringLiteral("YouTube");
}

void OAuthSignIn::loadStoredSignIn()
{
    OAuthTokenFile::LoadFailure failure;
    if (!OAuthTokenFile::load(m_tokenPath, m_tokens, &failure)) {
        if (failure.why.isEmpty())
            return; // no file: nobody signed in yet
        // Kept where it is: a sign-in by the user replaces it, nothing else.
        if (failure.why != m_loadProblem)
            qCWarning(lcData, "%s sign-in: the token file %s cannot be used: %s; it is kept%s",
                      qPrintable(serviceName()), qPrintable(QDir::toNativeSeparators(m_tokenPath)),
                      qPrintable(failure.why), failure.keyUnavailable ? " and read again while signed out" : "");
        m_loadProblem = failure.why;
        setStatus(QStringLiteral("%1 sign-in not restored: the stored one cannot be used (%2)%3")
                      .arg(serviceName(), failure.why,
                           failure.keyUnavailable ? QStringLiteral("; tried again until it opens, or sign in again")
                                                  : QStringLiteral("; sign in again")));
        if (failure.keyUnavailable)
            m_reloadTimer->start();
        return;
    }
    m_reloadTimer->stop();
    m_loadProblem.clear();
    registerSecret(m_tokens.accessToken);
    registerSecret(m_tokens.refreshToken);
    // Set directly: the login is the user's own name, nothing to redact.
    m_status = m_tokens.login.isEmpty() ? QStringLiteral("%1 token loaded; validating...").arg(m_service.name)
                                        : QStringLiteral("Signed in as %1").arg(m_tokens.login);
    m_statusText = m_status;
    emit authChanged();
    m_validateTimer->start();
    scheduleRenewal();
    // Queued: runs once construction has finished and the subclass exists.
    if (!qEnvironmentVariableIsSet("TAVREL_TEST_NO_AUTOVALIDATE"))
        QMetaObject::invokeMethod(this, &OAuthSignIn::validateNow, Qt::QueuedConnection);
}

void OAuthSignIn::setTransferTimeoutMsForTesting(int ms)
{
    m_network->setTransferTimeout(ms);
}

void OAuthSignIn::setReloadMsForTesting(int ms)
{
    m_reloadTimer->setInterval(ms);
}

void OAuthSignIn::reloadStoredSignIn()
{
    // A sign-in under way or done since replaces the kept file anyway.
    if (signedIn() || m_busy || !m_tokens.accessToken.isEmpty()) {
        m_reloadTimer->stop();
        return;
    }
    loadStoredSignIn();
}

void OAuthSignIn::adoptClientId(const QString &clientId)
{
    if (m_clientId.isEmpty())
        m_clientId = clientId;
}

qint64 OAuthSignIn::nowSeconds() const
{
    return m_clock ? m_clock() : QDateTime::currentSecsSinceEpoch();
}

// ---- Renewal --------------------------------------------------------------

qint64 OAuthSignIn::renewMarginSeconds() const
{
    if (m_lifetimeSeconds <= 0)
        return m_service.refreshMarginSeconds;
    return std::min(m_service.refreshMarginSeconds, m_lifetimeSeconds / kLifetimeShareOfMargin);
}

bool OAuthSignIn::renewalDue() const
{
    return m_tokens.expiresAt > 0 && nowSeconds() + renewMarginSeconds() >= m_tokens.expiresAt;
}

void OAuthSignIn::scheduleRenewal()
{
    // Without a refresh token or an expiry there is nothing to renew by time;
    // a rejection still asks for a refresh where the service allows one.
    if (m_tokens.accessToken.isEmpty() || m_tokens.refreshToken.isEmpty() || m_tokens.expiresAt <= 0) {
        m_renewTimer->stop();
        return;
    }
    const qint64 dueInSeconds = m_tokens.expiresAt - renewMarginSeconds() - nowSeconds();
    // Capped: a timer runs on int milliseconds. It checks the clock when it
    // fires and sets itself again if the time has not come yet.
    constexpr qint64 kMaxDelayMs = qint64(24) * 3600 * 1000;
    m_renewTimer->start(int(std::clamp<qint64>(dueInSeconds * 1000, 0, kMaxDelayMs)));
}

void OAuthSignIn::onRenewTimer()
{
    if (m_tokens.accessToken.isEmpty())
        return;
    if (!renewalDue()) {
        scheduleRenewal();
        return;
    }
    // Armed first: a refresh that fails for the network's sake is tried
    // again; one that succeeds re-arms the timer for the new token, and one
    // that ends the sign-in stops it.
    m_renewTimer->start(kRenewRetryMs);
    if (!m_tokens.refreshToken.isEmpty())
        refreshNow();
}

// ---- Sign-in --------------------------------------------------------------

QString OAuthSignIn::lookupCredential(const QString &name)
{
    if (QString value = lookupSecret(name); !value.isEmpty())
        return value;
    // A program started from the desktop menu sees no variable a terminal
    // sets: the user's own credentials file comes after the usual sources.
    QString why;
    const QString value = ClientCredentialFile::value(name, &why);
    if (!why.isEmpty())
        m_credentialFileProblem = why;
    return value;
}

void OAuthSignIn::resolveCredentials(CredentialLookup lookup)
{
    // Between sign-ins a value once found stays: the exchange and every
    // refresh must send the client id the sign-in began with, and the secret
    // store may block for seconds.
    m_credentialFileProblem.clear();
    if (lookup == CredentialLookup::Afresh || m_clientId.isEmpty())
        m_clientId = lookupCredential(m_service.clientIdName);
    if (lookup == CredentialLookup::Afresh || m_clientSecret.isEmpty())
        m_clientSecret = lookupCredential(m_service.clientSecretName);
    registerSecret(m_clientSecret);
}

QString OAuthSignIn::missingClientIdText() const
{
    if (!m_credentialFileProblem.isEmpty())
        return QStringLiteral("Missing %1; %2").arg(m_service.clientIdName, m_credentialFileProblem);
    return QStringLiteral("Missing %1: put it in %2 (or the environment%3); %4 shows how")
        .arg(m_service.clientIdName, ClientCredentialFile::path(),
             secretstore::configured() ? QStringLiteral(" or the secret store") : QString(),
             guideLocation(m_service.name.toLower() + QStringLiteral(".md"), QCoreApplication::applicationDirPath()));
}

QString OAuthSignIn::guideLocation(const QString &guideFile, const QString &programDir)
{
    const QString installed = QDir::cleanPath(programDir + QStringLiteral("/../share/doc/tavrelstream/") + guideFile);
    if (QFileInfo(installed).isFile())
        return installed;
    return QStringLiteral("docs/%1 in TavrelStream's source").arg(guideFile);
}

bool OAuthSignIn::startSignIn()
{
    if (m_service.repliesEndWithSignIn)
        advanceGeneration();
    // Read afresh at every Connect: a credentials file fixed since the last
    // one counts now, without a restart.
    resolveCredentials(CredentialLookup::Afresh);
    if (m_clientId.isEmpty()) {
        setStatus(missingClientIdText());
        return false;
    }
    stopListener();

    // New values for every attempt: a callback from an earlier browser tab
    // carries the old state and is refused. A refused callback changes
    // nothing here: any program or page on this computer can send one, and
    // it must not end the sign-in that waits for the browser's real one.
    const oauthflow::Attempt attempt = oauthflow::newAttempt();
    auto *listener = new OAuthCallbackListener(m_service.site, attempt.state, this);
    // Every address the redirect's host stands for: a program on one left
    // free (::1 beside 127.0.0.1 for "localhost") would receive the code.
    if (!listener->listen(m_port, OAuthCallbackListener::addressesOf(m_service.redirectHost))) {
        const QString why = listener->errorString();
        delete listener;
        setStatus(QStringLiteral("Cannot listen on localhost:%1: %2").arg(m_port).arg(why));
        return false;
    }
    m_listener = listener;
    if (m_service.defaultPort == 0)
        m_port = listener->port();
    connect(listener, &OAuthCallbackListener::codeReceived, this, [this](const QString &code) {
        stopListener();
        exchangeCode(code);
    });
    connect(listener, &OAuthCallbackListener::authorizationFailed, this, [this](const QString &reason) {
        stopListener();
        setBusy(false);
        setStatus(QStringLiteral("%1 sign-in denied: %2").arg(m_service.name, reason));
    });

    m_attempt = attempt;
    m_redirectUri = QStringLiteral("http://%1:%2%3")
                        .arg(m_service.redirectHost)
                        .arg(listener->port())
                        .arg(m_service.site.callbackPath);
    const QUrl url = buildAuthorizeUrl(m_redirectUri, m_attempt);
    // The address carries the state, which must not reach a command line
    // that any user of this computer can read: the browser is handed a page
    // of this user's alone that leads on to it.
    QString why;
    std::unique_ptr<ForwardingPage> page = ForwardingPage::create(url, m_service.site.pageTitle, &why);
    if (!page) {
        stopListener();
        m_attempt = {};
        m_redirectUri.clear();
        setStatus(QStringLiteral("Cannot hand the %1 sign-in page to the browser: %2").arg(m_service.name, why));
        return false;
    }

    setBusy(true);
    m_signInTimer->start();
    setStatus(QStringLiteral("Complete %1 sign-in in your browser...").arg(m_service.name));
    // Whether a browser really opened cannot be known; the time-out ends a
    // sign-in that never comes back.
    m_page = std::move(page);
    m_page->open();
    return true;
}

void OAuthSignIn::cancelSignIn()
{
    if (m_service.repliesEndWithSignIn)
        advanceGeneration();
    stopListener();
    setBusy(false);
    setStatus(signedIn() ? QStringLiteral("Signed in as %1").arg(m_tokens.login) : QStringLiteral("Sign-in cancelled"));
}

void OAuthSignIn::onSignInTimeout()
{
    if (!m_listener)
        return;
    stopListener();
    setBusy(false);
    setStatus(QStringLiteral("%1 sign-in timed out").arg(m_service.name));
}

void OAuthSignIn::stopListener()
{
    m_signInTimer->stop();
    // The browser has read it, or the sign-in it led to is over.
    m_page.reset();
    if (!m_listener)
        return;
    // Deleted later: this may run inside the listener's own signal, and the
    // page it just wrote still has to reach the browser.
    m_listener->close();
    m_listener->deleteLater();
    m_listener = nullptr;
}

void OAuthSignIn::exchangeCode(const QString &code)
{
    resolveCredentials();
    const QByteArray body =
        oauthflow::exchangeRequestBody(m_clientId, m_clientSecret, code, m_redirectUri, m_attempt.codeVerifier);
    // Each value serves one exchange only.
    m_attempt = {};
    m_redirectUri.clear();
    postForm(QUrl(m_oauthBase + QStringLiteral("/token")), body, [this](const Reply &reply) {
        const QString accessToken = reply.json.value(QLatin1String("access_token")).toString();
        if (reply.transferOk && !accessToken.isEmpty()) {
            storeTokens(reply.json, false);
            validateNow();
            return;
        }
        const QString message = reply.json.value(QLatin1String("message")).toString();
        setBusy(false);
        setStatus(QStringLiteral("Token exchange failed: %1").arg(message.isEmpty() ? reply.errorString : message));
    });
}

// ---- Tokens ---------------------------------------------------------------

void OAuthSignIn::storeTokens(const QJsonObject &json, bool fromRefresh)
{
    m_tokens.accessToken = json.value(QLatin1String("access_token")).toString();
    const QString refreshToken = json.value(QLatin1String("refresh_token")).toString();
    // A response without one keeps the refresh token that still works.
    if (!refreshToken.isEmpty())
        m_tokens.refreshToken = refreshToken;
    registerSecret(m_tokens.accessToken);
    registerSecret(m_tokens.refreshToken);
    m_lifetimeSeconds = wholeSeconds(json.value(QLatin1String("expires_in"))).value_or(kDefaultLifetimeSeconds);
    m_tokens.expiresAt = nowSeconds() + m_lifetimeSeconds;

    const QStringList scopesBefore = m_tokens.scopes;
    const QJsonValue scope = json.value(QLatin1String("scope"));
    if (scope.isArray()) {
        m_tokens.scopes.clear();
        for (const QJsonValue &entry : scope.toArray())
            m_tokens.scopes << entry.toString();
    } else if (scope.isString() && m_service.scopeMayBeString) {
        m_tokens.scopes = scope.toString().split(u' ', Qt::SkipEmptyParts);
    }
    m_tokenFromRefresh = fromRefresh ? m_tokens.accessToken : QString();
    saveToken();
    m_validateTimer->start();
    scheduleRenewal();
    if (m_tokens.scopes != scopesBefore)
        emit authChanged();
}

void OAuthSignIn::refreshNow()
{
    // Joins the refresh under way: its answer serves every caller.
    if (m_refreshing)
        return;
    m_refreshing = true;
    resolveCredentials();
    if (m_tokens.refreshToken.isEmpty() || m_clientId.isEmpty()) {
        endSession(QStringLiteral("%1 session expired; sign in again").arg(m_service.name));
        return;
    }
    const QByteArray body = oauthflow::refreshRequestBody(m_clientId, m_clientSecret, m_tokens.refreshToken);
    postForm(QUrl(m_oauthBase + QStringLiteral("/token")), body, [this](const Reply &reply) {
        m_refreshing = false;
        const QString accessToken = reply.json.value(QLatin1String("access_token")).toString();
        if (reply.transferOk && !accessToken.isEmpty()) {
            storeTokens(reply.json, true);
            validateNow();
            return;
        }
        setBusy(false);
        if (grantIsGone(reply.httpStatus, reply.isObject, reply.json)) {
            endSession(QStringLiteral("%1 refresh token revoked; sign in again").arg(m_service.name));
            return;
        }
        setStatus(QStringLiteral("Token refresh error: %1")
                      .arg(reply.transferOk ? QStringLiteral("the reply held no access token") : reply.errorString));
    });
}

void OAuthSignIn::signOut()
{
    advanceGeneration();
    m_tokenFromRefresh.clear();
    stopListener();
    m_validateTimer->stop();
    m_renewTimer->stop();
    m_tokens = OAuthTokens();
    m_saveProblem.clear();
    m_reloadTimer->stop();
    m_lifetimeSeconds = 0;
    setBusy(false);
    if (!m_tokenPath.isEmpty())
        QFile::remove(m_tokenPath);
    setStatus(notSignedInTo(m_service.name));
    emit authChanged();
}

void OAuthSignIn::endSession(const QString &text)
{
    signOut();
    setStatus(text);
    emit tokenInvalidated(m_status);
}

void OAuthSignIn::saveToken()
{
    // A failed save leaves the previous file whole; the sign-in goes on in
    // memory, the status says it will not outlive the run, and the next save
    // tries again.
    QString why;
    const QString before = m_saveProblem;
    if (OAuthTokenFile::save(m_tokenPath, m_service.tokenFile, m_tokens, &why))
        m_saveProblem.clear();
    else
        m_saveProblem = why.isEmpty() ? QStringLiteral("unknown failure") : why;
    if (m_saveProblem == before)
        return;
    if (!m_saveProblem.isEmpty())
        qCWarning(lcData, "%s sign-in: the token file %s cannot be written: %s", qPrintable(serviceName()),
                  qPrintable(QDir::toNativeSeparators(m_tokenPath)), qPrintable(m_saveProblem));
    setStatus(m_statusText);
}

void OAuthSignIn::advanceGeneration()
{
    ++m_generation;
    // The refresh under way will be dropped; it must not hold up the next.
    m_refreshing = false;
}

// ---- Status ---------------------------------------------------------------

void OAuthSignIn::setStatus(const QString &text)
{
    m_statusText = text;
    QString shown = text;
    if (!m_saveProblem.isEmpty() && !m_tokens.accessToken.isEmpty())
        shown += QStringLiteral(" (not saved: %1; the sign-in lasts until the application quits)").arg(m_saveProblem);
    // The provider's error messages are quoted in it.
    const QString redacted =
        outsidetext::status(redactWith(shown, {m_tokens.accessToken, m_tokens.refreshToken, m_clientSecret}));
    if (redacted == m_status)
        return;
    m_status = redacted;
    // Shown, never logged: the sign-in writes nothing to the log (its texts
    // carry the account's name and the provider's own words).
    emit authChanged();
}

void OAuthSignIn::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit authChanged();
}

// ---- Requests -------------------------------------------------------------

void OAuthSignIn::get(QNetworkRequest request, ReplyHandler handler)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    CappedReplyBody::prepare(request);
    track(m_network->get(request), std::move(handler));
}

void OAuthSignIn::postForm(const QUrl &url, const QByteArray &body, ReplyHandler handler)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A compressed answer is capped as it inflates, like any other.
    CappedReplyBody::prepare(request);
    track(m_network->post(request, body), std::move(handler));
}

void OAuthSignIn::track(QNetworkReply *reply, ReplyHandler handler)
{
    const quint64 generation = m_generation;
    // Read as it arrives and cut at the cap, however fast the server sends.
    CappedReplyBody::attach(reply, kMaxReplyBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, generation, handler = std::move(handler)] {
        reply->deleteLater();
        if (generation != m_generation)
            return;
        CappedReplyBody *body = CappedReplyBody::of(reply);
        Reply result;
        result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (body->tooLarge()) {
            // The status stays; a body this large is no answer of the provider.
            result.errorString = QStringLiteral("the reply was larger than %1 bytes").arg(kMaxReplyBytes);
            handler(result);
            return;
        }
        result.transferOk = reply->error() == QNetworkReply::NoError;
        result.errorString = reply->errorString();
        const QJsonDocument document = QJsonDocument::fromJson(body->body());
        result.isObject = document.isObject();
        result.json = document.object();
        handler(result);
    });
}
