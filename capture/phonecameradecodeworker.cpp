/*
 * Runs one background thread that takes chunks from a mutex-guarded queue in order and decodes
 * each with the decoder only that thread touches. A result goes back in one of two ways: a queued
 * call to `done` on the owner's thread for submit, or a shared result that decodeAndWait blocks
 * on. Only submit goes through enqueue's limits; decodeAndWait pushes its job directly, however
 * full the queue is. The destructor empties the queue under the lock before it joins the thread,
 * so only a chunk already being decoded still finishes.
 */
#include "capture/phonecameradecodeworker.h"

#include "capture/phonecameradecoder.h"

#include <QVideoFrameFormat>

#include <cstring>

PhoneCameraDecodeWorker::PhoneCameraDecodeWorker(QObject *parent)
    : QObject(parent), m_decoder(std::make_unique<PhoneCameraDecoder>()), m_thread([this] { run(); })
{
}

PhoneCameraDecodeWorker::~PhoneCameraDecodeWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    // Blocks until run returns. If a decode is in progress, it finishes first, its queued `done`
    // is posted to an object being destroyed, and the next wait sees m_stopping.
    m_thread.join();
}

bool PhoneCameraDecodeWorker::submit(Chunk chunk, Done done)
{
    return enqueue(Job{std::move(chunk), std::move(done), nullptr}, true);
}

PhoneCameraDecodeWorker::Result PhoneCameraDecodeWorker::decodeAndWait(Chunk chunk)
{
    auto result = std::make_shared<Result>();
    std::unique_lock lock(m_mutex);
    m_jobs.push_back(Job{std::move(chunk), {}, result});
    m_wake.notify_all();
    // The worker drops the shared result once it is filled in.
    m_syncDone.wait(lock, [&] { return result.use_count() == 1; });
    return *result;
}

int PhoneCameraDecodeWorker::busyChunks()
{
    std::lock_guard lock(m_mutex);
    return int(m_jobs.size()) + (m_decoding ? 1 : 0);
}

bool PhoneCameraDecodeWorker::enqueue(Job job, bool bounded)
{
    {
        std::lock_guard lock(m_mutex);
        const qint64 bytes = job.chunk.bytes.size();
        // A chunk is always taken into an empty queue, even one above kMaxWaitingBytes, so a
        // single large key frame is never refused. For example, with three chunks already waiting,
        // or 7 MiB waiting and a 2 MiB chunk arriving, the chunk is refused.
        if (bounded && !m_jobs.empty() &&
            (int(m_jobs.size()) >= kMaxWaitingChunks || m_waitingBytes + bytes > kMaxWaitingBytes))
            return false;
        m_waitingBytes += bytes;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
    return true;
}

void PhoneCameraDecodeWorker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_waitingBytes -= job.chunk.bytes.size();
            // Set under the same lock as the pop, so busyChunks never sees the chunk in neither
            // the queue nor the decoder.
            m_decoding = true;
        }
        Result result = decode(job.chunk);
        {
            std::lock_guard lock(m_mutex);
            m_decoding = false;
        }
        if (job.syncResult) {
            std::lock_guard lock(m_mutex);
            *job.syncResult = std::move(result);
            job.syncResult.reset();
            m_syncDone.notify_all();
            continue;
        }
        // Dropped by Qt when this object is gone before the call is made.
        QMetaObject::invokeMethod(
            this, [done = std::move(job.done), result = std::move(result)] { done(result); }, Qt::QueuedConnection);
    }
}

PhoneCameraDecodeWorker::Result PhoneCameraDecodeWorker::decode(const Chunk &chunk)
{
    Result result;
    // While a key frame is awaited, this refusal leaves the flag set, so every non-key chunk fails
    // until a key chunk decodes.
    if (m_awaitingKeyFrame && !chunk.keyFrame) {
        result.pictures = -1;
        result.error = QStringLiteral("waiting for a key frame");
        result.pictureSize = m_decoder->pictureSize();
        return result;
    }
    result.pictures = m_decoder->decode(chunk.bytes, chunk.ptsUs, [&](const QImage &image) {
        result.images.append(image);
        if (chunk.previewFrames)
            result.previewFrames.append(previewFrameOf(image));
    });
    // Pictures that came before a damaged one are still good and handed on.
    m_awaitingKeyFrame = result.pictures < 0;
    if (result.pictures < 0)
        result.error = m_decoder->lastError();
    result.pictureSize = m_decoder->pictureSize();
    return result;
}

QVideoFrame PhoneCameraDecodeWorker::previewFrameOf(const QImage &image)
{
    QVideoFrame frame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    const qsizetype rowBytes = qsizetype(image.width()) * 4;
    const int frameStride = frame.bytesPerLine(0);
    uchar *destination = frame.bits(0);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(destination + qsizetype(y) * frameStride, image.constScanLine(y), size_t(rowBytes));
    frame.unmap();
    return frame;
}
