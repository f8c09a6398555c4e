#pragma once

#include "capture/desktopduplicator.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QThread;

// One poll's reading of the current media session, handed from the poller
// thread to the GUI thread by value.
struct MediaSnapshot
{
    QString title;
    QString artist;
    QString app;
    QImage art; // null unless the thumbnail was read in this poll
    // Made from `art` where it was read, off the GUI thread: scaling a
    // player's cover of 4000 px there would hold the window at every track
    // change. Null (made by applySnapshot) when the reader left them out.
    QImage cardArt;
    QColor accent;
    bool playing = false;
    qint64 positionMs = 0; // at the time of the poll, within 0..durationMs
    qint64 durationMs = 0; // 0 or less: no timeline
};

// What music the computer plays, as a card in the broadcast. A poller thread
// reads the desktop's current media session every 2 s (MPRIS players on the
// session bus) and posts each reading to the GUI thread; while `showInStream`
// is on and a track plays, a 560 x 112 card with the art, title, artist, time
// and progress fades into the composite's now-playing layer.
class NowPlaying : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopDuplicator *composite READ composite WRITE setComposite NOTIFY changed FINAL)
    Q_PROPERTY(bool showInStream READ showInStream WRITE setShowInStream NOTIFY changed FINAL)
    Q_PROPERTY(QString title READ title NOTIFY trackChanged FINAL)
    Q_PROPERTY(QString artist READ artist NOTIFY trackChanged FINAL)
    Q_PROPERTY(QString app READ app NOTIFY trackChanged FINAL)
    Q_PROPERTY(bool playing READ playing NOTIFY trackChanged FINAL)

public:
    static constexpr int kPollIntervalMs = 2000;
    static constexpr int kStopWaitMs = 5000;
    static constexpr int kCardWidthPx = 560;
    static constexpr int kFadeTickMs = 33;
    static constexpr int kStillTickMs = 250;
    static constexpr QRgb kDefaultAccent = 0xFF7B3FE4;

    enum class Poller { Run, None };

    explicit NowPlaying(QObject *parent = nullptr);
    // Poller::None: no poller thread; the caller applies snapshots itself.
    explicit NowPlaying(Poller poller, QObject *parent = nullptr);
    ~NowPlaying() override;

    DesktopDuplicator *composite() const { return m_composite; }
    void setComposite(DesktopDuplicator *composite);
    bool showInStream() const { return m_showInStream; }
    void setShowInStream(bool show);
    QString title() const { return m_title; }
    QString artist() const { return m_artist; }
    QString app() const { return m_app; }
    bool playing() const { return m_playing; }

    // GUI thread; what the poller posts, and the card's state.
    void applySnapshot(const MediaSnapshot &snapshot);
    qint64 livePosition() const;
    qint64 durationMs() const { return m_durationMs; }
    QImage art() const { return m_art; }
    QColor accent() const { return m_accent; }
    double visibility() const { return m_visibility; }
    bool animating() const { return m_animation.isActive(); }
    int animationIntervalMs() const { return m_animation.interval(); }
    void updateVisibility();
    void animationTick();

    static QImage renderCard(const QString &title, const QString &artist, const QImage &art, const QColor &accent,
                             int widthPx, double progress, double opacity, qint64 positionMs, qint64 durationMs);
    static QColor accentFromArt(const QImage &art);
    static QString formatPosition(qint64 ms);
    // Decodes cover art bytes with a bound on the memory the picture may take.
    static QImage decodeArt(const QByteArray &bytes);
    // The centred square of the art at the card's art size: what the card
    // draws, so a redraw need not scale a large picture again.
    static QImage cardArt(const QImage &art, int widthPx);

signals:
    void changed();
    void trackChanged();

private:
    struct PollerLink;
    static void pollLoop(const std::shared_ptr<PollerLink> &link);

    QPointer<DesktopDuplicator> m_composite;
    bool m_showInStream = false;
    QString m_title;
    QString m_artist;
    QString m_app;
    QImage m_art;
    QImage m_cardArt; // the art's centred square at the card's art size, made once per picture
    QColor m_accent = QColor::fromRgba(kDefaultAccent);
    bool m_playing = false;
    qint64 m_positionMs = 0;
    qint64 m_durationMs = 0;
    QElapsedTimer m_sinceSnapshot;
    double m_visibility = 0;
    double m_targetVisibility = 0;
    int m_lastProgressStep = -1;
    bool m_cardDirty = true;
    QTimer m_animation;
    QThread *m_pollerThread = nullptr;
    std::shared_ptr<PollerLink> m_link;
};
