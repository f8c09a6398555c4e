// The channel service's read side and the one road of every Helix request.
// The operator's changes are in twitchchannelactions.cpp.
// API reference: https://dev.twitch.tv/docs/api/reference
#include "platforms/twitchchannel.h"

#include "core/cappedreply.h"
#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "core/platformendpoints.h"
#include "core/replyjson.h"
#include "core/secrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

const QString kRefreshLabel = QStringLiteral("Refresh");
const QString kSearchLabel = QStringLiteral("Search");
const QString kSignedOut = QStringLiteral("Connect Twitch to load your channel");

// Every byte outside A-Z a-z 0-9 - . _ ~ escaped: Twitch reads the query
// form-style, where a bare "+" would arrive as a space ("C++" as "C  "), and
// QUrlQuery leaves "+" as it is.
QString encodeQuery(const QList<QPair<QString, QString>> &items)
{
    QByteArray query;
    for (const auto &[name, value] : items) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return QString::fromLatin1(query);
}

} // namespace

TwitchChannel::TwitchChannel(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_refreshTimer(new QTimer(this)),
      m_helixBase(endpoints::twitchHelixBase()), m_status(kSignedOut)
{
    m_network->setTransferTimeout(kTransferTimeoutMs);
    // A request re-sent to wherever a redirect points would carry the token
    // along; a redirect is a failed answer.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_refreshTimer->setObjectName(QStringLiteral("refreshTimer"));
    m_refreshTimer->setInterval(kRefreshIntervalMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &TwitchChannel::refresh);
}

TwitchChannel::~TwitchChannel()
{
    // Replies still under way must not reach a half-destroyed object.
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

QJsonObject TwitchChannel::firstOfData(const QJsonObject &reply)
{
    return reply.value(QLatin1String("data")).toArray().at(0).toObject();
}

QVariantMap TwitchChannel::channelOf(const QJsonObject &reply)
{
    return replyjson::scalarMembers(firstOfData(reply), {QLatin1String("broadcaster_id"), QLatin1String("title"),
                                                         QLatin1String("game_id"), QLatin1String("game_name")});
}

QVariantMap TwitchChannel::streamOf(const QJsonObject &reply)
{
    // Empty while the channel is offline ("data" is then empty).
    return replyjson::scalarMembers(firstOfData(reply), {QLatin1String("id"), QLatin1String("type"),
                                                         QLatin1String("title"), QLatin1String("game_name"),
                                                         QLatin1String("viewer_count"), QLatin1String("started_at")});
}

QVariantMap TwitchChannel::chatSettingsOf(const QJsonObject &reply)
{
    return replyjson::scalarMembers(firstOfData(reply), {QLatin1String("slow_mode"), QLatin1String("follower_mode"),
                                                         QLatin1String("subscriber_mode"), QLatin1String("emote_mode"),
                                                         QLatin1String("unique_chat_mode")});
}

QVariantMap TwitchChannel::pollOf(const QJsonObject &reply)
{
    const QJsonObject poll = firstOfData(reply);
    QVariantMap out =
        replyjson::scalarMembers(poll, {QLatin1String("id"), QLatin1String("title"), QLatin1String("status")});
    if (!poll.isEmpty())
        out.insert(QStringLiteral("choices"),
                   replyjson::scalarMembersOfEach(poll.value(QLatin1String("choices")),
                                                  {QLatin1String("id"), QLatin1String("title"), QLatin1String("votes")},
                                                  kMaxChoices));
    return out;
}

QVariantMap TwitchChannel::predictionOf(const QJsonObject &reply)
{
    const QJsonObject prediction = firstOfData(reply);
    QVariantMap out =
        replyjson::scalarMembers(prediction, {QLatin1String("id"), QLatin1String("title"), QLatin1String("status")});
    if (!prediction.isEmpty())
        out.insert(QStringLiteral("outcomes"),
                   replyjson::scalarMembersOfEach(prediction.value(QLatin1String("outcomes")),
                                                  {QLatin1String("id"), QLatin1String("title")}, kMaxChoices));
    return out;
}

QVariantList TwitchChannel::categoriesOf(const QJsonObject &reply)
{
    return replyjson::scalarMembersOfEach(reply.value(QLatin1String("data")),
                                          {QLatin1String("id"), QLatin1String("name")}, kSearchResults);
}

QStringList TwitchChannel::channelScopes()
{
    return {QStringLiteral("channel:manage:broadcast"),       QStringLiteral("clips:edit"),
            QStringLiteral("channel:manage:raids"),           QStringLiteral("moderator:manage:chat_settings"),
            QStringLiteral("moderator:manage:announcements"), QStringLiteral("channel:manage:polls"),
            QStringLiteral("channel:manage:predictions")};
}

void TwitchChannel::setTransferTimeoutMsForTesting(int ms)
{
    m_network->setTransferTimeout(ms);
}

// ---- Links --------------------------------------------------------------------

void TwitchChannel::setAuth(TwitchAuth *auth)
{
    if (m_auth == auth)
        return;
    if (m_auth)
        disconnect(m_auth, nullptr, this, nullptr);
    m_auth = auth;
    ++m_authGeneration;
    if (!auth) {
        emit wiringChanged();
        updateGrants();
        return;
    }
    connect(auth, &OAuthSignIn::authChanged, this, &TwitchChannel::onAuthChanged);
    // The guarded pointer reads as null by the time this runs.
    connect(auth, &QObject::destroyed, this, &TwitchChannel::updateGrants);
    emit wiringChanged();
    // A sign-in loaded from the token file is already signed in when it is
    // linked, and its scopes may never change again: what was answered
    // before the link must be asked again now.
    updateGrants();
    if (auth->signedIn()) {
        m_refreshTimer->start();
        refresh();
    }
}

void TwitchChannel::setGovernor(ActionGate *governor)
{
    m_governor = governor;
    emit wiringChanged();
}

void TwitchChannel::onAuthChanged()
{
    updateGrants();
    if (m_auth && m_auth->signedIn()) {
        m_refreshTimer->start();
        if (m_pendingRequests <= 0)
            refresh();
        emit changed();
        return;
    }
    ++m_authGeneration;
    m_refreshTimer->stop();
    m_channel.clear();
    m_stream.clear();
    m_chatSettings.clear();
    m_categories.clear();
    m_clipUrl.clear();
    m_poll.clear();
    m_prediction.clear();
    m_status = kSignedOut;
    emit changed();
}

void TwitchChannel::updateGrants()
{
    const bool signedIn = m_auth && m_auth->signedIn();
    const QStringList scopes = signedIn ? m_auth->scopes() : QStringList();
    if (signedIn == m_grantsSignedIn && scopes == m_grantedScopes)
        return;
    m_grantsSignedIn = signedIn;
    m_grantedScopes = scopes;
    emit grantsChanged();
}

bool TwitchChannel::hasScope(const QString &scope) const
{
    if (!m_auth || !m_auth->signedIn())
        return false;
    return scope.isEmpty() || m_auth->scopes().contains(scope);
}

void TwitchChannel::setStatus(const QString &text)
{
    // Twitch's error messages are quoted in it.
    m_status = outsidetext::status(redactSecrets(text));
    emit changed();
}

// ---- Reading ------------------------------------------------------------------

void TwitchChannel::refresh()
{
    if (m_pendingRequests > 0 || !hasScope({}))
        return;
    // A sign-in loaded from its file learns the client id from its first
    // validation, which announces itself with authChanged and so refreshes
    // again; sent before, all three would come back 401 and tell a signed-in
    // streamer to reconnect.
    if (m_auth->clientId().isEmpty())
        return;
    const QString userId = m_auth->userId();
    setStatus(QStringLiteral("Refreshing channel"));
    sendHelix("GET", QStringLiteral("/channels"), {{QStringLiteral("broadcaster_id"), userId}}, {}, {}, kRefreshLabel,
              [this](const QJsonObject &reply) {
                  m_channel = channelOf(reply);
                  setStatus(QStringLiteral("Channel refreshed"));
              });
    sendHelix("GET", QStringLiteral("/streams"), {{QStringLiteral("user_id"), userId}}, {}, {}, kRefreshLabel,
              [this](const QJsonObject &reply) { m_stream = streamOf(reply); });
    sendHelix("GET", QStringLiteral("/chat/settings"), {{QStringLiteral("broadcaster_id"), userId}}, {}, {},
              kRefreshLabel, [this](const QJsonObject &reply) { m_chatSettings = chatSettingsOf(reply); });
}

void TwitchChannel::refreshEngagement()
{
    if (!m_auth || !m_auth->signedIn() || m_pendingRequests >= 1)
        return;
    const Query query{{QStringLiteral("broadcaster_id"), m_auth->userId()},
                      {QStringLiteral("first"), QStringLiteral("1")}};
    const QString polls = QStringLiteral("channel:manage:polls");
    const QString predictions = QStringLiteral("channel:manage:predictions");
    if (hasScope(polls))
        sendHelix("GET", QStringLiteral("/polls"), query, {}, polls, QStringLiteral("Load poll"),
                  [this](const QJsonObject &reply) { m_poll = pollOf(reply); });
    if (hasScope(predictions))
        sendHelix("GET", QStringLiteral("/predictions"), query, {}, predictions, QStringLiteral("Load prediction"),
                  [this](const QJsonObject &reply) { m_prediction = predictionOf(reply); });
}

void TwitchChannel::searchCategories(const QString &text)
{
    const QString query = text.trimmed();
    if (query.size() < kMinSearchChars || query.size() > kMaxSearchChars) {
        setStatus(QStringLiteral("Enter 2-100 characters to search categories"));
        return;
    }
    const quint64 generation = ++m_searchGeneration;
    sendHelix("GET", QStringLiteral("/search/categories"),
              {{QStringLiteral("query"), query}, {QStringLiteral("first"), QString::number(kSearchResults)}}, {}, {},
              kSearchLabel, [this, generation](const QJsonObject &reply) {
                  if (generation == m_searchGeneration)
                      m_categories = categoriesOf(reply);
              });
}

// ---- The request road ------------------------------------------------------------

void TwitchChannel::sendHelix(const QByteArray &verb, const QString &path, const Query &query, const QJsonObject &body,
                              const QString &scope, const QString &label, OnSuccess onSuccess)
{
    if (!hasScope(scope)) {
        setStatus(scope.isEmpty() ? QStringLiteral("Sign in to Twitch first")
                                  : QStringLiteral("Reconnect Twitch to grant %1").arg(scope));
        emit actionFinished(label, false);
        return;
    }

    QUrl url(m_helixBase + path);
    if (!query.isEmpty())
        url.setQuery(encodeQuery(query), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_auth->accessToken().toUtf8());
    request.setRawHeader("Client-Id", m_auth->clientId().toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A compressed answer is capped as it inflates, like any other.
    CappedReplyBody::prepare(request);

    const quint64 generation = m_authGeneration;
    ++m_pendingRequests;
    emit changed();

    const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_network->sendCustomRequest(request, verb, payload);
    CappedReplyBody::attach(reply, replyjson::kMaxReplyBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, generation, label, onSuccess = std::move(onSuccess)] {
        onHelixReply(reply, generation, label, onSuccess);
    });
}

void TwitchChannel::onHelixReply(QNetworkReply *reply, quint64 generation, const QString &label,
                                 const OnSuccess &onSuccess)
{
    reply->deleteLater();
    HelixAnswer answer;
    answer.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    CappedReplyBody *reader = CappedReplyBody::of(reply);
    answer.tooLarge = reader->tooLarge();
    answer.transferFailed = reply->error() != QNetworkReply::NoError;
    answer.errorText = reply->errorString();
    answer.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // The start of a body that was cut says nothing.
    const QByteArray body = answer.tooLarge ? QByteArray() : reader->body();
    answer.blank = body.trimmed().isEmpty();
    // Still busy while a large body is parsed on a pool thread.
    replyjson::parseThen(body, this, [this, answer, generation, label, onSuccess](const replyjson::Parsed &parsed) {
        finishHelix(answer, parsed, generation, label, onSuccess);
    });
}

void TwitchChannel::finishHelix(const HelixAnswer &answer, const replyjson::Parsed &parsed, quint64 generation,
                                const QString &label, const OnSuccess &onSuccess)
{
    const QJsonDocument &document = parsed.document;
    --m_pendingRequests;
    if (generation != m_authGeneration) {
        // Sent under a sign-in that has ended or changed since.
        emit changed();
        return;
    }

    const int httpStatus = answer.httpStatus;
    const QJsonObject json = document.object();
    const bool transferFailed = answer.transferFailed && !answer.tooLarge;

    bool failed = true;
    QString message;
    if (answer.tooLarge) {
        message = QStringLiteral("Twitch sent a reply larger than %1 bytes").arg(replyjson::kMaxReplyBytes);
    } else if (parsed.membersCut) {
        message = QStringLiteral("Twitch sent a reply with an object of more than %1 members")
                      .arg(replyjson::kMaxObjectMembers);
    } else if (transferFailed || httpStatus < 200 || httpStatus > 299) {
        message = json.value(QLatin1String("message")).toString();
        if (message.isEmpty()) {
            // A redirect is no transfer error: its reason phrase says more than Qt's "Unknown error".
            message = transferFailed ? answer.errorText : answer.reasonPhrase;
        }
        if (httpStatus == 401)
            message = QStringLiteral("Session expired or missing permission; reconnect Twitch");
        else if (httpStatus == 429)
            message = QStringLiteral("Twitch rate limit reached; wait before retrying");
    } else if (!document.isObject() && !answer.blank) {
        // A success whose body cannot be read (a proxy's page, say) must not
        // replace the channel's data with nothing.
        message = QStringLiteral("Twitch sent a reply that is not JSON");
    } else {
        failed = false;
    }

    if (failed) {
        // Redacted before it is cut: a token cut in half no longer matches
        // the registry and would show its first part.
        message = redactSecrets(message).left(kMaxMessageChars);
        setStatus(QStringLiteral("%1 failed (%2): %3").arg(label, QString::number(httpStatus), message));
        qCWarning(lcTwitch, "%s", qPrintable(m_status));
        emit actionFinished(label, false);
        return;
    }

    if (label != kRefreshLabel && label != kSearchLabel) {
        setStatus(label + QStringLiteral(" succeeded"));
        qCInfo(lcTwitch, "%s", qPrintable(m_status));
    }
    if (onSuccess)
        onSuccess(json);
    emit changed();
    emit actionFinished(label, true);
}
