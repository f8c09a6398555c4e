#pragma once

#include "capture/phonerequest.h"

#include <QByteArray>

// The bytes one phone connection has sent and that are not yet answered,
// split into whole requests in order (pipelined requests included).
//
// Bytes are appended where they land and a parsed request is skipped by an
// offset, so a large body arriving in many reads is never copied whole on
// each read; the consumed prefix is dropped once per append. Once a head has
// told its body's length, room for the whole request is made at once.
class PhoneRequestReader
{
public:
    static constexpr int kMaxHeadBytes = 16384;
    static constexpr qint64 kMaxBodyBytes = 4194304; // 4 MiB

    enum Result { NeedMore, Complete, Malformed };

    void append(const QByteArray &bytes);
    // Takes the next whole request out of the buffer. Once Malformed, the
    // connection is to be answered 400 and closed: nothing after it is read.
    Result next(PhoneRequest *request);
    // Bytes held that are not part of a request handed out yet.
    qsizetype pendingBytes() const { return m_buffer.size() - m_consumed; }
    // The next request's head is whole; its body is still on its way.
    bool waitingForBody() const { return m_reserved; }

    // The size of the first request in `buffer` (head, blank line and body),
    // 0 when more bytes are needed, -1 when it is malformed: a request line
    // of fewer than three parts, a head over kMaxHeadBytes, or a
    // Content-Length that is not a number or above kMaxBodyBytes.
    static qsizetype parse(const QByteArray &buffer, PhoneRequest *out);

private:
    void reserveForBody(const QByteArray &rest);

    QByteArray m_buffer;
    qsizetype m_consumed = 0; // bytes of m_buffer already handed out
    bool m_malformed = false;
    bool m_reserved = false; // room made for the request being read
};
