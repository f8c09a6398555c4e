#include "host/keyringkeystore.h"

#include "host/keyfile.h"
#include "host/secretserviceprobe.h"
#include "host/sessionbus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

enum class Want { ExactId, CurrentOrNew };

// One request handed to the worker thread. The caller may give up waiting;
// the worker still finishes it and nobody reads the result.
struct Request
{
    Want want = Want::ExactId;
    QByteArray keyId;
    QDeadlineTimer deadline;
    bool noAnswer = false; // worker thread: a call ran out of time

    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<DataKey> key;
    QString why;
};

struct JobOutcome
{
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QByteArray data;
};

// The worker thread that runs QtKeychain jobs and Secret Service calls, so
// the GUI thread never spins a nested event loop while it waits.
struct Worker
{
    QThread thread;
    QObject context; // lives on `thread`
    std::atomic<bool> busy{false};
    int unansweredJobs = 0; // worker thread only
};

Worker *g_worker = nullptr;
QMutex g_workerMutex;

void stopWorker()
{
    QMutexLocker locker(&g_workerMutex);
    if (!g_worker)
        return;
    // Ends every event loop of the thread, a job's wait included.
    g_worker->thread.quit();
    if (g_worker->thread.wait(KeyringKeyStore::kTimeoutMs))
        delete g_worker;
    // Otherwise it stays: deleting a running thread would end the process.
    g_worker = nullptr;
}

Worker *worker()
{
    QMutexLocker locker(&g_workerMutex);
    if (!g_worker) {
        g_worker = new Worker;
        g_worker->thread.setObjectName(QStringLiteral("keyring"));
        g_worker->context.moveToThread(&g_worker->thread);
        g_worker->thread.start();
        qAddPostRoutine(stopWorker);
    }
    return g_worker;
}

QString describe(QKeychain::Error error, const QString &text)
{
    switch (error) {
    case QKeychain::EntryNotFound:
        return QStringLiteral("the keyring holds no key");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("the keyring refused access (%1)").arg(text);
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no keyring service is running");
    default:
        return QStringLiteral("the keyring failed (%1)").arg(text);
    }
}

// Runs one QtKeychain job on the worker thread until it finishes or the
// deadline passes. A job that misses the deadline is left to finish on its
// own (it deletes itself); until it does, QtKeychain queues every later job
// behind it, so later requests are refused at once.
JobOutcome runJob(Worker *w, QKeychain::Job *job, const QDeadlineTimer &deadline)
{
    auto outcome = std::make_shared<JobOutcome>();
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job *finished) {
        outcome->finished = true;
        outcome->error = finished->error();
        outcome->errorText = finished->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome->data = read->binaryData();
        loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(int(qMax<qint64>(0, deadline.remainingTime())));
    job->start();
    if (!outcome->finished)
        loop.exec();
    if (!outcome->finished) {
        ++w->unansweredJobs;
        QObject::connect(job, &QKeychain::Job::finished, &w->context, [w] { --w->unansweredJobs; });
    }
    JobOutcome result = *outcome;
    DataKey::wipe(outcome->data);
    return result;
}

JobOutcome readEntry(Worker *w, const QDeadlineTimer &deadline)
{
    auto *job = new QKeychain::ReadPasswordJob(KeyringKeyStore::serviceName());
    job->setKey(KeyringKeyStore::entryKey());
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    return runJob(w, job, deadline);
}

JobOutcome writeEntry(Worker *w, const DataKey &key, const QDeadlineTimer &deadline)
{
    auto *job = new QKeychain::WritePasswordJob(KeyringKeyStore::serviceName());
    job->setKey(KeyringKeyStore::entryKey());
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    QByteArray bytes = key.serialize();
    job->setBinaryData(bytes);
    DataKey::wipe(bytes);
    return runJob(w, job, deadline);
}

int remainingMs(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

QMap<QString, QString> entryAttributes()
{
    // What QtKeychain's libsecret backend stores with the entry.
    return {{QStringLiteral("server"), KeyringKeyStore::serviceName()},
            {QStringLiteral("user"), KeyringKeyStore::entryKey()}};
}

// Parses a stored entry; a malformed one is reported and never replaced.
std::optional<DataKey> parseEntry(JobOutcome &outcome, QString *why)
{
    std::optional<DataKey> key = DataKey::parse(outcome.data);
    DataKey::wipe(outcome.data);
    if (!key)
        *why = QStringLiteral("the keyring entry is not a key of ours");
    return key;
}

// Two entries with the same attributes can exist on a Secret Service that
// does not replace on store: read them all and take the one with this id.
std::optional<DataKey> keyAmongEntries(const SecretServiceProbe &probe, const QList<QDBusObjectPath> &items,
                                       const QByteArray &keyId, const QDeadlineTimer &deadline)
{
    QList<QByteArray> values = probe.secrets(items, remainingMs(deadline));
    std::optional<DataKey> found;
    for (QByteArray &value : values) {
        // QtKeychain stores binary entries as Base64 text.
        QByteArray raw = QByteArray::fromBase64(value);
        std::optional<DataKey> key = DataKey::parse(raw);
        if (key && key->id() == keyId && !found)
            found = key;
        DataKey::wipe(raw);
        DataKey::wipe(value);
    }
    return found;
}

// Serialises the first runs of one user: an advisory lock on a file beside
// the key file, which the system drops when its holder dies. Polled often, as
// it is held for a few keyring calls only.
class CreationLock
{
public:
    CreationLock(const QString &path, const QDeadlineTimer &deadline)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired()) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
            QThread::msleep(5);
        }
    }
    ~CreationLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Stores a new key, unless another process of ours stored one first (the
// lock serialises first runs of this user). Returns what the keyring holds
// afterwards, which is the key everyone uses.
std::optional<DataKey> createKey(Worker *w, Request &request, QString *why)
{
    const QDeadlineTimer &deadline = request.deadline;
    if (!KeyFile::prepareFolder(why))
        return std::nullopt;
    const CreationLock lock(KeyFile::folder() + QStringLiteral("/data-protection.lock"), deadline);
    if (!lock.held()) {
        *why = QStringLiteral("another instance is storing the key");
        return std::nullopt;
    }
    JobOutcome again = readEntry(w, deadline);
    if (again.finished && again.error == QKeychain::NoError)
        return parseEntry(again, why);
    if (!again.finished || again.error != QKeychain::EntryNotFound) {
        request.noAnswer = !again.finished;
        *why = again.finished ? describe(again.error, again.errorText) : QStringLiteral("the keyring did not answer");
        return std::nullopt;
    }
    const std::optional<DataKey> fresh = DataKey::generate();
    if (!fresh) {
        *why = QStringLiteral("the random generator failed");
        return std::nullopt;
    }
    const JobOutcome written = writeEntry(w, *fresh, deadline);
    if (!written.finished || written.error != QKeychain::NoError) {
        request.noAnswer = !written.finished;
        *why = written.finished ? describe(written.error, written.errorText)
                                : QStringLiteral("the keyring did not answer");
        return std::nullopt;
    }
    JobOutcome stored = readEntry(w, deadline);
    if (!stored.finished || stored.error != QKeychain::NoError) {
        request.noAnswer = !stored.finished;
        *why =
            stored.finished ? describe(stored.error, stored.errorText) : QStringLiteral("the keyring did not answer");
        return std::nullopt;
    }
    return parseEntry(stored, why);
}

std::optional<DataKey> serve(Worker *w, Request &request, QString *why)
{
    if (w->unansweredJobs > 0) {
        *why = QStringLiteral("the keyring has not answered an earlier request");
        return std::nullopt;
    }
    // No bus is started for this question alone: it, and the keyring daemon
    // it would activate, would run on after the program. The key file serves.
    const QDBusConnection bus = sessionbus::connection();
    if (!bus.isConnected()) {
        *why = QStringLiteral("no session bus");
        return std::nullopt;
    }
    const QDeadlineTimer &deadline = request.deadline;
    const bool secretService = SecretServiceProbe::keychainUsesSecretService(bus);
    const SecretServiceProbe probe(bus);
    SecretServiceProbe::Items items;
    if (secretService) {
        // Asked first because a lookup of a locked item would prompt, and a
        // dismissed prompt reads as "not found".
        items = probe.search(entryAttributes(), remainingMs(deadline));
        if (!items.answered) {
            request.noAnswer = true;
            *why = QStringLiteral("the Secret Service did not answer");
            return std::nullopt;
        }
        if (items.unlocked.isEmpty() && !items.locked.isEmpty()) {
            *why = QStringLiteral("the keyring is locked");
            return std::nullopt;
        }
        if (items.unlocked.isEmpty()) {
            if (request.want == Want::ExactId) {
                *why = QStringLiteral("the keyring holds no key");
                return std::nullopt;
            }
            const SecretServiceProbe::Collection target = probe.defaultCollection(remainingMs(deadline));
            if (target != SecretServiceProbe::Collection::Usable) {
                request.noAnswer = target == SecretServiceProbe::Collection::NoAnswer;
                *why = target == SecretServiceProbe::Collection::Missing
                           ? QStringLiteral("the keyring has no default collection")
                       : target == SecretServiceProbe::Collection::Locked
                           ? QStringLiteral("the keyring is locked")
                           : QStringLiteral("the Secret Service did not answer");
                return std::nullopt;
            }
            return createKey(w, request, why);
        }
    }

    JobOutcome entry = readEntry(w, deadline);
    if (!entry.finished) {
        request.noAnswer = true;
        *why = QStringLiteral("the keyring did not answer");
        return std::nullopt;
    }
    if (entry.error == QKeychain::EntryNotFound && request.want == Want::CurrentOrNew && !secretService)
        return createKey(w, request, why); // KWallet answers "not found" only from an open wallet
    if (entry.error != QKeychain::NoError) {
        // Under the Secret Service the entry was just seen: "not found" now
        // is no proof of absence.
        *why = describe(entry.error, entry.errorText);
        return std::nullopt;
    }
    std::optional<DataKey> key = parseEntry(entry, why);
    if (request.want == Want::CurrentOrNew || (key && key->id() == request.keyId))
        return key;
    if (secretService && items.unlocked.size() > 1) {
        key = keyAmongEntries(probe, items.unlocked, request.keyId, deadline);
        if (key)
            return key;
    }
    *why = QStringLiteral("the keyring holds another key");
    return std::nullopt;
}

// Set once a keyring has not answered in time: sealing then goes straight
// to the key file for the rest of the run instead of freezing its caller
// for the whole wait every time. Opening a keyring blob still asks.
std::atomic<bool> g_keyringSilent{false};

std::optional<DataKey> ask(Want want, const QByteArray &keyId, QString *why)
{
    if (want == Want::CurrentOrNew && g_keyringSilent) {
        *why = QStringLiteral("the keyring did not answer earlier in this run");
        return std::nullopt;
    }
    Worker *w = worker();
    if (w->busy.exchange(true)) {
        *why = QStringLiteral("the keyring has not answered an earlier request");
        return std::nullopt;
    }
    auto request = std::make_shared<Request>();
    request->want = want;
    request->keyId = keyId;
    request->deadline = QDeadlineTimer(KeyringKeyStore::kTimeoutMs);
    QMetaObject::invokeMethod(
        &w->context,
        [w, request] {
            QString reason;
            std::optional<DataKey> key = serve(w, *request, &reason);
            // Free before the caller hears back, so its next request is taken.
            w->busy = false;
            {
                std::lock_guard<std::mutex> locker(request->mutex);
                request->key = std::move(key);
                request->why = reason;
                request->done = true;
            }
            request->answered.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock<std::mutex> locker(request->mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(KeyringKeyStore::kTimeoutMs);
    if (!request->answered.wait_until(locker, until, [&] { return request->done; })) {
        *why = QStringLiteral("the keyring did not answer within %1 ms").arg(KeyringKeyStore::kTimeoutMs);
        g_keyringSilent = true;
        return std::nullopt;
    }
    if (request->noAnswer)
        g_keyringSilent = true;
    std::optional<DataKey> key = std::move(request->key);
    request->key.reset();
    *why = request->why;
    return key;
}

} // namespace

QString KeyringKeyStore::serviceName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("ZodidiVtApp") : name;
}

std::optional<DataKey> KeyringKeyStore::keyWithId(const QByteArray &keyId, QString *why)
{
    return ask(Want::ExactId, keyId, why);
}

std::optional<DataKey> KeyringKeyStore::currentOrNewKey(QString *why)
{
    return ask(Want::CurrentOrNew, QByteArray(), why);
}
