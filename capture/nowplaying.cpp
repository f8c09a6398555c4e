#include "capture/nowplaying.h"

#include "core/logcategories.h"
#include "core/outsidetext.h"
#include "host/coverart.h"
#include "host/mprisplayers.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// Each bus call may take this long; QtDBus's own default is 25 s, far beyond
// the time the destructor waits for the poller.
constexpr int kCallTimeoutMs = 1000;
constexpr int kSleepSliceMs = 100;
// Art is drawn 84 px square: a picture that needs more than this to decode
// is refused rather than allowed to take the memory.
constexpr int kArtAllocationLimitMiB = 64;
// A full fade in or out takes 11 ticks of 33 ms.
constexpr double kFadeStep = 33.0 / 350.0;

} // namespace

// What the poller thread shares with the object. The thread may outlive the
// object (a player that hangs past the destructor's wait): it then finds no
// owner, drops its last reading and ends by itself.
struct NowPlaying::PollerLink
{
    std::atomic<bool> stopRequested{false};
    std::mutex ownerMutex;
    NowPlaying *owner = nullptr;

    void post(const MediaSnapshot &snapshot)
    {
        std::lock_guard lock(ownerMutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [target = owner, snapshot] { target->applySnapshot(snapshot); }, Qt::QueuedConnection);
    }
};

NowPlaying::NowPlaying(QObject *parent) : NowPlaying(Poller::Run, parent) {}

NowPlaying::NowPlaying(Poller poller, QObject *parent) : QObject(parent)
{
    m_animation.setInterval(kFadeTickMs);
    connect(&m_animation, &QTimer::timeout, this, &NowPlaying::animationTick);
    m_sinceSnapshot.start();
    if (poller == Poller::Run) {
        m_link = std::make_shared<PollerLink>();
        m_link->owner = this;
        m_pollerThread = QThread::create([link = m_link] { pollLoop(link); });
        m_pollerThread->setObjectName(QStringLiteral("now-playing"));
        m_pollerThread->start(QThread::NormalPriority);
    }
}

NowPlaying::~NowPlaying()
{
    if (m_link) {
        m_link->stopRequested.store(true);
        std::lock_guard lock(m_link->ownerMutex);
        m_link->owner = nullptr;
    }
    m_animation.stop();
    if (m_pollerThread) {
        if (m_pollerThread->wait(kStopWaitMs)) {
            delete m_pollerThread;
        } else {
            // Destroying a running QThread aborts the process. The poller
            // touches nothing of ours any more; it frees its thread once done.
            qCWarning(lcWebcam, "now playing: poller still busy after %d ms; it will end on its own", kStopWaitMs);
            QThread *thread = m_pollerThread;
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            if (thread->isFinished())
                delete thread;
        }
    }
    if (m_composite)
        m_composite->setNowPlayingCard(QImage());
}

void NowPlaying::setComposite(DesktopDuplicator *composite)
{
    if (m_composite == composite)
        return;
    if (m_composite)
        m_composite->setNowPlayingCard(QImage());
    m_composite = composite;
    emit changed();
    updateVisibility();
}

void NowPlaying::setShowInStream(bool show)
{
    if (m_showInStream == show)
        return;
    m_showInStream = show;
    emit changed();
    updateVisibility();
}

void NowPlaying::pollLoop(const std::shared_ptr<PollerLink> &link)
{
    const std::atomic<bool> &stop = link->stopRequested;
    MprisPlayers players(kCallTimeoutMs);
    QString trackKey; // app|title|artist of the last complete reading
    while (!stop.load()) {
        MediaSnapshot snapshot;
        const MediaSessionReading reading = players.readCurrent(stop);
        if (reading.outcome != MediaSessionReading::Outcome::NoSession) {
            // A reading that failed part way is posted with what it read.
            snapshot.app = reading.app;
            snapshot.title = reading.title;
            snapshot.artist = reading.artist;
            snapshot.playing = reading.playing;
            snapshot.durationMs = reading.durationMs;
            snapshot.positionMs =
                std::max<qint64>(0, std::min(reading.positionMs, std::max<qint64>(reading.durationMs, 0)));
        }
        if (reading.outcome == MediaSessionReading::Outcome::Complete) {
            const QString key = reading.app + u'|' + reading.title + u'|' + reading.artist;
            if (key != trackKey) {
                if (!reading.artUrl.isEmpty()) {
                    snapshot.art = decodeArt(readCoverArt(reading.artUrl, stop));
                    if (!snapshot.art.isNull()) {
                        snapshot.cardArt = cardArt(snapshot.art, kCardWidthPx);
                        snapshot.accent = accentFromArt(snapshot.art);
                    }
                }
                if (stop.load())
                    break; // an interrupted read says nothing about the art
                trackKey = key;
            }
        } else if (reading.outcome == MediaSessionReading::Outcome::NoSession || snapshot.title.isEmpty()) {
            // No session, or a failure before the title was read: the reading
            // without a title clears the art on the GUI side, so the next
            // complete reading must fetch it again. A failure later keeps the
            // track key: the card and its art stay, and nothing is fetched
            // again for the same track.
            trackKey.clear();
        }
        if (stop.load())
            break;
        link->post(snapshot);
        for (int slept = 0; slept < kPollIntervalMs && !stop.load(); slept += kSleepSliceMs)
            QThread::msleep(kSleepSliceMs);
    }
}

QImage NowPlaying::decodeArt(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kArtAllocationLimitMiB);
    return reader.read();
}

void NowPlaying::applySnapshot(const MediaSnapshot &s)
{
    // Another program's texts, shown in the Stream menu and on the card.
    const QString title = outsidetext::line(s.title);
    const QString artist = outsidetext::line(s.artist);
    const bool sameTrack = title == m_title && artist == m_artist;
    m_positionMs = s.positionMs;
    m_durationMs = s.durationMs;
    m_sinceSnapshot.restart();
    if (sameTrack && s.playing == m_playing && s.art.isNull()) {
        updateVisibility();
        return;
    }
    m_title = title;
    m_artist = artist;
    m_app = outsidetext::line(s.app);
    m_playing = s.playing;
    // Art is read only when the track changes, so later readings of the same
    // track carry none and the art stays.
    // The accent follows the art, so it changes only with it.
    if (!s.art.isNull()) {
        m_art = s.art;
        m_cardArt = s.cardArt.isNull() ? cardArt(m_art, kCardWidthPx) : s.cardArt;
        m_accent = s.accent.isValid() ? s.accent : accentFromArt(m_art);
    } else if (s.title.isEmpty()) {
        m_art = QImage();
        m_cardArt = QImage();
        m_accent = accentFromArt(m_art);
    }
    if (!sameTrack && m_visibility > 0)
        m_visibility = 0; // a new track's card enters from nothing
    m_cardDirty = true;
    emit trackChanged();
    updateVisibility();
}

qint64 NowPlaying::livePosition() const
{
    qint64 position = m_positionMs + (m_playing ? m_sinceSnapshot.elapsed() : 0);
    if (m_durationMs > 0)
        position = std::min(position, m_durationMs);
    return position;
}

void NowPlaying::updateVisibility()
{
    m_targetVisibility = (m_composite && m_showInStream && !m_title.isEmpty() && m_playing) ? 1.0 : 0.0;
    m_cardDirty = true;
    if (!m_animation.isActive())
        m_animation.start();
    animationTick();
}

void NowPlaying::animationTick()
{
    if (!m_composite) {
        m_animation.stop();
        return;
    }
    const double before = m_visibility;
    if (m_visibility < m_targetVisibility)
        m_visibility = std::min(m_targetVisibility, m_visibility + kFadeStep);
    else if (m_visibility > m_targetVisibility)
        m_visibility = std::max(m_targetVisibility, m_visibility - kFadeStep);
    if (m_visibility != before)
        m_cardDirty = true;

    if (m_visibility <= 0) {
        m_composite->setNowPlayingCard(QImage());
        m_lastProgressStep = -1;
        if (m_targetVisibility <= 0)
            m_animation.stop();
        return;
    }

    double progress = -1;
    int step = -1;
    if (m_durationMs >= 1) {
        progress = double(livePosition()) / double(m_durationMs);
        step = progress < 0 ? -1 : int(progress * 400);
    }
    if (m_cardDirty || step != m_lastProgressStep) {
        if (m_visibility != m_targetVisibility)
            m_animation.setInterval(kFadeTickMs);
        m_cardDirty = false;
        m_lastProgressStep = step;
        const double v = m_visibility;
        const double opacity = v * v * (3 - 2 * v);
        m_composite->setNowPlayingCard(renderCard(m_title, m_artist, m_cardArt, m_accent, kCardWidthPx, progress,
                                                  opacity, livePosition(), m_durationMs));
    } else if (m_visibility == m_targetVisibility && m_animation.interval() != kStillTickMs) {
        m_animation.setInterval(kStillTickMs);
    }
}
