#pragma once

// The one stand-in for Google (OAuth and the YouTube Data API v3), on
// 127.0.0.1, in Google's wire formats:
//   GET  /authorize, /o/oauth2/v2/auth  the consent page, answered with its
//                           302 back to the redirect URI (state, code, scope;
//                           or error). A refresh token is issued only for
//                           access_type=offline.
//   POST /token             authorization_code and refresh_token grants:
//                           {access_token, expires_in, refresh_token (code
//                           exchange only), scope: "a b", token_type:
//                           "Bearer"}, or 400 {"error":"invalid_grant", ...}
//   POST /revoke            token
//   GET  /youtube/v3/channels?part=id,snippet&mine=true  with "Authorization:
//                           Bearer <token>": the user's channels, or Google's
//                           error object (401, 403)
//   The YouTube Data API's live side, on the in-memory channel of
//   tests/youtubelivemodel.h, each with the bearer check and "part":
//   GET  /youtube/v3/liveBroadcasts?mine=true|id=...   list
//   POST /youtube/v3/liveBroadcasts                    insert
//   PUT  /youtube/v3/liveBroadcasts                    update
//   POST /youtube/v3/liveBroadcasts/bind?id=&streamId=
//   POST /youtube/v3/liveBroadcasts/transition?id=&broadcastStatus=
//   GET  /youtube/v3/liveStreams?id=...                list
//   POST /youtube/v3/liveStreams                       insert
//   GET  /youtube/v3/liveChat/messages?liveChatId=&pageToken=  one page, with
//                           nextPageToken and pollingIntervalMillis
//   POST /youtube/v3/liveChat/messages                 send as the owner
//   Lists carry "kind", "etag", "pageInfo" and "items"; failures are
//   {"error": {"code", "message", "errors": [{"message", "domain",
//   "reason"}], "status"}}. The ingest going active is a call (or, in the
//   helper program, a line on standard input).
// Point the application at it with TAVREL_TEST_GOOGLE_OAUTH_BASE=oauthBase()
// and TAVREL_TEST_YOUTUBE_API_BASE=apiBase().
//
// Adding a Data API endpoint: a handler method here, registered in the
// constructor with m_http.route(method, "/youtube/v3/...", ...); check the
// caller with `bearer(request)` and answer failures with googlewire::apiError.
// Tests script failures with http().scriptNext(path, reply). The helper
// program (tests/platforms/googlestandin_helper.cpp) serves whatever is
// registered here.

#include "tests/oauthstandin.h"
#include "tests/youtubelivemodel.h"

namespace googlewire {

// Builds the flat OAuth error body, {"error", "error_description"}, used by the token, revoke and
// client refusals; the Data API's nested form is apiError below.
inline QJsonObject oauthError(const QString &error, const QString &description)
{
    return {{"error", error}, {"error_description", description}};
}

// The API's error object: {"error": {"code", "message", "errors": [...], "status"}}.
inline QJsonObject apiError(int code, const QString &reason, const QString &message, const QString &status,
                            const QString &domain = QStringLiteral("global"))
{
    // The same message appears both at the top level and in the single entry of "errors"; the
    // status text is passed in, and apiFailure derives it from the code through statusOf.
    return {
        {"error",
         QJsonObject{{"code", code},
                     {"message", message},
                     {"errors", QJsonArray{QJsonObject{{"message", message}, {"domain", domain}, {"reason", reason}}}},
                     {"status", status}}}};
}

// Maps an HTTP code to the status text of the error object; any code not listed, such as 500,
// yields "UNKNOWN".
inline QString statusOf(int code)
{
    switch (code) {
    case 400:
        return QStringLiteral("INVALID_ARGUMENT");
    case 401:
        return QStringLiteral("UNAUTHENTICATED");
    case 403:
        return QStringLiteral("PERMISSION_DENIED");
    case 404:
        return QStringLiteral("NOT_FOUND");
    case 429:
        return QStringLiteral("RESOURCE_EXHAUSTED");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

// An API failure as the Data API sends it.
inline HttpStandInReply apiFailure(int code, const QString &reason, const QString &message,
                                   const QString &domain = QStringLiteral("youtube.liveBroadcast"))
{
    // The JSON body and the reply use the same code, so a 404 answer carries "code": 404 and
    // "status": "NOT_FOUND".
    return HttpStandInReply::json(apiError(code, reason, message, statusOf(code), domain), code);
}

// The quota answers of the Data API, for tests to script.
inline HttpStandInReply quotaExceeded()
{
    // A 403 with reason quotaExceeded in the youtube.quota domain; the message keeps an HTML
    // anchor as literal text inside the JSON string.
    return apiFailure(403, QStringLiteral("quotaExceeded"),
                      QStringLiteral("The request cannot be completed because you have exceeded your "
                                     "<a href=\"/youtube/v3/getting-started#quota\">quota</a>."),
                      QStringLiteral("youtube.quota"));
}

// A list response: kind, etag, pageInfo, items (always present, as the
// live endpoints send it), and the extra members.
inline QJsonObject list(const QString &kind, const QList<QJsonObject> &items, const QJsonObject &extra = {})
{
    // Copies the items in order; pageInfo counts what is actually sent, so a list trimmed to five
    // items reports totalResults 5 and resultsPerPage 5.
    QJsonArray array;
    for (const QJsonObject &item : items)
        array.append(item);
    // The etag comes from YouTubeLiveModel::randomId(27) on each call, not from the items.
    QJsonObject reply{{"kind", kind},
                      {"etag", YouTubeLiveModel::randomId(27)},
                      {"pageInfo", QJsonObject{{"totalResults", array.size()}, {"resultsPerPage", array.size()}}},
                      {"items", array}};
    // Extra members are inserted last, so a key such as nextPageToken is added, and any same-named
    // key already set is replaced.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        reply.insert(it.key(), it.value());
    return reply;
}

// A resource with only the parts asked for (and its kind, etag and id).
inline QJsonObject withParts(const QJsonObject &resource, const QStringList &parts)
{
    // Filters top-level keys only: with parts ["snippet"], a broadcast holding kind, etag, id,
    // snippet, status and contentDetails comes back as kind, etag, id and snippet. Part names the
    // resource lacks add nothing.
    QJsonObject kept;
    for (auto it = resource.begin(); it != resource.end(); ++it) {
        if (it.key() == u"kind" || it.key() == u"etag" || it.key() == u"id" || parts.contains(it.key()))
            kept.insert(it.key(), it.value());
    }
    return kept;
}

inline HttpStandInReply unauthenticated()
{
    // A 401 authError in the default global domain; the status string is passed directly, which
    // matches what statusOf gives for 401.
    return HttpStandInReply::json(
        apiError(401, QStringLiteral("authError"),
                 QStringLiteral("Request had invalid authentication credentials. Expected OAuth 2 access token, "
                                "login cookie or other valid authentication credential."),
                 QStringLiteral("UNAUTHENTICATED")),
        401);
}

inline HttpStandInReply forbidden()
{
    // Answered when a known token lacks kYouTubeScope: a 403 insufficientPermissions in the global
    // domain.
    return HttpStandInReply::json(apiError(403, QStringLiteral("insufficientPermissions"),
                                           QStringLiteral("Request had insufficient authentication scopes."),
                                           QStringLiteral("PERMISSION_DENIED")),
                                  403);
}

inline QJsonObject channel(const OAuthStandInAccount &account)
{
    // Maps an account to a channel resource: id from userId, and the title, plain and localized,
    // from login; etag and publishedAt are fixed.
    return {{"kind", "youtube#channel"},
            {"etag", "standin-etag"},
            {"id", account.userId},
            {"snippet", QJsonObject{{"title", account.login},
                                    {"description", ""},
                                    {"publishedAt", "2020-01-01T00:00:00Z"},
                                    {"localized", QJsonObject{{"title", account.login}, {"description", ""}}}}}};
}

// A channel list; the API leaves "items" out when there is none.
inline QJsonObject channelList(const QJsonArray &items)
{
    // totalResults counts the items, while resultsPerPage stays 5 whatever the count.
    QJsonObject list{{"kind", "youtube#channelListResponse"},
                     {"etag", "standin-etag"},
                     {"pageInfo", QJsonObject{{"totalResults", items.size()}, {"resultsPerPage", 5}}}};
    // An empty array leaves the items key out entirely, so a client must read a missing items key
    // as no channels.
    if (!items.isEmpty())
        list.insert("items", items);
    return list;
}

} // namespace googlewire

// The overrides below give the OAuthStandIn base Google's error bodies, token JSON, redirect
// queries and token formats; the private handlers serve channels and the live API on m_live.
class GoogleStandIn : public OAuthStandIn
{
public:
    // Tokens whose scopes lack this exact string get 403, both from channels() and from every live
    // route through checkCaller().
    static inline const QString kYouTubeScope = QStringLiteral("https://www.googleapis.com/auth/youtube.force-ssl");

    // Sets the client id and secret, one account that is also the only channel, and a 3599-second
    // access lifetime that tokenReply reports as expires_in.
    GoogleStandIn()
    {
        m_clientId = QStringLiteral("123456789012-standin0a1b2c3d4e5f.apps.googleusercontent.com");
        m_clientSecret = QStringLiteral("GOCSPX-standin_Secret-0123456789");
        m_account = {QStringLiteral("UCstandin0123456789abcdE"), QStringLiteral("Tavrel Test Channel"), {}};
        m_channels = {m_account};
        m_accessLifetimeSeconds = 3599;
        // Passes both consent paths, the token path and the revoke path to the base class's
        // serveOAuth.
        serveOAuth({"/authorize", "/o/oauth2/v2/auth"}, "/token", "/revoke");
        // Only GET is routed for channels, and it does its own token and parameter checks instead
        // of going through serveLive's prelude.
        m_http.route("GET", "/youtube/v3/channels",
                     [this](const HttpStandInRequest &request) { return channels(request); });
        // Every live route gets the shared prelude built in serveLive.
        serveLive();
    }

    QString oauthBase() const { return url(); }
    // oauthBase is the server root, while apiBase appends /youtube/v3, the same prefix serveLive
    // puts before every live path.
    QString apiBase() const { return url() + QStringLiteral("/youtube/v3"); }

    // The channels of the signed-in user; none gives a list without items.
    void setChannels(const QList<OAuthStandInAccount> &channels) { m_channels = channels; }

    // The signed-in channel's broadcasts, streams and chats.
    YouTubeLiveModel &live()
    {
        // Copies the current account into the model on each call, so a test that switches account
        // and then reads live() sees the new owner.
        m_live.channelId = m_account.userId;
        m_live.ownerName = m_account.login;
        return m_live;
    }

protected:
    // InvalidClient and InvalidClientSecret both become 401 invalid_client. Problems with the
    // code, verifier or refresh token each become 400 invalid_grant with their own description.
    HttpStandInReply refusal(Refusal refusal, const QString &detail) const override
    {
        using googlewire::oauthError;
        switch (refusal) {
        case Refusal::InvalidClient:
        case Refusal::InvalidClientSecret:
            return HttpStandInReply::json(oauthError("invalid_client", "Unauthorized"), 401);
        case Refusal::InvalidCode:
            return HttpStandInReply::json(oauthError("invalid_grant", "Malformed auth code."), 400);
        case Refusal::RedirectMismatch:
            return HttpStandInReply::json(oauthError("redirect_uri_mismatch", "Bad Request"), 400);
        case Refusal::InvalidVerifier:
            return HttpStandInReply::json(oauthError("invalid_grant", "Invalid code verifier."), 400);
        case Refusal::InvalidRefreshToken:
            return HttpStandInReply::json(oauthError("invalid_grant", "Token has been expired or revoked."), 400);
        // detail is appended after "Invalid grant_type: " in the description.
        case Refusal::UnsupportedGrant:
            return HttpStandInReply::json(oauthError("unsupported_grant_type", "Invalid grant_type: " + detail), 400);
        // BadRequest breaks out to the generic 400 invalid_request after the switch, which also
        // answers any value the switch does not name.
        case Refusal::BadRequest:
            break;
        }
        return HttpStandInReply::json(oauthError("invalid_request", "Bad Request"), 400);
    }
    QJsonObject tokenReply(const Issued &issued, const QStringList &scopes) const override
    {
        // expires_in is m_accessLifetimeSeconds (3599 from the constructor), and scope joins the
        // granted scopes with spaces, e.g. ["a", "b"] becomes "a b".
        QJsonObject reply{{"access_token", issued.accessToken},
                          {"expires_in", m_accessLifetimeSeconds},
                          {"scope", scopes.join(u' ')},
                          {"token_type", "Bearer"}};
        // refresh_token appears only when issued carries one; otherwise the key is left out rather
        // than sent empty.
        if (!issued.refreshToken.isEmpty())
            reply.insert("refresh_token", issued.refreshToken);
        return reply;
    }
    HttpStandInReply revoked(bool known) const override
    {
        // A known token gets an empty JSON object; an unknown one gets 400 invalid_token.
        return known ? HttpStandInReply::json({})
                     : HttpStandInReply::json(googlewire::oauthError("invalid_token", "Token expired or revoked"), 400);
    }
    QList<QPair<QString, QString>> consentQuery(const QString &code, const QStringList &scopes,
                                                const QString &state) const override
    {
        // The parameters go in the order state, code, scope, with the scopes space-joined as in
        // the token reply.
        return {{"state", state}, {"code", code}, {"scope", scopes.join(u' ')}};
    }
    QList<QPair<QString, QString>> denialQuery(const QString &error, const QString &description,
                                               const QString &state) const override
    {
        // error comes first, error_description only when a description is given, and state last.
        QList<QPair<QString, QString>> query{{"error", error}};
        if (!description.isEmpty())
            query.append({"error_description", description});
        query.append({"state", state});
        return query;
    }
    // Google's codes and refresh tokens hold "/": they must be escaped in a
    // form body.
    QString newCode() const override { return randomText(QStringLiteral("4/0A"), 70, kTokenAlphabet); }
    // Each value is a fixed prefix followed by characters that randomText draws from
    // kTokenAlphabet: 120 for the access token, 70 for the code and 90 for the refresh token.
    QString newAccessToken() const override { return randomText(QStringLiteral("ya29."), 120, kTokenAlphabet); }
    QString newRefreshToken() const override { return randomText(QStringLiteral("1//0g"), 90, kTokenAlphabet); }
    bool wantsOffline(const HttpStandInRequest &request) const override
    {
        // Only the exact value offline counts; an absent parameter or any other value gives false.
        return request.queryValue(QStringLiteral("access_type")) == u"offline";
    }

private:
    // 64 characters (letters, digits, "-" and "_"); the alphabet itself holds no "/".
    static constexpr const char *kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    HttpStandInReply channels(const HttpStandInRequest &request)
    {
        // Without a token from bearer() the answer is 401. Because this is checked before the
        // scope, a request lacking a token never gets 403.
        const std::optional<Token> token = bearer(request);
        if (!token)
            return googlewire::unauthenticated();
        if (!token->scopes.contains(kYouTubeScope))
            return googlewire::forbidden();
        // Reads part through queryValue, not apiQuery, and keeps empty pieces.
        // part=id,snippet,statistics passes, because only id and snippet must be present.
        const QStringList parts = request.queryValue(QStringLiteral("part")).split(u',');
        if (request.queryValue(QStringLiteral("mine")) != u"true" || !parts.contains(u"id") ||
            !parts.contains(u"snippet")) {
            // Reports the malformed call through violation() as well as answering 400
            // invalidParameter.
            violation(QStringLiteral("channels: expected part=id,snippet and mine=true"));
            return HttpStandInReply::json(googlewire::apiError(400, QStringLiteral("invalidParameter"),
                                                               QStringLiteral("Invalid parameters"),
                                                               QStringLiteral("INVALID_ARGUMENT")),
                                          400);
        }
        QJsonArray items;
        // Every configured channel is returned, each shaped by googlewire::channel; after
        // setChannels({}) the list has no items key.
        for (const OAuthStandInAccount &channel : std::as_const(m_channels))
            items.append(googlewire::channel(channel));
        return HttpStandInReply::json(googlewire::channelList(items));
    }

    // ---- The Data API's live side --------------------------------------------

    using Model = YouTubeLiveModel;

    void serveLive()
    {
        // on() wraps a member handler in the common prelude, so routes differ only in method, path
        // and handler; the path is appended to /youtube/v3.
        auto on = [this](const QByteArray &method, const QByteArray &path,
                         HttpStandInReply (GoogleStandIn::*handler)(const HttpStandInRequest &, const QStringList &)) {
            m_http.route(method, "/youtube/v3" + path, [this, handler](const HttpStandInRequest &request) {
                // A refusal from checkCaller is returned as it is, so authentication and body-type
                // failures are answered before part is read.
                if (const auto refused = checkCaller(request))
                    return *refused;
                // SkipEmptyParts makes part= or part=,, count as no part at all, which is answered
                // 400 required.
                const QStringList parts = apiQuery(request, QStringLiteral("part")).split(u',', Qt::SkipEmptyParts);
                if (parts.isEmpty()) {
                    violation(QStringLiteral("%1 %2: no part")
                                  .arg(QString::fromLatin1(request.method), QString::fromUtf8(request.path)));
                    return googlewire::apiFailure(400, QStringLiteral("required"),
                                                  QStringLiteral("Required parameter: part"), QStringLiteral("global"));
                }
                // Runs before the handler, so m_live.channelId and ownerName match the current
                // account whenever the handler reads or writes the model.
                live(); // the account may have changed
                return (this->*handler)(request, parts);
            });
        };
        on("GET", "/liveBroadcasts", &GoogleStandIn::listBroadcasts);
        on("POST", "/liveBroadcasts", &GoogleStandIn::insertBroadcast);
        on("PUT", "/liveBroadcasts", &GoogleStandIn::updateBroadcast);
        on("POST", "/liveBroadcasts/bind", &GoogleStandIn::bindBroadcast);
        on("POST", "/liveBroadcasts/transition", &GoogleStandIn::transitionBroadcast);
        on("GET", "/liveStreams", &GoogleStandIn::listStreams);
        on("POST", "/liveStreams", &GoogleStandIn::insertStream);
        on("GET", "/liveChat/messages", &GoogleStandIn::listChat);
        on("POST", "/liveChat/messages", &GoogleStandIn::sendChat);
    }

    // The bearer token it issued, with the YouTube scope; a body only as JSON.
    std::optional<HttpStandInReply> checkCaller(const HttpStandInRequest &request)
    {
        // The checks run in the order token, scope, body type, and the first failure is returned;
        // nullopt lets the route proceed.
        const std::optional<Token> token = bearer(request);
        if (!token)
            return googlewire::unauthenticated();
        if (!token->scopes.contains(kYouTubeScope))
            return googlewire::forbidden();
        // A request with no body passes whatever its Content-Type. A non-empty body needs a
        // content-type starting with application/json, so "application/json; charset=UTF-8" also
        // passes.
        if (!request.body.isEmpty() && !request.header("content-type").startsWith("application/json")) {
            violation(
                QStringLiteral("%1: a body that is not sent as application/json").arg(QString::fromUtf8(request.path)));
            return googlewire::apiFailure(400, QStringLiteral("parseError"), QStringLiteral("Parse Error"),
                                          QStringLiteral("global"));
        }
        return std::nullopt;
    }

    // A query value as Google's front end reads it: "+" is a space, %XX a
    // byte. A client that leaves "+" of a page token unescaped loses it.
    static QString apiQuery(const HttpStandInRequest &request, const QString &name)
    {
        // With no "?", indexOf gives -1 and mid(0) takes the whole target; the check below then
        // returns an empty value instead.
        const QByteArray query = request.target.mid(request.target.indexOf('?') + 1);
        if (!request.target.contains('?'))
            return {};
        // The first pair whose decoded key equals name wins. For example,
        // ?part=id%2Csnippet&pageToken=ab+cd yields part "id,snippet" and pageToken "ab cd".
        for (const QByteArray &pair : query.split('&')) {
            const qsizetype equals = pair.indexOf('=');
            QByteArray key = pair.left(equals);
            // "+" becomes a space before percent-decoding, so a literal plus survives only when
            // sent as %2B.
            if (QUrl::fromPercentEncoding(key.replace('+', ' ')) == name)
                return QUrl::fromPercentEncoding(pair.mid(equals + 1).replace('+', ' '));
        }
        return {};
    }

    static HttpStandInReply refused(const Model::Refusal &refusal)
    {
        // A model refusal keeps its status, reason and message, but takes apiFailure's default
        // youtube.liveBroadcast domain.
        return googlewire::apiFailure(refusal.status, refusal.reason, refusal.message);
    }

    static QList<QJsonObject> withParts(const QList<QJsonObject> &items, const QStringList &parts)
    {
        // Applies googlewire::withParts to each item, keeping their order.
        QList<QJsonObject> kept;
        for (const QJsonObject &item : items)
            kept.append(googlewire::withParts(item, parts));
        return kept;
    }

    HttpStandInReply listBroadcasts(const HttpStandInRequest &request, const QStringList &parts)
    {
        const QString ids = apiQuery(request, QStringLiteral("id"));
        const bool mine = apiQuery(request, QStringLiteral("mine")) == u"true";
        // Exactly one filter is required. No id without mine=true, or an id together with
        // mine=true, both make the two sides equal and get 400 incompatibleParameters.
        if (ids.isEmpty() == !mine)
            return googlewire::apiFailure(400, QStringLiteral("incompatibleParameters"),
                                          QStringLiteral("No filter selected. Expected one of: mine, id"));
        // maxResults defaults to 5 when absent and is applied only to the mine listing.
        const int max = apiQuery(request, QStringLiteral("maxResults")).isEmpty()
                            ? 5
                            : apiQuery(request, QStringLiteral("maxResults")).toInt();
        // For mine the model gets an empty id list; otherwise it gets the comma-separated ids,
        // e.g. id=a,b passes ["a", "b"].
        QList<QJsonObject> items = m_live.broadcasts(mine ? QStringList() : ids.split(u','));
        QJsonObject extra;
        // With seven broadcasts and no maxResults, five are sent along with nextPageToken from
        // Model::pageToken(5); id lookups are never cut.
        if (mine && items.size() > max) {
            items = items.mid(0, max);
            extra.insert("nextPageToken", Model::pageToken(max));
        }
        return HttpStandInReply::json(
            googlewire::list(QStringLiteral("youtube#liveBroadcastListResponse"), withParts(items, parts), extra));
    }

    HttpStandInReply insertBroadcast(const HttpStandInRequest &request, const QStringList &parts)
    {
        // The checks run title, scheduled start, then privacy, and only the first failure is
        // reported: an empty title with no start time gives titleRequired.
        const QJsonObject body = request.json();
        const QJsonObject snippet = body.value("snippet").toObject();
        const QString title = snippet.value("title").toString();
        if (title.trimmed().isEmpty())
            return googlewire::apiFailure(400, QStringLiteral("titleRequired"), QStringLiteral("Title is required"));
        // Length counts the QString's UTF-16 units: 100 is accepted, 101 is refused as
        // invalidTitle.
        if (title.size() > 100)
            return googlewire::apiFailure(400, QStringLiteral("invalidTitle"), QStringLiteral("Invalid title"));
        // scheduledStartTime must parse as ISO 8601 with optional milliseconds; a missing value
        // reads as an empty string, which never parses.
        if (!QDateTime::fromString(snippet.value("scheduledStartTime").toString(), Qt::ISODateWithMs).isValid())
            return googlewire::apiFailure(400, QStringLiteral("scheduledStartTimeRequired"),
                                          QStringLiteral("Scheduled start time required"));
        const QString privacy = body.value("status").toObject().value("privacyStatus").toString();
        if (privacy != u"private" && privacy != u"unlisted" && privacy != u"public")
            return googlewire::apiFailure(400, QStringLiteral("invalidPrivacyStatus"),
                                          QStringLiteral("Invalid privacy status"));
        // The model gets the whole body and the account's userId; the created resource is then
        // trimmed to the requested parts.
        return HttpStandInReply::json(googlewire::withParts(m_live.insertBroadcast(body, m_account.userId), parts));
    }

    HttpStandInReply updateBroadcast(const HttpStandInRequest &request, const QStringList &parts)
    {
        // The snippet checks apply only when part includes snippet, and the start time is checked
        // before the title, the reverse of insert; a PUT with part=status alone skips both.
        const QJsonObject body = request.json();
        const QJsonObject snippet = body.value("snippet").toObject();
        if (parts.contains(u"snippet") &&
            !QDateTime::fromString(snippet.value("scheduledStartTime").toString(), Qt::ISODateWithMs).isValid())
            return googlewire::apiFailure(400, QStringLiteral("scheduledStartTimeRequired"),
                                          QStringLiteral("Scheduled start time required"));
        if (parts.contains(u"snippet") && snippet.value("title").toString().trimmed().isEmpty())
            return googlewire::apiFailure(400, QStringLiteral("titleRequired"), QStringLiteral("Title is required"));
        // The model's result carries either a value or a refusal; a refusal is answered through
        // refused().
        const auto result = m_live.updateBroadcast(body);
        return result.value ? HttpStandInReply::json(googlewire::withParts(*result.value, parts))
                            : refused(result.refusal);
    }

    HttpStandInReply bindBroadcast(const HttpStandInRequest &request, const QStringList &parts)
    {
        // id and streamId go to the model as read, empty when absent; the answer rests wholly on
        // the model's result.
        const auto result =
            m_live.bind(apiQuery(request, QStringLiteral("id")), apiQuery(request, QStringLiteral("streamId")));
        return result.value ? HttpStandInReply::json(googlewire::withParts(*result.value, parts))
                            : refused(result.refusal);
    }

    HttpStandInReply transitionBroadcast(const HttpStandInRequest &request, const QStringList &parts)
    {
        // broadcastStatus goes to the model as read; m_live.transition alone decides whether the
        // change is made.
        const auto result = m_live.transition(apiQuery(request, QStringLiteral("id")),
                                              apiQuery(request, QStringLiteral("broadcastStatus")));
        return result.value ? HttpStandInReply::json(googlewire::withParts(*result.value, parts))
                            : refused(result.refusal);
    }

    HttpStandInReply listStreams(const HttpStandInRequest &request, const QStringList &parts)
    {
        const QString ids = apiQuery(request, QStringLiteral("id"));
        // Only id is accepted as a filter: mine=true without an id is refused, even though the
        // message names mine.
        if (ids.isEmpty())
            return googlewire::apiFailure(400, QStringLiteral("incompatibleParameters"),
                                          QStringLiteral("No filter selected. Expected one of: mine, id"),
                                          QStringLiteral("youtube.liveStream"));
        // Stream lists are never paged, so every stream the model returns for the ids is sent.
        return HttpStandInReply::json(googlewire::list(QStringLiteral("youtube#liveStreamListResponse"),
                                                       withParts(m_live.streams(ids.split(u',')), parts)));
    }

    HttpStandInReply insertStream(const HttpStandInRequest &request, const QStringList &parts)
    {
        const QJsonObject body = request.json();
        // The title must be non-blank after trimming; stream failures use the youtube.liveStream
        // domain.
        if (body.value("snippet").toObject().value("title").toString().trimmed().isEmpty())
            return googlewire::apiFailure(400, QStringLiteral("titleRequired"), QStringLiteral("Title is required"),
                                          QStringLiteral("youtube.liveStream"));
        const QString type = body.value("cdn").toObject().value("ingestionType").toString();
        // ingestionType must be one of rtmp, dash, webrtc or hls; a missing cdn object reads as an
        // empty string and gets the 400.
        if (type != u"rtmp" && type != u"dash" && type != u"webrtc" && type != u"hls")
            return googlewire::apiFailure(400, QStringLiteral("ingestionTypeRequired"),
                                          QStringLiteral("Ingestion type is required"),
                                          QStringLiteral("youtube.liveStream"));
        return HttpStandInReply::json(googlewire::withParts(m_live.insertStream(body), parts));
    }

    HttpStandInReply listChat(const HttpStandInRequest &request, const QStringList &parts)
    {
        // The chat must exist (404) and still be live (403) before maxResults and pageToken are
        // looked at.
        const QString chatId = apiQuery(request, QStringLiteral("liveChatId"));
        if (!m_live.hasChat(chatId))
            return googlewire::apiFailure(404, QStringLiteral("liveChatNotFound"),
                                          QStringLiteral("The live chat that you are trying to retrieve cannot be "
                                                         "found."),
                                          QStringLiteral("youtube.liveChat"));
        if (m_live.chatEnded(chatId))
            return googlewire::apiFailure(403, QStringLiteral("liveChatEnded"),
                                          QStringLiteral("The live chat is no longer live."),
                                          QStringLiteral("youtube.liveChat"));
        const QString maxText = apiQuery(request, QStringLiteral("maxResults"));
        // maxResults defaults to 500 and must lie in 200..2000: 100 and 2001 are refused, and a
        // non-number reads as 0 and is refused too.
        const int max = maxText.isEmpty() ? 500 : maxText.toInt();
        if (max < 200 || max > 2000)
            return googlewire::apiFailure(400, QStringLiteral("invalidValue"), QStringLiteral("Invalid maxResults"),
                                          QStringLiteral("youtube.liveChat"));
        int position = 0;
        const QString token = apiQuery(request, QStringLiteral("pageToken"));
        // Without a pageToken the page starts at position 0. A token is mapped back to a position
        // by Model::positionOf; one it does not recognise is reported through violation() and
        // answered 400 pageTokenInvalid.
        if (!token.isEmpty()) {
            const std::optional<int> at = Model::positionOf(token);
            if (!at) {
                violation(QStringLiteral("liveChat/messages: a pageToken that was never issued: ") + token);
                return googlewire::apiFailure(400, QStringLiteral("pageTokenInvalid"),
                                              QStringLiteral("The page token is invalid."),
                                              QStringLiteral("youtube.liveChat"));
            }
            position = *at;
        }
        // chatPage returns the page and the position after it. nextPageToken is always sent,
        // encoding that position for the next request.
        const auto [items, next] = m_live.chatPage(chatId, position, max);
        QJsonObject extra{{"nextPageToken", Model::pageToken(next)}};
        // pollingIntervalMillis is optional on the model and is sent only when it holds a value.
        if (m_live.pollingIntervalMillis)
            extra.insert("pollingIntervalMillis", *m_live.pollingIntervalMillis);
        return HttpStandInReply::json(
            googlewire::list(QStringLiteral("youtube#liveChatMessageListResponse"), withParts(items, parts), extra));
    }

    HttpStandInReply sendChat(const HttpStandInRequest &request, const QStringList &parts)
    {
        // liveChatId is read from the JSON body's snippet, not from the query; the existence and
        // ended checks match listChat's.
        const QJsonObject snippet = request.json().value("snippet").toObject();
        const QString chatId = snippet.value("liveChatId").toString();
        if (!m_live.hasChat(chatId))
            return googlewire::apiFailure(404, QStringLiteral("liveChatNotFound"),
                                          QStringLiteral("The live chat cannot be found."),
                                          QStringLiteral("youtube.liveChat"));
        if (m_live.chatEnded(chatId))
            return googlewire::apiFailure(403, QStringLiteral("liveChatEnded"),
                                          QStringLiteral("The live chat is no longer live."),
                                          QStringLiteral("youtube.liveChat"));
        const QString text = snippet.value("textMessageDetails").toObject().value("messageText").toString();
        // The type must be textMessageEvent and the text 1 to 200 UTF-16 units long; an empty or
        // 201-unit message gets messageTextInvalid.
        if (snippet.value("type").toString() != u"textMessageEvent" || text.isEmpty() || text.size() > 200)
            return googlewire::apiFailure(400, QStringLiteral("messageTextInvalid"),
                                          QStringLiteral("The message text is invalid."),
                                          QStringLiteral("youtube.liveChat"));
        // The message is added under the account's login and userId, so it is listed as sent by
        // the channel owner.
        m_live.addChatMessage(chatId, m_account.login, text, m_account.userId);
        // Reads back the message just added as a one-item page starting at chatSize - 1, e.g.
        // index 4 after a fifth message; value(0) gives an empty object if the page is empty.
        const QJsonObject sent = m_live.chatPage(chatId, m_live.chatSize(chatId) - 1, 1).first.value(0);
        return HttpStandInReply::json(googlewire::withParts(sent, parts));
    }

    // Returned by the channels endpoint; it starts as the one account and is replaced as a whole
    // by setChannels.
    QList<OAuthStandInAccount> m_channels;
    // The live state of this instance; live() refreshes its channelId and ownerName from
    // m_account.
    YouTubeLiveModel m_live;
};
