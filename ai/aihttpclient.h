#pragma once

#include "ai/aihttp.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>

class AiHttpTransfers;

// The local AI's HTTP exchanges, run on a thread of their own. A reply is
// read and capped there (aihttp::send) by an event loop that does nothing
// else, so a server sending without end is cut at the cap however long the
// GUI thread is busy: Qt's HTTP layer queues every chunk to the thread of
// the reply, and a stalled GUI thread would let hundreds of megabytes pile
// up before it could count them. What reaches the GUI thread is the ended
// exchange: a capped body (a preview after a failure) and, when asked for,
// what a pool thread read from it.
//
// GUI thread; the callbacks run there too.
class AiHttpClient : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const AiHttpOutcome &)>;
    // Reads a good reply's body into what `done` uses (a parse that may take
    // seconds); runs on a pool thread, before `done`. The body goes once it
    // has been read: `done` gets the outcome without it.
    using ReadBody = std::function<void(const QByteArray &body)>;

    explicit AiHttpClient(QObject *parent = nullptr);
    // Ends every exchange under way; no callback runs afterwards.
    ~AiHttpClient() override;

    // Starts a GET, or a POST of JSON when postBody is given, under the
    // rules of aihttp::send. Returns the exchange's id (never 0). `done`
    // runs once, later, on this object's thread, unless the exchange is
    // cancelled or this object destroyed first.
    quint64 send(const QUrl &url, const QByteArray *postBody, const AiHttpLimits &limits, Done done,
                 ReadBody readBody = {});
    // Ends a running exchange at once: its `done` runs now, with Cancelled,
    // and nothing of the transfer follows. An ended or unknown id is ignored.
    void cancel(quint64 id);

private:
    friend class AiHttpTransfers;
    void finish(quint64 id, const AiHttpOutcome &outcome);

    QThread m_thread;
    AiHttpTransfers *m_transfers = nullptr; // lives on m_thread; deleted there
    QHash<quint64, Done> m_pending;
    quint64 m_lastId = 0;
};
