#pragma once

#include <QObject>
#include <QString>

#include <optional>

// How the governor reaches the platform objects it drives whose classes it
// does not link yet: Twitch publishing. It is held as a plain object and
// called through its meta-object by the members it publishes; an object
// that lacks a member counts as no link for everything that needs that
// member. GUI thread only.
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
};
