#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVideoFrame>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class PhoneCameraDecoder;

// Decodes the phone's chunks on a thread of its own, one after the other in
// the order they were given, so that a large key frame (a 1920 x 1920 one
// takes tens of milliseconds) never holds the window or the requests of
// other connections. Each result is handed back on the thread that owns
// this object.
//
// At most kMaxWaitingChunks chunks (kMaxWaitingBytes in all) wait behind the
// one being decoded; the caller skips a chunk that does not fit, since a
// phone that sends faster than its pictures decode would otherwise be
// answered ever later. After a chunk that does not decode, chunks already
// waiting that are not key frames are refused without decoding: they build
// on the broken picture.
class PhoneCameraDecodeWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxWaitingChunks = 3;
    static constexpr qint64 kMaxWaitingBytes = 8 * 1024 * 1024;

    struct Chunk
    {
        QByteArray bytes;
        qint64 ptsUs = 0;
        bool keyFrame = false;
        bool previewFrames = false; // also make each picture's preview frame
    };
    struct Result
    {
        int pictures = 0; // -1: the chunk did not decode
        QList<QImage> images;
        QList<QVideoFrame> previewFrames; // one per image when asked for and mapped
        QSize pictureSize;                // the converter's size after this chunk
        QString error;                    // why it did not decode
    };
    using Done = std::function<void(const Result &)>;

    explicit PhoneCameraDecodeWorker(QObject *parent = nullptr);
    // Waits for the chunk being decoded; the waiting ones are dropped and
    // their `done` never runs.
    ~PhoneCameraDecodeWorker() override;

    // Queues the chunk; `done` runs later on this object's thread. False
    // (and `done` never runs) when the queue is full.
    bool submit(Chunk chunk, Done done);
    // Queues the chunk behind the others and waits for its result.
    Result decodeAndWait(Chunk chunk);
    // Chunks given and not yet decoded, the one being decoded included.
    int busyChunks();

    // The 32-bit BGRA frame the preview sink takes, copied from `image`;
    // invalid when it cannot be mapped.
    static QVideoFrame previewFrameOf(const QImage &image);

private:
    struct Job
    {
        Chunk chunk;
        Done done;
        std::shared_ptr<Result> syncResult; // decodeAndWait's, with m_syncDone
    };

    bool enqueue(Job job, bool bounded);
    void run();
    Result decode(const Chunk &chunk);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_syncDone;
    std::deque<Job> m_jobs;
    qint64 m_waitingBytes = 0;
    bool m_decoding = false;
    bool m_stopping = false;
    // Used by the worker thread only.
    std::unique_ptr<PhoneCameraDecoder> m_decoder;
    bool m_awaitingKeyFrame = false;
    std::thread m_thread; // last: started once everything above exists
};
