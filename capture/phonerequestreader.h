#pragma once

#include "capture/phonerequest.h"

#include <QByteArray>

#include <functional>

// The bytes one phone connection has sent and that are not yet answered,
// split into whole requests in order (pipelined requests included).
//
// Bytes are appended where they land and a parsed request is skipped by an
// offset, so a large body arriving in many reads is never copied whole on
// each read; the consumed prefix is dropped once per append. Once a head has
// told its body's length, room for the whole request is made at once.
//
// A body is read only when the caller wants it: the head is judged as soon
// as it is whole, and a request whose body is not wanted (one without the
// pairing token, above all) is handed out at once, without its body. The
// body's bytes are then passed over as they arrive, never held, so a peer
// that announces 4 MiB it has no right to send costs no memory for them.
class PhoneRequestReader
{
public:
    static constexpr int kMaxHeadBytes = 16384;
    static constexpr qint64 kMaxBodyBytes = 4194304; // 4 MiB

    enum Result { NeedMore, Complete, Malformed };
    // Called once per request, with its head (no body yet): whether the body is read.
    using BodyWanted = std::function<bool(const PhoneRequest &head)>;

    void append(const QByteArray &bytes);
    // Takes the next whole request out of the buffer. Once Malformed, the
    // connection is to be answered 400 and closed: nothing after it is read.
    // Without bodyWanted every body is read.
    Result next(PhoneRequest *request, const BodyWanted &bodyWanted = {});
    // Bytes held that are not part of a request handed out yet.
    qsizetype pendingBytes() const { return m_buffer.size() - m_consumed; }
    // The next request's head is whole; its body is still on its way.
    bool waitingForBody() const { return m_headBytes > 0; }
    // Body bytes of a request already handed out that are still to be passed over.
    qint64 bytesToSkip() const { return m_skipBytes; }

    // The size of the first request in `buffer` (head, blank line and body),
    // 0 when more bytes are needed, -1 when it is malformed: a request line
    // of fewer than three parts, a head over kMaxHeadBytes, or a
    // Content-Length that is not a number or above kMaxBodyBytes.
    static qsizetype parse(const QByteArray &buffer, PhoneRequest *out);

private:
    // The head at the start of `rest`: its size, 0 or -1 as parse() says.
    static qsizetype parseHead(const QByteArray &rest, PhoneRequest *head, qint64 *bodyBytes);
    void markMalformed();

    QByteArray m_buffer;
    qsizetype m_consumed = 0; // bytes of m_buffer already handed out
    qint64 m_skipBytes = 0;   // body bytes of a handed-out request, passed over as they come
    bool m_malformed = false;
    // The request being read, once its head is whole and its body wanted.
    PhoneRequest m_head;
    qsizetype m_headBytes = 0; // 0: no head judged yet
    qint64 m_bodyBytes = 0;
};
