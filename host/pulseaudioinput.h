#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <vector>

// One source the sound server offers, as shown to the user.
struct AudioInputDevice
{
    QString id;   // the server's source name
    QString name; // its description, or the id when that is empty
    bool isDefault = false;
};

// Everything capture/ knows about PulseAudio: records one source as 32-bit
// float in the source's own rate and channel layout.
//
// System audio is the monitor source of the default sink; a microphone is the
// default source when that is not a monitor, else the first source that is not
// one. libpulse runs on its own threaded main loop; every wait here is bounded
// and watches a stop flag, so a suspended, silent or vanished source can never
// hold the calling thread (the blocking "simple" API can wait forever).
//
// Not thread-safe: one thread creates, drives and destroys an instance.
class PulseAudioInput
{
public:
    // The step that failed; failureReason() then says why, in libpulse's words.
    enum class Step {
        None,
        Connect,       // main loop, context or the connection to the server
        DefaultSource, // no source for the role
        SourceInfo,    // the chosen source could not be read
        Format,        // the source announces no usable sample format
        Stream,        // the record stream could not be made
        Record,        // the server refused the record stream
        Start,         // the stream never became ready
        Unsupported,   // the server will not deliver 32-bit float
        Lost,          // the stream or the connection died while recording
    };
    enum class Packet { None, Data, Hole, Failed };

    PulseAudioInput();
    ~PulseAudioInput();
    PulseAudioInput(const PulseAudioInput &) = delete;
    PulseAudioInput &operator=(const PulseAudioInput &) = delete;

    // The sources of one role in the server's order (monitors for system
    // audio, the others for a microphone). Empty when the server cannot be
    // reached within a few seconds.
    static QList<AudioInputDevice> devices(bool microphone);

    // Each step returns false on failure (see failedStep) or when `stop` was set.
    bool connect(const std::atomic<bool> &stop);
    // An empty or unknown `deviceId` takes the role's default source.
    bool selectSource(const QString &deviceId, bool microphone, const std::atomic<bool> &stop);
    bool startRecording(const std::atomic<bool> &stop);

    // Valid after selectSource.
    QString sourceName() const;
    QString sourceDescription() const;
    int sampleRate() const;
    int channels() const;
    // Channel indexes of front left and right in the recorded layout (0 for mono).
    int frontLeftIndex() const;
    int frontRightIndex() const;

    // Waits until a packet may be readable, at most timeoutMs.
    void waitForPacket(int timeoutMs);
    // Takes the next packet: Data copies it into `samples` (resized to
    // frames x channels; capacity is kept, so steady packets allocate
    // nothing), Hole is a gap the server filled with nothing, None means no
    // packet is waiting, Failed means the stream is gone (failedStep is Lost).
    Packet readPacket(std::vector<float> &samples, int &frames);

    Step failedStep() const;
    QString failureReason() const; // "Connection refused"

private:
    struct Private;
    std::unique_ptr<Private> d;
};
