#include "ai/aihttpclient.h"

#include "core/logcategories.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>

#include <malloc.h>

// The transfer thread's side: the network access manager, whose replies
// live on this thread, and the exchanges under way by id. Created on the
// client's thread and moved; everything else here runs on the transfer
// thread.
class AiHttpTransfers : public QObject
{
public:
    struct Job
    {
        quint64 id = 0;
        QUrl url;
        QByteArray postBody;
        bool post = false;
        AiHttpLimits limits;
        AiHttpClient::ReadBody readBody;
        QPointer<AiHttpClient> client; // read on the client's thread only
    };

    ~AiHttpTransfers() override
    {
        // The client is going away: nobody waits for these outcomes.
        for (QNetworkReply *reply : std::as_const(m_running)) {
            QObject::disconnect(reply, nullptr, this, nullptr);
            reply->abort();
        }
    }

    void start(Job job)
    {
        if (!m_network) {
            m_network = new QNetworkAccessManager(this);
            // Each request refuses redirects itself; this is the manager's
            // default for any that would not.
            m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        }
        const quint64 id = job.id;
        const QByteArray *postBody = job.post ? &job.postBody : nullptr;
        QNetworkReply *reply =
            aihttp::send(m_network, job.url, postBody, job.limits, this, [this, job](AiHttpOutcome outcome) {
                m_running.remove(job.id);
                hand(job, std::move(outcome));
            });
        m_running.insert(id, reply);
    }

    // The client has already told its caller; the outcome that follows is
    // dropped there.
    void cancel(quint64 id)
    {
        if (QNetworkReply *reply = m_running.value(id))
            aihttp::cancel(reply);
    }

private:
    // A good reply that needs reading is read on a pool thread, so that this
    // thread's event loop goes on capping the other transfers meanwhile.
    static void hand(const Job &job, AiHttpOutcome outcome)
    {
        if (job.readBody && outcome.ok()) {
            QThreadPool::globalInstance()->start([job, outcome = std::move(outcome)]() mutable {
                job.readBody(outcome.body);
                release(outcome.body);
                deliver(job, outcome);
            });
            return;
        }
        deliver(job, outcome);
    }

    // What was read from the body is all that is used of it: it goes now,
    // not with the outcome. Megabytes freed here stay with the allocator of
    // the thread that took them (the transfer thread's, this pool thread's)
    // unless it is asked to give them back, as it is once the body is gone.
    static void release(QByteArray &body)
    {
        const bool large = body.size() > 1024 * 1024;
        body = QByteArray();
        if (large)
            malloc_trim(0);
    }

    // By way of the application object, which outlives the client: the
    // guard is read on the client's thread only.
    static void deliver(const Job &job, const AiHttpOutcome &outcome)
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [client = job.client, id = job.id, outcome] {
                if (client)
                    client->finish(id, outcome);
            },
            Qt::QueuedConnection);
    }

    QNetworkAccessManager *m_network = nullptr; // child, made on the transfer thread
    QHash<quint64, QNetworkReply *> m_running;
};

AiHttpClient::AiHttpClient(QObject *parent) : QObject(parent), m_transfers(new AiHttpTransfers)
{
    m_thread.setObjectName(QStringLiteral("tavrel-aihttp"));
    m_thread.start();
    if (m_thread.isRunning())
        m_transfers->moveToThread(&m_thread);
    else
        qCWarning(lcAi, "local AI: no thread of its own for requests; replies are read on the GUI thread");
}

AiHttpClient::~AiHttpClient()
{
    m_pending.clear();
    if (m_thread.isRunning()) {
        // Deleted on its own thread, where its replies live.
        QMetaObject::invokeMethod(
            m_transfers, [transfers = m_transfers] { delete transfers; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    } else {
        delete m_transfers;
    }
}

quint64 AiHttpClient::send(const QUrl &url, const QByteArray *postBody, const AiHttpLimits &limits, Done done,
                           ReadBody readBody)
{
    const quint64 id = ++m_lastId;
    m_pending.insert(id, std::move(done));
    AiHttpTransfers::Job job{
        id, url, postBody ? *postBody : QByteArray(), postBody != nullptr, limits, std::move(readBody), this};
    QMetaObject::invokeMethod(
        m_transfers, [transfers = m_transfers, job = std::move(job)]() mutable { transfers->start(std::move(job)); },
        Qt::QueuedConnection);
    return id;
}

void AiHttpClient::cancel(quint64 id)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    const Done done = std::move(*it);
    m_pending.erase(it);
    QMetaObject::invokeMethod(
        m_transfers, [transfers = m_transfers, id] { transfers->cancel(id); }, Qt::QueuedConnection);
    AiHttpOutcome cancelled;
    cancelled.result = AiHttpOutcome::Result::Cancelled;
    done(cancelled);
}

void AiHttpClient::finish(quint64 id, const AiHttpOutcome &outcome)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return; // cancelled
    const Done done = std::move(*it);
    m_pending.erase(it);
    done(outcome);
}
