#pragma once

#include <QObject>
#include <QString>

#include <optional>

// How the governor reaches the platform objects it drives whose classes it
// does not link yet: Twitch publishing, Twitch chat, the YouTube broadcast
// service. They are held as plain objects and called through their
// meta-objects by the members they publish; an object that lacks a member
// counts as no link for everything that needs that member. GUI thread only.
class GovernorPeers
{
public:
    struct PublisherState
    {
        bool publishing = false;
        QString ingestName; // Twitch only
        int packetsSent = 0;
    };

    // A publisher has `bool start()`, `stop()` and the properties
    // `publishing` and `packetsSent`; Twitch publishing also `ingestName`.
    static bool isPublisher(const QObject *peer, bool withIngest);
    static std::optional<PublisherState> publisherState(const QObject *peer, bool withIngest);
    // The publisher's own answer; nullopt when the peer is no publisher.
    static std::optional<bool> startPublisher(QObject *peer, bool withIngest);
    // False when the peer is no publisher.
    static bool stopPublisher(QObject *peer, bool withIngest);

    // `sendChatMessage(QString)` of Twitch chat; false when the peer lacks it.
    static bool sendChatMessage(QObject *chat, const QString &text);
    // `executeApproved(QString)` of the YouTube service.
    static bool executeApproved(QObject *service, const QString &payload);
};
