#pragma once

#include "platforms/oauthsignin.h"

// Signs the broadcaster in to Twitch and keeps the user token alive for the
// channel, chat and publishing services: browser sign-in on
// localhost:4321, the token checked at Twitch's validation endpoint at once
// and then every hour, and refreshed when it has less than 15 minutes left
// (a token issued with less life than that: a fifth of its lifetime) or is
// rejected; a timer renews it then even between the hourly checks. The client id and secret come from
// TWITCH_ZODIDIV_CLIENT_ID and TWITCH_ZODIDIV_CLIENT_SECRET (see
// OAuthSignIn::lookupCredential).
class TwitchAuth : public OAuthSignIn
{
    Q_OBJECT
    QML_ELEMENT

public:
    static constexpr quint16 kDefaultPort = 4321;
    static constexpr int kValidateIntervalMs = 3600000;
    // A validated token with less life than this is refreshed at once, unless
    // it was issued with little more life than that (see renewMarginSeconds).
    static constexpr qint64 kRefreshBelowSeconds = 900;

    explicit TwitchAuth(QObject *parent = nullptr);

    // The eleven scopes asked for at sign-in, in order: publishing and chat
    // first, then what channel management needs (TwitchChannel::channelScopes).
    static QStringList requiredScopes();

    Q_INVOKABLE void validateNow() override;

protected:
    QUrl buildAuthorizeUrl(const QString &redirectUri, const oauthflow::Attempt &attempt) const override;

private:
    void onValidated(const Reply &reply, const QString &validatedToken);
};
