#include "host/screencastportal.h"

#include "core/logcategories.h"
#include "host/sessionbus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>

#include <atomic>
#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

constexpr quint32 kSourceMonitor = 1;
constexpr quint32 kPersistUntilRevoked = 2;
// Every answer but SelectSources' and Start's comes without asking the user.
constexpr int kQuickAnswerMs = 30000;
std::atomic<int> g_quickAnswerMs{kQuickAnswerMs};
constexpr int kCancelCheckMs = 50;
// Response codes of org.freedesktop.portal.Request.
constexpr uint kResponseSuccess = 0;
constexpr uint kResponseCancelled = 1;

QDBusMessage portalCall(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
    call.setArguments(arguments);
    return call;
}

int quickAnswerMs()
{
    return g_quickAnswerMs.load();
}

// The bus's or our own word that a call got no answer in time.
bool unanswered(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut;
}

QString noAnswerWithin(const QString &method)
{
    const QString within = QStringLiteral("no answer within %1 s").arg(quickAnswerMs() / 1000.0);
    return method.isEmpty() ? within : QStringLiteral("%1: %2").arg(method, within);
}

QPoint readPair(const QVariant &value)
{
    if (!value.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument arg = value.value<QDBusArgument>();
    int a = 0;
    int b = 0;
    arg.beginStructure();
    arg >> a >> b;
    arg.endStructure();
    return {a, b};
}

} // namespace

ScreenCastPortal::ScreenCastPortal(const std::atomic<bool> *cancel, QObject *parent)
    : QObject(parent), m_cancel(cancel), m_bus(sessionbus::connection()), m_backEnd(PortalBackEnd::forThisDesktop())
{
}

void ScreenCastPortal::setAnswerTimeoutForTesting(int timeoutMs)
{
    g_quickAnswerMs.store(timeoutMs > 0 ? timeoutMs : kQuickAnswerMs);
}

ScreenCastPortal::~ScreenCastPortal()
{
    closeSession();
}

void ScreenCastPortal::closeSession()
{
    if (!m_sessionPath.isEmpty() && !m_sessionClosed && m_bus.isConnected()) {
        m_bus.disconnect(kService, m_sessionPath, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
        // Ends the share on the desktop (its indicator goes); no answer is awaited.
        m_bus.send(QDBusMessage::createMethodCall(kService, m_sessionPath, kSession, QStringLiteral("Close")));
    }
    m_sessionPath.clear();
    m_sessionClosed = false;
}

QString ScreenCastPortal::uniqueHandleToken()
{
    // The portal names a request's object after its caller's bus name and
    // this token: unique for the connection as long as it is unique here.
    static std::atomic<quint64> issued{0};
    return QStringLiteral("tavrel%1_%2").arg(QCoreApplication::applicationPid()).arg(++issued);
}

quint32 ScreenCastPortal::chooseCursorMode(quint32 available)
{
    // As metadata the capture draws the pointer itself, so "Show cursor"
    // works; drawn into the picture by the compositor it cannot be hidden.
    if (available & kCursorMetadata)
        return kCursorMetadata;
    if (available & kCursorEmbedded)
        return kCursorEmbedded;
    return kCursorHidden;
}

ScreenCastPortal::Outcome ScreenCastPortal::start(const QString &restoreToken, bool askAgain, int settleMs)
{
    m_tokenRefused = false;
    const QString token = askAgain ? QString() : restoreToken;
    const Outcome outcome = startSettled(token, settleMs);
    // Without its back end the portal refuses every step: that says nothing
    // of the token, which is kept for when the back end runs again.
    if ((outcome == Outcome::Failed || outcome == Outcome::Unanswered) && backEndGone())
        return Outcome::NoBackEnd;
    // A refusal at the steps that read the token: the choice it stood for
    // cannot be had, and the desktop asks the user as for a first share.
    if (outcome != Outcome::Failed || token.isEmpty() || (m_step != Step::SelectSources && m_step != Step::Start))
        return outcome;
    m_tokenRefused = true;
    qCInfo(lcCapture, "capture: the desktop portal refused the kept choice of monitor (%s); asking without it",
           qPrintable(m_detail));
    closeSession();
    const Outcome again = startOnce(QString());
    if ((again == Outcome::Failed || again == Outcome::Unanswered) && backEndGone())
        return Outcome::NoBackEnd;
    return again;
}

ScreenCastPortal::Outcome ScreenCastPortal::startSettled(const QString &restoreToken, int settleMs)
{
    QElapsedTimer settling;
    settling.start();
    Outcome outcome = startOnce(restoreToken);
    // When PipeWire comes back the desktop starts the back end again beside
    // it, and the portal refuses a session for want of it, or for a moment
    // after it took its name. Nothing was shared or asked of the user yet:
    // that refusal is no failed share. A back end that took its name while
    // the portal was asked is asked again at once; one that ran already,
    // after a pause, while the caller says the service came back just now.
    // The count bounds a back end that comes and goes.
    bool told = false;
    for (int again = 0; again < 2 + settleMs / kSettleRetryMs; ++again) {
        if (outcome != Outcome::Failed || m_step != Step::CreateSession || !m_backEnd.running())
            break;
        const bool arrivedWhileAsked = !m_backEndRanWhenAsked;
        if (!arrivedWhileAsked && settling.elapsed() + kSettleRetryMs > settleMs)
            break;
        if (!std::exchange(told, true))
            qCInfo(lcCapture,
                   "capture: the desktop portal refused a session (%s) just after PipeWire or its back end "
                   "came back; asking again",
                   qPrintable(m_detail));
        closeSession();
        if (!arrivedWhileAsked && !waitUntil([] { return false; }, kSettleRetryMs) && m_cancel && m_cancel->load())
            return Outcome::Cancelled;
        outcome = startOnce(restoreToken);
    }
    return outcome;
}

bool ScreenCastPortal::backEndGone()
{
    return backEndAsked() && !m_backEnd.running();
}

ScreenCastPortal::Outcome ScreenCastPortal::startOnce(const QString &restoreToken)
{
    m_streams.clear();
    m_restoreToken.clear();
    m_step = Step::Capabilities;
    m_outcome = Outcome::Failed;
    if (!m_bus.isConnected()) {
        m_detail = QStringLiteral("no session bus");
        return Outcome::NoPortal;
    }
    if (!readCapabilities())
        return m_outcome;

    m_step = Step::CreateSession;
    m_backEndRanWhenAsked = m_backEnd.running();
    std::optional<QVariantMap> created =
        request(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), uniqueHandleToken()}});
    if (!created)
        return m_outcome;
    // Older portals answer with a string, newer ones with an object path.
    const QVariant handle = created->value(QStringLiteral("session_handle"));
    m_sessionPath = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
    if (m_sessionPath.isEmpty()) {
        m_detail = QStringLiteral("the portal made no session");
        return Outcome::Failed;
    }
    m_bus.connect(kService, m_sessionPath, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));

    m_step = Step::SelectSources;
    QVariantMap select{{QStringLiteral("types"), kSourceMonitor},
                       {QStringLiteral("multiple"), false},
                       {QStringLiteral("cursor_mode"), m_cursorMode}};
    // Restore tokens came with version 4 of the interface.
    if (m_version >= 4) {
        select.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!restoreToken.isEmpty())
            select.insert(QStringLiteral("restore_token"), restoreToken);
    }
    // Without a token the desktop chooses with the user.
    if (!select.contains(QStringLiteral("restore_token")) && m_asking)
        m_asking();
    // The user may take their time over the desktop's dialog here (sway's
    // portal asks at the selection, GNOME's and KDE's at the start).
    const QDBusObjectPath session(m_sessionPath);
    if (!request(QStringLiteral("SelectSources"), {QVariant::fromValue(session)}, select))
        return m_outcome;
    m_step = Step::Start;
    std::optional<QVariantMap> started =
        request(QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {});
    if (!started)
        return m_outcome;
    parseStreams(started->value(QStringLiteral("streams")));
    m_restoreToken = started->value(QStringLiteral("restore_token")).toString();
    if (m_streams.isEmpty()) {
        m_detail = QStringLiteral("the portal gave no monitor");
        return Outcome::Failed;
    }
    return Outcome::Started;
}

bool ScreenCastPortal::readCapabilities()
{
    const QVariant types = portalProperty(QStringLiteral("AvailableSourceTypes"));
    if (!types.isValid()) {
        if (m_outcome != Outcome::Cancelled && m_outcome != Outcome::Unanswered)
            m_outcome = Outcome::NoPortal;
        return false;
    }
    if (!(types.toUInt() & kSourceMonitor)) {
        m_outcome = Outcome::NoMonitor;
        // Nothing at all: a back end that cannot share anything now (one
        // without its PipeWire connection, say), not one that lacks monitors.
        m_detail = types.toUInt() == 0 ? QStringLiteral("the portal offers nothing to share")
                                       : QStringLiteral("the portal offers no monitors");
        return false;
    }
    m_version = portalProperty(QStringLiteral("version")).toUInt();
    m_cursorMode = chooseCursorMode(portalProperty(QStringLiteral("AvailableCursorModes")).toUInt());
    return m_outcome != Outcome::Cancelled;
}

// An invalid value with m_detail set when the portal did not give it.
QVariant ScreenCastPortal::portalProperty(const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({kScreenCast, name});
    const QDBusMessage reply = callAndWait(get, quickAnswerMs());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (m_outcome == Outcome::Cancelled)
            return {};
        // A portal that hangs is there: the bus's long words for that help nobody.
        if (unanswered(reply)) {
            m_outcome = Outcome::Unanswered;
            m_detail = noAnswerWithin(QString());
        } else {
            m_detail = reply.errorMessage().isEmpty() ? QStringLiteral("no answer") : reply.errorMessage();
        }
        return {};
    }
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

QDBusMessage ScreenCastPortal::callAndWait(const QDBusMessage &call, int timeoutMs)
{
    // Not a blocking call: a stop (the cancel flag) must not wait for a
    // portal that hangs.
    QDBusPendingCall pending = m_bus.asyncCall(call, timeoutMs);
    QDBusPendingCallWatcher watcher(pending);
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, this, [this] {
        if (m_waitLoop)
            m_waitLoop->quit();
    });
    // The bus ends the call with a time-out error of its own by then.
    if (!waitUntil([&pending] { return pending.isFinished(); }, timeoutMs + 1000)) {
        const bool cancelled = m_outcome == Outcome::Cancelled;
        return call.createErrorReply(QDBusError::Timeout, cancelled ? QStringLiteral("cancelled")
                                                                    : QStringLiteral("the portal did not answer"));
    }
    return pending.reply();
}

std::optional<QVariantMap> ScreenCastPortal::request(const QString &method, const QVariantList &arguments,
                                                     QVariantMap options)
{
    // The Request object's path is known before the call: its answer is
    // listened for first, so an answer that comes quickly is not missed.
    const QString token = uniqueHandleToken();
    QString sender = m_bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    m_answered = false;
    m_bus.connect(kService, path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    options.insert(QStringLiteral("handle_token"), token);
    QVariantList args = arguments;
    args.append(options);
    // The call itself is answered without the user (the portal may wait for
    // its back end, though); the user's answer comes with the Response, as
    // long as they take.
    const QDBusMessage reply = callAndWait(portalCall(method, args), quickAnswerMs());
    std::optional<QVariantMap> result;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (m_outcome != Outcome::Cancelled) {
            const bool silent = unanswered(reply);
            m_outcome = silent ? Outcome::Unanswered : Outcome::Failed;
            m_detail = silent ? noAnswerWithin(method) : QStringLiteral("%1: %2").arg(method, reply.errorMessage());
        }
    } else if (!waitUntil([this] { return m_answered; },
                          method == u"Start" || method == u"SelectSources" ? -1 : quickAnswerMs())) {
        if (m_outcome != Outcome::Cancelled) {
            m_outcome = Outcome::Unanswered;
            m_detail = noAnswerWithin(method);
        }
    } else if (m_response == kResponseSuccess) {
        result = m_results;
    } else {
        m_outcome = m_response == kResponseCancelled ? Outcome::Declined : Outcome::Failed;
        m_detail = QStringLiteral("%1: answer %2").arg(method).arg(m_response);
    }
    m_bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    // Released whether it answered or not: a question still open on the
    // desktop goes with us, and a back end that keeps answered requests
    // until they are closed is not left holding this one.
    if (reply.type() == QDBusMessage::ReplyMessage)
        m_bus.send(QDBusMessage::createMethodCall(kService, path, kRequest, QStringLiteral("Close")));
    return result;
}

bool ScreenCastPortal::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(kCancelCheckMs);
    QObject::connect(&check, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start();
    while (!done()) {
        if (m_cancel && m_cancel->load()) {
            m_outcome = Outcome::Cancelled;
            m_detail = QStringLiteral("cancelled");
            return false;
        }
        if (timeoutMs >= 0 && waited.elapsed() >= timeoutMs)
            return false;
        m_waitLoop = &loop;
        loop.exec();
        m_waitLoop = nullptr;
    }
    return true;
}

void ScreenCastPortal::onResponse(uint response, const QVariantMap &results)
{
    m_answered = true;
    m_response = response;
    m_results = results;
    if (m_waitLoop)
        m_waitLoop->quit();
}

void ScreenCastPortal::onSessionClosed()
{
    if (!m_sessionClosed)
        qCInfo(lcCapture, "capture: the desktop portal closed the screen-sharing session");
    m_sessionClosed = true;
}

void ScreenCastPortal::parseStreams(const QVariant &streams)
{
    if (!streams.canConvert<QDBusArgument>())
        return;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Stream stream;
        QVariantMap properties;
        arg.beginStructure();
        arg >> stream.nodeId >> properties;
        arg.endStructure();
        stream.positionPx = readPair(properties.value(QStringLiteral("position")));
        const QPoint size = readPair(properties.value(QStringLiteral("size")));
        stream.sizePx = QSize(size.x(), size.y());
        m_streams.append(stream);
    }
    arg.endArray();
}

int ScreenCastPortal::openPipeWireRemote()
{
    const QDBusMessage reply =
        callAndWait(portalCall(QStringLiteral("OpenPipeWireRemote"),
                               {QVariant::fromValue(QDBusObjectPath(m_sessionPath)), QVariantMap()}),
                    quickAnswerMs());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        m_detail = reply.errorMessage();
        return -1;
    }
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    // The message's own descriptor closes with it: a copy is handed out.
    const int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    if (fd < 0)
        m_detail = QStringLiteral("no descriptor in the answer");
    return fd;
}

bool ScreenCastPortal::sessionClosed()
{
    // The bus hands its signals to this thread as posted calls.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return m_sessionClosed;
}
