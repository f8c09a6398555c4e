#pragma once

#include <QPointer>

class DesktopDuplicator;
class LocalAi;
class ObsWebSocket;
class ReplayBuffer;
class StreamEncoder;
class StreamServer;
class TwitchAuth;
class TwitchChannel;
class TwitchChat;
class TwitchPublish;
class YouTubePublish;
class YouTubeService;

// The objects the governor reads and drives, as its properties link them.
// Only the Governor relinks them; its parts read them through a const
// reference, so a link that goes away goes away for all of them at once.
// None is owned.
struct GovernorLinks
{
    QPointer<DesktopDuplicator> capture;
    QPointer<StreamEncoder> liveEncoder;
    QPointer<StreamServer> server;
    QPointer<LocalAi> ai;
    QPointer<ObsWebSocket> obs;
    QPointer<TwitchAuth> twitchAuth;
    QPointer<TwitchPublish> twitchPublish;
    QPointer<TwitchChat> twitchChat;
    QPointer<TwitchChannel> twitchChannel;
    QPointer<YouTubeService> youtubeService;
    QPointer<YouTubePublish> youtubePublish;
    QPointer<ReplayBuffer> replayBuffer;
};
