#pragma once

#include "delivery/pacedaudiomix.h"

#include <QAudioFormat>
#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

class AudioPacketConverter;
class PulseAudioInput;
class QAudioDevice;
class QAudioSource;
class QIODevice;
class QObject;

// The YouTube feed's own sound: a microphone through Qt Multimedia and what
// the PC plays (the monitor of PulseAudio's default sink), each converted to
// stereo float at 48000 Hz and pushed into a PacedAudioMix. Nothing here
// waits for audio: pull() takes what has arrived, and a gap is left to the
// mix's clock, which fills it with silence.
//
// Not thread-safe: one thread opens, pulls and closes (the media worker's).
class FeedAudioCapture
{
public:
    explicit FeedAudioCapture(PacedAudioMix &mix);
    ~FeedAudioCapture();
    FeedAudioCapture(const FeedAudioCapture &) = delete;
    FeedAudioCapture &operator=(const FeedAudioCapture &) = delete;

    // The id under which a device is offered to the user: its id bytes in
    // standard Base64, read as Latin-1.
    static QString microphoneId(const QAudioDevice &device);

    // An empty id takes the default input; an id that names no current input
    // fails. The source becomes a child of `parent` (the calling thread's).
    bool openMicrophone(const QString &id, QObject *parent);
    // Waits (bounded, watching `stop`) for the sound server to start the record stream.
    bool openDesktop(const std::atomic<bool> &stop);
    // Moves everything that arrived into the mix. False when a source failed.
    bool pull();
    void close();

private:
    bool pullMicrophone();
    bool pullDesktop();

    PacedAudioMix &m_mix;
    // Microphone
    QAudioSource *m_micSource = nullptr;
    QIODevice *m_micDevice = nullptr; // owned by m_micSource
    QAudioFormat m_micFormat;
    QByteArray m_pendingMicBytes;
    std::unique_ptr<AudioPacketConverter> m_micConverter;
    // Desktop
    std::unique_ptr<PulseAudioInput> m_desktop;
    std::unique_ptr<AudioPacketConverter> m_desktopConverter;
};
