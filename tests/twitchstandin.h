#pragma once

// The one stand-in for Twitch, on 127.0.0.1, in Twitch's wire formats:
//   GET  /oauth2/authorize  the consent page, answered with its 302 back to
//                           the redirect URI (code, scope, state; or error)
//   POST /oauth2/token      authorization_code and refresh_token grants:
//                           {access_token, expires_in, refresh_token,
//                           scope: [...], token_type: "bearer"}, or
//                           {"status":400,"message":"Invalid refresh token"}
//   POST /oauth2/revoke     client_id and token
//   GET  /oauth2/validate   "Authorization: OAuth <token>": {client_id, login,
//                           scopes, user_id, expires_in}, or 401
// and the Helix API under /helix, as Twitch documents it: replies
// {"data":[...]} built from the fixtures in tests/platforms/twitch/,
// the Ratelimit-Limit, -Remaining and -Reset headers on every answer, errors
// as {"error","status","message"}, 401 for a wrong bearer token or Client-Id
// or a missing scope; queries are read form-style ("+" is a space). It keeps
// a little state (channel title and category, chat modes, the latest poll and
// prediction, live or offline) so a change shows in the next read.
// For publishing: GET /helix/streams/key ({data: [{stream_key:
// "live_<user id>_<random>"}]}, the signed-in user's own) and, outside Helix,
// GET /ingests, the ingest list ({_links, ingests: [{_id, availability,
// default, id, name, priority, url_template, url_template_secure}]},
// setIngests).
// Chat: POST /helix/chat/messages sends as the broadcaster (and echoes the
// message to subscribed EventSub sessions, as Twitch does), and
// POST /helix/eventsub/subscriptions subscribes a session of the EventSub
// WebSocket server (`eventSub()`, tests/twitcheventsub.h).
// Point the application at it with TAVREL_TEST_TWITCH_OAUTH_BASE=oauthBase(),
// TAVREL_TEST_TWITCH_HELIX_BASE=helixBase(),
// TAVREL_TEST_TWITCH_INGESTS_URL=ingestsUrl() and
// TAVREL_TEST_TWITCH_EVENTSUB_URL=eventSub().url(); `useTls` with the
// certificate of tests/testpki.h before `listen` serves all of it over TLS.
//
// Adding an endpoint: a handler here, registered with `helixRoute`, which
// checks the token, Client-Id and scope the way Helix does. Tests script
// failures with http().scriptNext(path, reply) and hold answers with
// http().holdNext(path). The helper program
// (tests/platforms/twitchstandin_helper.cpp) serves whatever is registered.

#include "tests/oauthstandin.h"
#include "tests/twitcheventsub.h"

#include <QFileInfo>

namespace twitchwire {

// A reply of tests/platforms/twitch/, read from the source tree; empty when missing.
inline QJsonObject fixture(const QString &name)
{
    QFile file(twitchExamplesFolder() + name + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        qWarning("Twitch stand-in: fixture %s is missing", qPrintable(name));
    // A file that does not parse, or holds something other than a JSON object, also comes back as
    // an empty object, so callers see absent members as undefined values rather than failing.
    return QJsonDocument::fromJson(file.readAll()).object();
}
inline QJsonObject firstOf(const QJsonObject &reply)
{
    // Takes the first element of the reply's "data" array as an object; an element that is not an
    // object gives an empty object.
    return reply.value(QLatin1String("data")).toArray().first().toObject();
}

inline QJsonObject error(int status, const QString &message)
{
    // The OAuth side's error body has only "status" and "message"; Helix errors from helixError
    // also carry an "error" member.
    return {{"status", status}, {"message", message}};
}

inline QJsonObject tokenReply(const QString &accessToken, const QString &refreshToken, const QJsonValue &expiresIn,
                              const QStringList &scopes)
{
    // "scope" is always an array, even when it holds a single scope or none at all.
    QJsonObject reply{
        {"access_token", accessToken}, {"scope", QJsonArray::fromStringList(scopes)}, {"token_type", "bearer"}};
    // "refresh_token" appears only when non-empty and "expires_in" only when defined, so a grant
    // without a refresh token or without a lifetime leaves that member out.
    if (!refreshToken.isEmpty())
        reply.insert("refresh_token", refreshToken);
    if (!expiresIn.isUndefined())
        reply.insert("expires_in", expiresIn);
    return reply;
}

// The validation answer; an undefined `expiresIn` leaves the member out.
inline QJsonObject validateReply(const QString &clientId, const OAuthStandInAccount &account, const QStringList &scopes,
                                 const QJsonValue &expiresIn)
{
    // "scopes" is built from the token's list. "login" and "user_id" come from the account the
    // token was issued to.
    QJsonObject reply{{"client_id", clientId},
                      {"login", account.login},
                      {"scopes", QJsonArray::fromStringList(scopes)},
                      {"user_id", account.userId}};
    if (!expiresIn.isUndefined())
        reply.insert("expires_in", expiresIn);
    return reply;
}

} // namespace twitchwire

class TwitchStandIn : public OAuthStandIn
{
public:
    TwitchStandIn()
    {
        m_clientId = QStringLiteral("gp762nuuoqcoxypju8c569th9wz7q5");
        m_clientSecret = QStringLiteral("41okrpb3r0bcw52ur3iphm2jezo5");
        m_account = {QStringLiteral("604718253"), QStringLiteral("tavrelcaster"), QStringLiteral("TavrelCaster")};
        // Twitch hands out a new refresh token with every refresh.
        m_rotateRefreshTokens = true;
        // Registers the authorization, token and revoke paths of the inherited OAuth flow; the
        // Twitch shapes of its answers come from the overrides in the protected section.
        serveOAuth({"/oauth2/authorize"}, "/oauth2/token", "/oauth2/revoke");
        // Routed directly rather than through helixRoute. The validate endpoint therefore needs no
        // Client-Id, carries no rate-limit headers and reads the "OAuth" scheme instead of
        // "Bearer".
        m_http.route("GET", "/oauth2/validate",
                     [this](const HttpStandInRequest &request) { return validate(request); });
        resetHelixState();
        serveHelix();
        servePublishing();
    }

    // HTTPS and WSS with this certificate; before `listen`.
    void useTls(const QSslConfiguration &tls)
    {
        m_http.useTls(tls);
        m_tls = tls;
    }
    // The EventSub listeners (TLS when `useTls` was called).
    bool listenEventSub() { return m_eventSub.listen(m_tls); }
    // The Helix and OAuth server, then the EventSub listeners.
    bool listenAll() { return listen() && listenEventSub(); }
    TwitchEventSub &eventSub() { return m_eventSub; }
    // Whether a sent chat message also comes back as a notification (as on Twitch).
    void setEchoSentMessages(bool echo) { m_echoSentMessages = echo; }

    QString oauthBase() const { return url() + QStringLiteral("/oauth2"); }
    QString helixBase() const { return url() + QStringLiteral("/helix"); }
    QString ingestsUrl() const { return url() + QStringLiteral("/ingests"); }

    // The stream key of a user, made at its first use.
    QString streamKeyOf(const QString &userId)
    {
        // operator[] inserts an empty string for an unseen user, which is filled once and kept.
        // Repeated reads therefore return the same key, e.g. "live_42_" followed by randomText's
        // 30 characters for user "42".
        QString &key = m_streamKeys[userId];
        if (key.isEmpty())
            key = QStringLiteral("live_%1_%2").arg(userId, randomText({}, 30, kAlnum));
        return key;
    }
    // Comes in hash order, not in the order the keys were made.
    QStringList streamKeys() const { return m_streamKeys.values(); }

    // The ingest list's entries, in the order served.
    void setIngests(const QJsonArray &ingests) { m_ingests = ingests; }
    static QJsonObject ingest(const QString &name, const QString &urlTemplate, double availability, bool isDefault,
                              int priority)
    {
        static int id = 0;
        ++id;
        QString secure = urlTemplate;
        secure.replace(QStringLiteral("rtmp://"), QStringLiteral("rtmps://"));
        return {{"_id", id},
                {"availability", availability},
                {"default", isDefault},
                {"id", id},
                {"name", name},
                {"priority", priority},
                {"url_template", urlTemplate},
                {"url_template_secure", secure}};
    }

    // The token of a Helix request ("Authorization: Bearer" and a matching
    // "Client-Id"), or the 401 Helix answers.
    std::optional<Token> helixCaller(const HttpStandInRequest &request, HttpStandInReply *refusedWith) const
    {
        // A request without a usable bearer token and one whose Client-Id differs from the token's
        // client get the same 401. refusedWith is written without a null check, so it must point
        // at a reply.
        const std::optional<Token> token = bearer(request);
        if (!token || QString::fromUtf8(request.header("client-id")) != token->clientId) {
            *refusedWith = helixError(401, QStringLiteral("Unauthorized"), QStringLiteral("Invalid OAuth token"));
            return std::nullopt;
        }
        return token;
    }
    static HttpStandInReply helixError(int status, const QString &error, const QString &message)
    {
        // The Helix error shape carries the HTTP status in both the body and the status line.
        return HttpStandInReply::json({{"error", error}, {"status", status}, {"message", message}}, status);
    }

    // ---- Helix state ------------------------------------------------------------

    // The channel, chat modes, poll and prediction of the fixtures; offline.
    void resetHelixState()
    {
        // Each piece of state is the first "data" item of its fixture, so tests see fixture values
        // until a PATCH, POST or setter changes them.
        m_channel = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("channels")));
        m_chatSettings = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("chat_settings")));
        m_poll = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("polls")));
        m_prediction = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("predictions")));
        // Every clip created answers with this edit_url until setClipEditUrl replaces it.
        m_clipEditUrl = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("clips"))).value("edit_url").toString();
        // While offline, /streams answers with empty data and /streams/markers answers with 404.
        m_live = false;
    }
    void setLive(bool live) { m_live = live; }
    // Replaces the whole object; a later PATCH /channels then edits only the members it sends.
    void setChannel(const QJsonObject &channel) { m_channel = channel; }
    QJsonObject channel() const { return m_channel; }
    // The "edit_url" of the next clips created.
    void setClipEditUrl(const QString &url) { m_clipEditUrl = url; }
    // The reply of Twitch's rate limiter, with its headers.
    static HttpStandInReply rateLimited()
    {
        // Built outside helixRoute, so it adds its own headers. Ratelimit-Remaining is fixed at 0
        // whatever the shared countdown shows.
        HttpStandInReply reply =
            helixError(429, QStringLiteral("Too Many Requests"), QStringLiteral("Too Many Requests"));
        addRateLimitHeaders(reply, 0);
        return reply;
    }
    static void addRateLimitHeaders(HttpStandInReply &reply, int remaining)
    {
        // The limit is always 800, the same as m_rateRemaining's start value. The reset header is
        // the current epoch second plus 60.
        reply.headers.append({QByteArrayLiteral("Ratelimit-Limit"), QByteArrayLiteral("800")});
        reply.headers.append({QByteArrayLiteral("Ratelimit-Remaining"), QByteArray::number(remaining)});
        reply.headers.append(
            {QByteArrayLiteral("Ratelimit-Reset"), QByteArray::number(QDateTime::currentSecsSinceEpoch() + 60)});
    }

protected:
    using HelixHandler = std::function<HttpStandInReply(const HttpStandInRequest &, const Token &)>;

    // A Helix endpoint: the caller's token, Client-Id and `scope` (empty: any
    // user token) are checked first, as Helix does, and every answer carries
    // the rate-limit headers. A JSON body must say so in its content type.
    void helixRoute(const QByteArray &method, const QByteArray &path, const QString &scope, HelixHandler handler)
    {
        // The path gets the "/helix" prefix, so "/channels" is served at "/helix/channels". The
        // checks run in order (caller, scope, content type, JSON object) and the first one that
        // fails decides the reply.
        m_http.route(method, "/helix" + path, [this, scope, handler, path](const HttpStandInRequest &request) {
            HttpStandInReply reply;
            const std::optional<Token> token = helixCaller(request, &reply);
            if (!token) {
                // the 401 of helixCaller
            } else if (!scope.isEmpty() && !token->scopes.contains(scope)) {
                reply = helixError(401, QStringLiteral("Unauthorized"), QStringLiteral("Missing scope: ") + scope);
            } else if (!request.body.isEmpty() && !request.header("content-type").startsWith("application/json")) {
                violation(QStringLiteral("helix %1: a JSON body without Content-Type application/json")
                              .arg(QString::fromLatin1(path)));
                reply = helixError(400, QStringLiteral("Bad Request"), QStringLiteral("Malformed request"));
            } else if (!request.body.isEmpty() && !QJsonDocument::fromJson(request.body).isObject()) {
                violation(QStringLiteral("helix %1: the body is not a JSON object").arg(QString::fromLatin1(path)));
                reply = helixError(400, QStringLiteral("Bad Request"), QStringLiteral("Malformed request"));
            } else {
                // The handler runs only once every check has passed, and receives the caller's
                // token.
                reply = handler(request, *token);
            }
            // The countdown is shared by all Helix routes and also falls on refusals. The first
            // answer shows 799, the 800th shows 0, and every later one stays at 0 without ever
            // being refused; resetHelixState does not restore it.
            addRateLimitHeaders(reply, m_rateRemaining > 0 ? --m_rateRemaining : 0);
            return reply;
        });
    }
    // An id in the query that must name the token's own user.
    std::optional<HttpStandInReply> ownId(const HttpStandInRequest &request, const QString &name, const Token &token)
    {
        // queryFormValue reads the query form-style, so "+" arrives as a space.
        const QString value = request.queryFormValue(name);
        // An empty value counts as missing and gets a 400. A value naming another user gets a 401
        // and is also reported as a violation. A null result means the id is the caller's own,
        // which suits the `if (refused) return *refused` form of the handlers.
        if (value.isEmpty())
            return helixError(400, QStringLiteral("Bad Request"),
                              QStringLiteral("Missing required parameter \"%1\"").arg(name));
        if (value != token.account.userId) {
            violation(QStringLiteral("helix: %1 is not the signed-in user").arg(name));
            return helixError(
                401, QStringLiteral("Unauthorized"),
                QStringLiteral("The ID in %1 must match the user ID found in the request's OAuth token.").arg(name));
        }
        return std::nullopt;
    }
    static HttpStandInReply data(const QJsonArray &items, int status = 200)
    {
        // Wraps items as {"data": [...]}; the status is 200 unless given, e.g. 202 for clips.
        return HttpStandInReply::json({{"data", items}}, status);
    }
    static HttpStandInReply noContent()
    {
        // The body is empty while the content type still says JSON.
        HttpStandInReply reply = HttpStandInReply::raw({}, 204);
        reply.contentType = "application/json";
        return reply;
    }

    HttpStandInReply refusal(Refusal refusal, const QString &) const override
    {
        // The second argument is ignored, so every refusal of one kind reads the same.
        switch (refusal) {
        case Refusal::InvalidClient:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("invalid client")), 400);
        case Refusal::InvalidClientSecret:
            return HttpStandInReply::json(twitchwire::error(403, QStringLiteral("invalid client secret")), 403);
        case Refusal::InvalidRefreshToken:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid refresh token")), 400);
        case Refusal::InvalidCode:
        // A wrong code, a redirect mismatch and a wrong verifier all get the same 400, so a client
        // cannot tell them apart.
        case Refusal::RedirectMismatch:
        case Refusal::InvalidVerifier:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid authorization code")), 400);
        case Refusal::UnsupportedGrant:
            return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid grant type")), 400);
        // BadRequest leaves the switch for the generic 400 below, which also answers any kind not
        // listed.
        case Refusal::BadRequest:
            break;
        }
        return HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Bad Request")), 400);
    }
    QJsonObject tokenReply(const Issued &issued, const QStringList &scopes) const override
    {
        // "expires_in" is m_accessLifetimeSeconds from the base, passed through as a JSON value.
        return twitchwire::tokenReply(issued.accessToken, issued.refreshToken, m_accessLifetimeSeconds, scopes);
    }
    HttpStandInReply revoked(bool known) const override
    {
        // A known token gets 200 with an empty body; an unknown one gets 400 with "Invalid token".
        return known ? HttpStandInReply::raw({}, 200)
                     : HttpStandInReply::json(twitchwire::error(400, QStringLiteral("Invalid token")), 400);
    }
    QList<QPair<QString, QString>> consentQuery(const QString &code, const QStringList &scopes,
                                                const QString &state) const override
    {
        // All scopes go into one parameter, joined by single spaces, e.g. "chat:read
        // user:write:chat".
        return {{"code", code}, {"scope", scopes.join(u' ')}, {"state", state}};
    }
    QList<QPair<QString, QString>> denialQuery(const QString &error, const QString &description,
                                               const QString &state) const override
    {
        return {{"error", error}, {"error_description", description}, {"state", state}};
    }
    // Codes and access tokens are 30 characters from kLowerAlnum; refresh tokens are 50.
    QString newCode() const override { return randomText({}, 30, kLowerAlnum); }
    QString newAccessToken() const override { return randomText({}, 30, kLowerAlnum); }
    QString newRefreshToken() const override { return randomText({}, 50, kLowerAlnum); }

private:
    // The alphabets handed to randomText: lower-case letters and digits, or both letter cases and
    // digits.
    static constexpr const char *kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr const char *kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    void servePublishing()
    {
        // Both the scope and a broadcaster_id naming the caller are required. The key comes from
        // streamKeyOf, so every read for one user agrees.
        helixRoute("GET", "/streams/key", QStringLiteral("channel:read:stream_key"),
                   [this](const HttpStandInRequest &request, const Token &token) {
                       if (const auto refused = ownId(request, QStringLiteral("broadcaster_id"), token))
                           return *refused;
                       return data({QJsonObject{{"stream_key", streamKeyOf(token.account.userId)}}});
                   });
        // /ingests sits outside Helix, so it checks no token and adds no rate-limit headers. Its
        // "_links.self" points back at ingestsUrl().
        m_http.route("GET", "/ingests", [this](const HttpStandInRequest &) {
            return HttpStandInReply::json({{"_links", QJsonObject{{"self", ingestsUrl()}}}, {"ingests", m_ingests}});
        });
        // The default list holds one loopback entry, which setIngests replaces. Building it also
        // advances the shared ingest id counter.
        setIngests({ingest(QStringLiteral("Stand-in: Loopback"),
                           QStringLiteral("rtmp://127.0.0.1:1935/app/{stream_key}"), 1.0, true, 0)});
    }

    // Keyed by user id; entries are made lazily by streamKeyOf and never removed.
    QHash<QString, QString> m_streamKeys;
    QJsonArray m_ingests;

    void serveHelix()
    {
        const QString broadcaster = QStringLiteral("broadcaster_id");
        const QString moderator = QStringLiteral("moderator_id");
        // Needs no scope, only a broadcaster_id naming the caller.
        helixRoute("GET", "/channels", {}, [this, broadcaster](const HttpStandInRequest &request, const Token &token) {
            if (const auto refused = ownId(request, broadcaster, token))
                return *refused;
            return data({m_channel});
        });
        helixRoute("PATCH", "/channels", QStringLiteral("channel:manage:broadcast"),
                   [this, broadcaster](const HttpStandInRequest &request, const Token &token) {
                       if (const auto refused = ownId(request, broadcaster, token))
                           return *refused;
                       const QJsonObject body = request.json();
                       // Only the members present in the body change, so a PATCH without "title"
                       // keeps the old title.
                       if (body.contains("title"))
                           m_channel.insert("title", body.value("title"));
                       // game_name is looked up in the search_categories fixture by id. QJsonValue
                       // comparison separates "33" from 33, and an id that matches no category
                       // changes game_id but leaves the old game_name.
                       if (body.contains("game_id")) {
                           m_channel.insert("game_id", body.value("game_id"));
                           for (const QJsonValue &category :
                                twitchwire::fixture("search_categories").value("data").toArray()) {
                               if (category.toObject().value("id") == body.value("game_id"))
                                   m_channel.insert("game_name", category.toObject().value("name"));
                           }
                       }
                       return noContent();
                   });
        helixRoute("GET", "/streams", {}, [this](const HttpStandInRequest &request, const Token &) {
            const QString userId = request.queryFormValue(QStringLiteral("user_id"));
            if (!m_live || userId != account().userId)
                return HttpStandInReply::json({{"data", QJsonArray()}, {"pagination", QJsonObject()}});
            // While live, the whole streams fixture is returned unchanged.
            return HttpStandInReply::json(twitchwire::fixture(QStringLiteral("streams")));
        });
        helixRoute("GET", "/chat/settings", {},
                   [this, broadcaster](const HttpStandInRequest &request, const Token &token) {
                       if (const auto refused = ownId(request, broadcaster, token))
                           return *refused;
                       return data({m_chatSettings});
                   });
        helixRoute("PATCH", "/chat/settings", QStringLiteral("moderator:manage:chat_settings"),
                   [this, broadcaster, moderator](const HttpStandInRequest &request, const Token &token) {
                       // Both broadcaster_id and moderator_id must name the caller; the first one
                       // that fails decides the reply.
                       for (const QString &name : {broadcaster, moderator}) {
                           if (const auto refused = ownId(request, name, token))
                               return *refused;
                       }
                       const QJsonObject body = request.json();
                       // Every body member is merged in unchecked, and the reply is 200 with the
                       // merged settings rather than a 204.
                       for (auto it = body.begin(); it != body.end(); ++it)
                           m_chatSettings.insert(it.key(), it.value());
                       return data({m_chatSettings});
                   });
        helixRoute("GET", "/search/categories", {}, [](const HttpStandInRequest &request, const Token &) {
            const QString query = request.queryFormValue(QStringLiteral("query"));
            // A missing or empty query gets a 400 before the fixture is read.
            if (query.isEmpty())
                return helixError(400, QStringLiteral("Bad Request"),
                                  QStringLiteral("Missing required parameter \"query\""));
            QJsonObject reply = twitchwire::fixture(QStringLiteral("search_categories"));
            QJsonArray found;
            for (const QJsonValue &category : reply.value("data").toArray()) {
                // The match is a case-insensitive substring of the name, so a query "CRAFT" would
                // keep a category named "Minecraft". The fixture's other members, such as
                // pagination, are kept.
                if (category.toObject().value("name").toString().contains(query, Qt::CaseInsensitive))
                    found.append(category);
            }
            reply.insert("data", found);
            return HttpStandInReply::json(reply);
        });
        helixRoute("GET", "/users", {}, [this](const HttpStandInRequest &request, const Token &) {
            QJsonArray found;
            // Each "login" parameter is handled in turn, so "login=a&login=b" can return two
            // users. The same login given twice appears twice, and a request without login gets
            // empty data.
            for (const auto &[name, value] : request.queryForm()) {
                if (name != u"login")
                    continue;
                if (value.compare(account().login, Qt::CaseInsensitive) == 0) {
                    found.append(QJsonObject{
                        {"id", account().userId}, {"login", account().login}, {"display_name", account().displayName}});
                    continue;
                }
                for (const QJsonValue &user : twitchwire::fixture(QStringLiteral("users")).value("data").toArray()) {
                    if (user.toObject().value("login").toString().compare(value, Qt::CaseInsensitive) == 0)
                        found.append(user);
                }
            }
            return data(found);
        });
        // Registers three routes on each path. The method is captured by value so the shared
        // handler knows which one it serves; GET also needs the manage scope.
        for (const QByteArray method : {QByteArray("GET"), QByteArray("POST"), QByteArray("PATCH")}) {
            helixRoute(method, "/polls", QStringLiteral("channel:manage:polls"),
                       [this, broadcaster, method](const HttpStandInRequest &request, const Token &token) {
                           return vote(request, token, method, broadcaster, m_poll, "choices", "duration");
                       });
            helixRoute(method, "/predictions", QStringLiteral("channel:manage:predictions"),
                       [this, broadcaster, method](const HttpStandInRequest &request, const Token &token) {
                           return vote(request, token, method, broadcaster, m_prediction, "outcomes",
                                       "prediction_window");
                       });
        }
        helixRoute("POST", "/streams/markers", QStringLiteral("channel:manage:broadcast"),
                   [this](const HttpStandInRequest &request, const Token &token) {
                       // Unlike most routes here, the user id is read from the JSON body rather
                       // than the query.
                       if (request.json().value("user_id").toString() != token.account.userId)
                           return helixError(400, QStringLiteral("Bad Request"), QStringLiteral("Invalid user_id"));
                       if (!m_live)
                           return helixError(404, QStringLiteral("Not Found"),
                                             QStringLiteral("The user is not streaming live"));
                       QJsonObject marker = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("markers")));
                       // A missing description is an undefined value, and inserting it removes
                       // "description" from the marker.
                       marker.insert("description", request.json().value("description"));
                       return data({marker});
                   });
        helixRoute("POST", "/clips", QStringLiteral("clips:edit"),
                   [this, broadcaster](const HttpStandInRequest &request, const Token &) {
                       // broadcaster_id is only checked for presence, never compared with the
                       // caller.
                       if (request.queryFormValue(broadcaster).isEmpty())
                           return helixError(400, QStringLiteral("Bad Request"),
                                             QStringLiteral("Missing required parameter \"broadcaster_id\""));
                       QJsonObject clip = twitchwire::firstOf(twitchwire::fixture(QStringLiteral("clips")));
                       clip.insert("edit_url", m_clipEditUrl);
                       // Clip creation answers 202 with the edit_url currently set.
                       return data({clip}, 202);
                   });
        helixRoute("POST", "/chat/announcements", QStringLiteral("moderator:manage:announcements"),
                   [this, broadcaster, moderator](const HttpStandInRequest &request, const Token &token) {
                       for (const QString &name : {broadcaster, moderator}) {
                           if (const auto refused = ownId(request, name, token))
                               return *refused;
                       }
                       // An absent or non-string message counts as empty and is refused.
                       if (request.json().value("message").toString().isEmpty())
                           return helixError(400, QStringLiteral("Bad Request"),
                                             QStringLiteral("Missing required parameter \"message\""));
                       return noContent();
                   });
        helixRoute("POST", "/raids", QStringLiteral("channel:manage:raids"),
                   [this](const HttpStandInRequest &request, const Token &token) {
                       if (const auto refused = ownId(request, QStringLiteral("from_broadcaster_id"), token))
                           return *refused;
                       // A missing to_broadcaster_id reads as empty, which never equals the
                       // caller's id, so it passes this check. The reply is the raids fixture as
                       // it is.
                       if (request.queryFormValue(QStringLiteral("to_broadcaster_id")) == token.account.userId)
                           return helixError(400, QStringLiteral("Bad Request"),
                                             QStringLiteral("The broadcaster may not raid themselves."));
                       return HttpStandInReply::json(twitchwire::fixture(QStringLiteral("raids")));
                   });
        helixRoute("POST", "/eventsub/subscriptions", QStringLiteral("user:read:chat"),
                   [this](const HttpStandInRequest &request, const Token &token) { return subscribe(request, token); });
        helixRoute("POST", "/chat/messages", QStringLiteral("user:write:chat"),
                   [this](const HttpStandInRequest &request, const Token &token) { return sendChat(request, token); });
        // Cancelling a raid only checks the caller's id; no raid state is kept.
        helixRoute("DELETE", "/raids", QStringLiteral("channel:manage:raids"),
                   [this, broadcaster](const HttpStandInRequest &request, const Token &token) {
                       if (const auto refused = ownId(request, broadcaster, token))
                           return *refused;
                       return noContent();
                   });
    }

    HttpStandInReply subscribe(const HttpStandInRequest &request, const Token &token)
    {
        const QJsonObject body = request.json();
        const QJsonObject condition = body.value("condition").toObject();
        const QJsonObject transport = body.value("transport").toObject();
        const QString user = token.account.userId;
        // Any mismatch refuses the request: the type, version "1", both condition ids naming the
        // caller, or the websocket method. Each is reported as a violation.
        if (body.value("type").toString() != u"channel.chat.message" || body.value("version").toString() != u"1" ||
            condition.value("broadcaster_user_id").toString() != user ||
            condition.value("user_id").toString() != user || transport.value("method").toString() != u"websocket" ||
            condition.size() != 2) {
            violation(QStringLiteral("eventsub: not the chat subscription of the signed-in broadcaster"));
            return helixError(400, QStringLiteral("Bad Request"), QStringLiteral("invalid subscription request"));
        }
        const QString sessionId = transport.value("session_id").toString();
        // Succeeds only for a session whose socket is still connected and has no subscriber;
        // success also stops that session's unused timer.
        switch (m_eventSub.subscribe(sessionId, user)) {
        case TwitchEventSub::Subscribed::NoSession:
            return helixError(400, QStringLiteral("Bad Request"),
                              QStringLiteral("websocket transport session does not exist or has already disconnected"));
        case TwitchEventSub::Subscribed::Duplicate:
            // A second subscription on the same session gets 409, even for the same user.
            return helixError(409, QStringLiteral("Conflict"), QStringLiteral("subscription already exists"));
        case TwitchEventSub::Subscribed::Ok:
            break;
        }
        QJsonObject reply = twitchwire::fixture(QStringLiteral("eventsub_subscriptions"));
        QJsonObject subscription = twitchwire::firstOf(reply);
        // Every successful subscription gets a fresh id. The condition is echoed back exactly as
        // it was sent.
        subscription.insert("id", TwitchEventSub::newId());
        subscription.insert("condition", condition);
        subscription.insert("created_at", TwitchEventSub::now());
        subscription.insert(
            "transport",
            QJsonObject{{"method", "websocket"}, {"session_id", sessionId}, {"connected_at", TwitchEventSub::now()}});
        reply.insert("data", QJsonArray{subscription});
        // Answered with 202, wrapped in the fixture's other members.
        HttpStandInReply answer = HttpStandInReply::json(reply, 202);
        return answer;
    }

    HttpStandInReply sendChat(const HttpStandInRequest &request, const Token &token)
    {
        const QJsonObject body = request.json();
        const QString user = token.account.userId;
        // Both ids in the body must name the caller, or the reply is 403 plus a violation.
        if (body.value("broadcaster_id").toString() != user || body.value("sender_id").toString() != user) {
            violation(QStringLiteral("chat: not sent as the signed-in broadcaster"));
            return helixError(403, QStringLiteral("Forbidden"),
                              QStringLiteral("The sender must be the user in the OAuth token."));
        }
        const QString text = body.value("message").toString();
        // Length is counted in UTF-16 units: 500 ASCII characters pass and 501 fail, while an
        // emoji counts as 2.
        if (text.isEmpty() || text.size() > 500)
            return helixError(400, QStringLiteral("Bad Request"), QStringLiteral("The message is invalid."));
        // The same id goes into the echoed notification and into the HTTP reply, so a test can
        // match the two.
        const QString messageId = TwitchEventSub::newId();
        if (m_echoSentMessages) {
            // The echo reaches every subscribed session and is written before this reply returns.
            // How many sessions received it is not checked.
            m_eventSub.pushChat(
                {{"chatter_user_id", user},
                 {"chatter_user_login", token.account.login},
                 {"chatter_user_name", token.account.displayName},
                 {"message_id", messageId},
                 {"message", QJsonObject{{"text", text},
                                         {"fragments", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}}},
                 {"color", ""},
                 {"badges", QJsonArray{QJsonObject{{"set_id", "broadcaster"}, {"id", "1"}, {"info", ""}}}}});
        }
        QJsonObject reply = twitchwire::fixture(QStringLiteral("chat_messages"));
        QJsonObject sent = twitchwire::firstOf(reply);
        sent.insert("message_id", messageId);
        reply.insert("data", QJsonArray{sent});
        return HttpStandInReply::json(reply);
    }

    // Polls and predictions alike: read the latest, create one, end or settle it.
    HttpStandInReply vote(const HttpStandInRequest &request, const Token &token, const QByteArray &method,
                          const QString &broadcaster, QJsonObject &latest, const char *choicesName,
                          const char *durationName)
    {
        // A GET checks broadcaster_id in the query, while POST and PATCH check it in the body.
        // `latest` refers to m_poll or m_prediction, so every change persists for the next read.
        if (method == "GET") {
            if (const auto refused = ownId(request, broadcaster, token))
                return *refused;
            return data({latest});
        }
        const QJsonObject body = request.json();
        if (body.value(broadcaster).toString() != token.account.userId) {
            violation(QStringLiteral("helix: the body's broadcaster_id is not the signed-in user"));
            return helixError(401, QStringLiteral("Unauthorized"),
                              QStringLiteral("The ID in broadcaster_id must match the user ID found in the request's "
                                             "OAuth token."));
        }
        if (method == "POST") {
            latest.insert("title", body.value("title"));
            QJsonArray choices;
            // Each requested choice copies the template at its index, or the last template once
            // the templates run out. With 3 choices asked and 2 templates, the third copies the
            // second and the ids become choice-1 to choice-3.
            const QJsonArray templates = latest.value(QLatin1String(choicesName)).toArray();
            const QJsonArray asked = body.value(QLatin1String(choicesName)).toArray();
            for (qsizetype i = 0; i < asked.size(); ++i) {
                QJsonObject choice = templates.at(qMin(i, templates.size() - 1)).toObject();
                choice.insert("id", QStringLiteral("choice-%1").arg(i + 1));
                choice.insert("title", asked.at(i).toObject().value("title"));
                choices.append(choice);
            }
            latest.insert(QLatin1String(choicesName), choices);
            latest.insert(QLatin1String(durationName), body.value(QLatin1String(durationName)));
            // A create keeps the previous id of `latest`, so a following PATCH must send the id
            // that the create returned.
            latest.insert("status", "ACTIVE");
            return data({latest});
        }
        // Any non-GET and non-POST request, here a PATCH, ends or settles: the id is compared as a
        // JSON value, and the status is taken from the body unchecked.
        if (body.value("id") != latest.value("id"))
            return helixError(400, QStringLiteral("Bad Request"), QStringLiteral("Invalid id"));
        latest.insert("status", body.value("status"));
        // winning_outcome_id is copied only when the body carries it, so ending a poll leaves the
        // member as it was.
        if (body.contains("winning_outcome_id"))
            latest.insert("winning_outcome_id", body.value("winning_outcome_id"));
        return data({latest});
    }

    HttpStandInReply validate(const HttpStandInRequest &request)
    {
        const QByteArray authorization = request.header("authorization");
        // A missing header and a wrong scheme both get a 401. Only the wrong scheme is also
        // reported as a violation.
        if (authorization.isEmpty())
            return HttpStandInReply::json(twitchwire::error(401, QStringLiteral("missing authorization token")), 401);
        if (!authorization.startsWith("OAuth ")) {
            violation(QStringLiteral("validate: the header must read \"Authorization: OAuth <token>\""));
            return HttpStandInReply::json(twitchwire::error(401, QStringLiteral("invalid access token")), 401);
        }
        // The token is everything after the six characters of "OAuth "; usableAccessToken from the
        // base decides whether it is still valid.
        const std::optional<Token> token = usableAccessToken(QString::fromUtf8(authorization.mid(6)));
        if (!token)
            return HttpStandInReply::json(twitchwire::error(401, QStringLiteral("invalid access token")), 401);
        // Integer division truncates toward zero, e.g. 14,399,500 ms left gives 14399 seconds. The
        // result is always defined, so "expires_in" is always present.
        const qint64 leftSeconds = (token->expiresAtMs - clockMs()) / 1000;
        return HttpStandInReply::json(
            twitchwire::validateReply(token->clientId, token->account, token->scopes, leftSeconds));
    }

    // The Helix state that resetHelixState loads from the fixtures and the handlers change.
    QJsonObject m_channel;
    QJsonObject m_chatSettings;
    QJsonObject m_poll;
    QJsonObject m_prediction;
    QString m_clipEditUrl;
    bool m_live = false;
    // The shared rate-limit countdown of helixRoute, which resetHelixState leaves alone.
    int m_rateRemaining = 800;
    // Declared after the Helix state, so it is destroyed before it. As a member of the derived
    // class it also ends before the inherited HTTP server does.
    TwitchEventSub m_eventSub;
    // Without a value, the EventSub listeners speak plain WebSocket.
    std::optional<QSslConfiguration> m_tls;
    // On by default, so a chat message sent through Helix also arrives as a notification on every
    // subscribed session.
    bool m_echoSentMessages = true;
};
