#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>

// What one poll read of the player that counts as the current media session.
struct MediaSessionReading
{
    enum class Outcome {
        NoSession, // no player, or none playing or paused
        Complete,  // every field below was read
        Failed,    // a call failed: the fields read before it are set, the rest are empty
    };
    Outcome outcome = Outcome::NoSession;
    QString app;    // the player's desktop entry, else its bus name after "org.mpris.MediaPlayer2."
    QString title;  // xesam:title
    QString artist; // xesam:artist, several joined with ", "
    bool playing = false;
    qint64 positionMs = 0; // current at the moment it was read
    qint64 durationMs = 0; // mpris:length; 0 when the player reports none
    QString artUrl;        // mpris:artUrl, as the player sent it
};

// Everything the now-playing poller knows of the desktop's media players:
// MPRIS over D-Bus. Players are the bus names "org.mpris.MediaPlayer2.*" on
// the session bus; each poll reads every player's
// org.mpris.MediaPlayer2.Player properties with one GetAll. The current
// session is a playing player (the last poll's choice first, then in name
// order), else the last poll's choice while it is still there, else the first
// paused player. Its fields come from that GetAll, then its desktop entry
// from a call of its own.
//
// Every call has a time-out (QtDBus's default is 25 s), so a hung player
// costs at most one time-out per poll, and a player whose call fails is left
// out of that poll. After a time-out the next call goes on a new connection,
// so that a late answer cannot be taken for another call's.
//
// What a poll reads is capped: no message larger than kMaxMessageBytes is
// taken from the bus (the bus would otherwise hand over up to a gigabyte,
// turned into text twice its size), and of what is read the title and the
// artists are cut to what the card shows. A player that sends more is left
// out for kOversizedPlayerPauseMs, with one log line.
//
// Not thread-safe: one thread creates, uses and destroys an instance. It keeps
// a private bus connection of its own, so a stuck poll never holds up other
// users of the session bus.
class MprisPlayers
{
public:
    // A player's properties are a few kilobytes; a cover art address is a
    // path or a web address, not the picture.
    static constexpr long kMaxMessageBytes = 1024 * 1024;
    static constexpr int kOversizedPlayerPauseMs = 60000;
    // Artists read of one track; the card shows one line of them.
    static constexpr int kMaxArtists = 16;

    explicit MprisPlayers(int callTimeoutMs = 1000);
    ~MprisPlayers();
    MprisPlayers(const MprisPlayers &) = delete;
    MprisPlayers &operator=(const MprisPlayers &) = delete;

    // Reads the current session; returns early (Failed) once `stop` is set.
    MediaSessionReading readCurrent(const std::atomic<bool> &stop);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
