#pragma once

#include "delivery/streamencoder.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <memory>
#include <thread>

// One access unit as the live encoder delivered it (Annex B, start codes).
struct EncodedPacket
{
    QByteArray annexB; // implicitly shared with the signal's copy: no pixel data is copied
    bool keyframe = false;
    qint64 ptsMs = 0;
};

// Keeps the last seconds of the live encoder's output in memory and writes
// them to an MP4 clip on request, without re-encoding. The window lives on
// the GUI thread (packets arrive by queued connection); a clip is written on
// a thread of its own, one at a time, and its outcome comes back to the GUI
// thread (a clip of 30 s at 10 Mbit/s is some 40 MB: writing it there would
// hold the window for a good part of a second).
//
// A save needs something new: a save when no packet came since the last
// clip's newest is refused, so that the same seconds are never written twice
// over in a row, however often a save is asked for.
class ReplayBuffer : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(StreamEncoder *encoder READ encoder WRITE setEncoder NOTIFY encoderChanged FINAL)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged FINAL)
    Q_PROPERTY(
        int maxDurationSeconds READ maxDurationSeconds WRITE setMaxDurationSeconds NOTIFY maxDurationChanged FINAL)
    Q_PROPERTY(int bufferedSeconds READ bufferedSeconds NOTIFY statsChanged FINAL)
    Q_PROPERTY(int packetCount READ packetCount NOTIFY statsChanged FINAL)
    Q_PROPERTY(double megabytes READ megabytes NOTIFY statsChanged FINAL)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged FINAL)
    Q_PROPERTY(State state READ state NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString lastSavedFile READ lastSavedFile NOTIFY lastSavedChanged FINAL)

public:
    // How the last save went, beside the status text that words it for the
    // operator: decisions read this, never the text.
    enum class State {
        Ready,      // nothing saved yet
        Empty,      // refused: the buffer holds nothing
        NoKeyframe, // refused: no key frame to start a clip with
        SaveFailed, // the clip's file could not be made or written
        Saved,      // the clip was written
        NothingNew, // refused: no packet came since the last clip
        Saving,     // a clip is being written
    };
    Q_ENUM(State)
    // What a save writes: the whole window from its oldest key frame (the
    // operator's "last 30 s"), or only what no clip of this run holds yet,
    // from the first key frame after the last clip's newest packet (so a
    // caller that saves again and again writes each second at most once).
    enum class Span { Window, Unsaved };

    explicit ReplayBuffer(QObject *parent = nullptr);
    ~ReplayBuffer() override;

    StreamEncoder *encoder() const { return m_encoder; }
    void setEncoder(StreamEncoder *encoder);
    bool active() const { return m_active; }
    void setActive(bool on);
    int maxDurationSeconds() const { return m_maxDurationSeconds; }
    void setMaxDurationSeconds(int seconds); // 5..300
    int bufferedSeconds() const;
    int packetCount() const;
    double megabytes() const;
    QString status() const { return m_status; }
    State state() const { return m_state; }
    QString lastSavedFile() const { return m_lastSavedFile; }

    // Starts writing the window from its oldest key frame; returns the
    // clip's path, or an empty text when it is refused (the status says
    // why). The writing runs on a thread of its own: `state` is Saving until
    // it ends, Saved (with lastSavedChanged and replaySaved) or SaveFailed.
    // While one clip is being written another save is refused.
    Q_INVOKABLE QString save(const QString &targetPath);
    Q_INVOKABLE QString save();
    QString save(const QString &targetPath, Span span);
    Q_INVOKABLE void clear();

    void setStatus(State state, const QString &text);

public slots:
    void append(const QByteArray &annexB, bool keyframe, qlonglong ptsMs);

signals:
    void encoderChanged();
    void activeChanged();
    void maxDurationChanged();
    void statsChanged();
    void statusChanged();
    void stateChanged();
    void lastSavedChanged();
    void replaySaved(const QString &filePath);

private:
    static QString writeClip(const QString &path, const std::deque<EncodedPacket> &packets, QSize size);
    // On the GUI thread, once the writing thread is done.
    void finishSave();

    QPointer<StreamEncoder> m_encoder;
    bool m_active = true;
    int m_maxDurationSeconds = 30;
    mutable QMutex m_mutex;              // guards m_packets and m_bytes
    std::deque<EncodedPacket> m_packets; // oldest first
    qint64 m_bytes = 0;
    QString m_status = QStringLiteral("Replay buffer ready");
    State m_state = State::Ready;
    QString m_lastSavedFile;
    // The newest packet time the last clip of this window holds; -1 when
    // none was saved since the window began.
    qint64 m_savedUpToMs = -1;

    // The clip being written: its thread, and what it needs back.
    struct Writing
    {
        QString path;
        bool claimed = false; // a default name this object made
        qint64 spanSeconds = 0;
        qint64 savedUpToBeforeMs = -1; // m_savedUpToMs before this clip took its seconds
        QString error;                 // set by the writing thread before it ends
    };
    std::thread m_writer;
    std::unique_ptr<Writing> m_writing; // non-null while a clip is being written
};
