#include "host/swayfocusedwindow.h"

#include "core/logcategories.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QtEndian>

#include <cstring>

namespace {

// i3 IPC: "i3-ipc", payload length and message type (both 32-bit, in the
// machine's byte order), then the JSON payload.
const QByteArray kMagic = QByteArrayLiteral("i3-ipc");
constexpr int kHeaderBytes = 14;
constexpr quint32 kSubscribe = 2;
constexpr quint32 kGetTree = 4;
constexpr quint32 kEventBit = 0x80000000u;
constexpr int kAnswerWaitMs = 1000;
// A sway that is gone is asked again no sooner than this.
constexpr qint64 kReconnectIntervalMs = 2000;
// Trees of a busy desktop are some hundred kilobytes; this only guards
// against a broken peer.
constexpr quint32 kMaxPayloadBytes = 64u * 1024 * 1024;
constexpr int kMaxTreeDepth = 64;

QByteArray message(quint32 type, const QByteArray &payload)
{
    QByteArray out = kMagic;
    const quint32 header[2] = {quint32(payload.size()), type};
    out.append(reinterpret_cast<const char *>(header), sizeof header);
    return out + payload;
}

// One whole message off the front of `buffer`: its type and payload; false
// while it is not all there.
bool takeMessage(QByteArray *buffer, quint32 *type, QByteArray *payload, bool *broken)
{
    if (buffer->size() < kHeaderBytes)
        return false;
    if (!buffer->startsWith(kMagic)) {
        *broken = true;
        return false;
    }
    quint32 header[2];
    std::memcpy(header, buffer->constData() + kMagic.size(), sizeof header);
    if (header[0] > kMaxPayloadBytes) {
        *broken = true;
        return false;
    }
    if (buffer->size() < kHeaderBytes + qsizetype(header[0]))
        return false;
    *type = header[1];
    *payload = buffer->mid(kHeaderBytes, header[0]);
    buffer->remove(0, kHeaderBytes + header[0]);
    return true;
}

bool isWindow(const QJsonObject &node)
{
    const QString type = node.value(QStringLiteral("type")).toString();
    return type == u"con" || type == u"floating_con";
}

// Depth first through both kinds of children; the focused node, if any.
std::optional<QJsonObject> findFocused(const QJsonObject &node, int depth)
{
    if (node.value(QStringLiteral("focused")).toBool())
        return node;
    if (depth >= kMaxTreeDepth)
        return std::nullopt;
    for (const char *key : {"nodes", "floating_nodes"}) {
        const QJsonArray children = node.value(QLatin1String(key)).toArray();
        for (const QJsonValue &child : children) {
            if (std::optional<QJsonObject> found = findFocused(child.toObject(), depth + 1))
                return found;
        }
    }
    return std::nullopt;
}

} // namespace

SwayFocusedWindow::SwayFocusedWindow(const QString &socketPath, QObject *parent) : QObject(parent), m_path(socketPath)
{
    ensureEvents();
}

SwayFocusedWindow::~SwayFocusedWindow() = default;

QString SwayFocusedWindow::focusedTitle(const QJsonObject &tree)
{
    const std::optional<QJsonObject> focused = findFocused(tree, 0);
    if (!focused || !isWindow(*focused))
        return {};
    return focused->value(QStringLiteral("name")).toString();
}

bool SwayFocusedWindow::ensureEvents()
{
    if (m_events && m_events->state() == QLocalSocket::ConnectedState)
        return true;
    if (m_lastAttempt.isValid() && m_lastAttempt.elapsed() < kReconnectIntervalMs)
        return false;
    m_lastAttempt.start();
    delete m_events;
    m_eventBuffer.clear();
    m_events = new QLocalSocket(this);
    connect(m_events, &QLocalSocket::readyRead, this, &SwayFocusedWindow::readEvents);
    m_events->connectToServer(m_path);
    if (!m_events->waitForConnected(kAnswerWaitMs)) {
        qCWarning(lcGovernor, "Privacy rule: cannot reach sway's IPC socket %s: %s", qPrintable(m_path),
                  qPrintable(m_events->errorString()));
        return false;
    }
    // Window events tell of focus and title changes; workspace ones of the
    // focus moving to an empty workspace.
    m_events->write(message(kSubscribe, QByteArrayLiteral("[\"window\",\"workspace\"]")));
    m_events->flush();
    return true;
}

bool SwayFocusedWindow::ensureQueries()
{
    if (m_queries && m_queries->state() == QLocalSocket::ConnectedState)
        return true;
    delete m_queries;
    m_queries = new QLocalSocket(this);
    m_queries->connectToServer(m_path);
    return m_queries->waitForConnected(kAnswerWaitMs);
}

std::optional<QString> SwayFocusedWindow::title(int maxUnits)
{
    ensureEvents(); // a sway that came back is listened to again
    if (!ensureQueries())
        return std::nullopt;
    m_queries->readAll(); // nothing is owed to us from before
    m_queries->write(message(kGetTree, {}));
    QByteArray buffer;
    quint32 type = 0;
    QByteArray payload;
    bool broken = false;
    while (!takeMessage(&buffer, &type, &payload, &broken)) {
        if (broken || !m_queries->waitForReadyRead(kAnswerWaitMs)) {
            m_queries->abort(); // a late answer must not be read as the next one's
            return std::nullopt;
        }
        buffer += m_queries->readAll();
    }
    QJsonParseError error;
    const QJsonDocument tree = QJsonDocument::fromJson(payload, &error);
    if (type != kGetTree || error.error != QJsonParseError::NoError || !tree.isObject())
        return std::nullopt;
    QString title = focusedTitle(tree.object());
    if (title.size() > maxUnits) {
        title.truncate(maxUnits);
        if (title.back().isHighSurrogate())
            title.chop(1); // never half a character
    }
    return title;
}

void SwayFocusedWindow::readEvents()
{
    m_eventBuffer += m_events->readAll();
    quint32 type = 0;
    QByteArray payload;
    bool broken = false;
    bool relevant = false;
    while (takeMessage(&m_eventBuffer, &type, &payload, &broken))
        relevant = relevant || (type & kEventBit);
    if (broken)
        m_events->abort(); // connected again on the next question
    if (relevant)
        emit changed();
}
