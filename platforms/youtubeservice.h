#pragma once

#include "actions/actiongate.h"
#include "core/replyjson.h"
#include "delivery/youtubepublish.h"
#include "platforms/youtubeauth.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The operator's client of the YouTube Data API (v3) for live broadcasts:
// lists the signed-in channel's broadcasts, selects one or prepares a new one
// (broadcast, stream, binding), hands the bound stream's RTMPS ingest to the
// YouTube publisher, and keeps the broadcast, its ingest health and its live
// chat for the YouTube panel. Every change on YouTube (prepare, update, chat,
// transitions) is a "YouTubeAction" that the governor decides first; it comes
// back through executeApproved.
//
// Tokens are never kept here: each request asks the sign-in whether it may
// go (readyForRequest) and reads the access token at that moment. Replies are
// matched to the sign-in, selection and chat session they were sent in by
// generation counters; a reply that no longer belongs is dropped unread.
// Every status text passes secret redaction; the stream name is registered
// as a secret before anything else sees it.
//
// GUI thread only: requests, replies and the health and chat timers all run
// on the event loop.
class YouTubeService : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(YouTubeAuth *auth READ auth WRITE setAuth NOTIFY wiringChanged FINAL)
    Q_PROPERTY(ActionGate *governor READ governor WRITE setGovernor NOTIFY wiringChanged FINAL)
    Q_PROPERTY(YouTubePublish *publisher READ publisher WRITE setPublisher NOTIFY wiringChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY changed FINAL)
    Q_PROPERTY(QString status READ status NOTIFY changed FINAL)
    Q_PROPERTY(QVariantList broadcasts READ broadcasts NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap broadcast READ broadcast NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap health READ health NOTIFY changed FINAL)
    Q_PROPERTY(QVariantList messages READ messages NOTIFY changed FINAL)
    Q_PROPERTY(bool chatConnected READ chatConnected NOTIFY changed FINAL)
    Q_PROPERTY(bool prepared READ prepared NOTIFY changed FINAL)

public:
    static constexpr int kTransferTimeoutMs = 15000;
    static constexpr int kHealthIntervalMs = 30000;
    static constexpr int kMinChatPollMs = 5000;
    static constexpr int kDefaultChatPollMs = 10000;
    static constexpr int kMaxMessages = 200;
    static constexpr int kMaxSeenIds = 1000;
    static constexpr int kMaxMessageChars = 2000;
    // Broadcasts asked for in one listing, and the most kept of an answer.
    static constexpr int kBroadcastPageSize = 50;
    // The most configuration issues of a stream's health kept.
    static constexpr int kMaxConfigurationIssues = 20;
    static constexpr int kMaxPayloadChars = 16000;
    static inline const QString kWatchUrl = QStringLiteral("https://www.youtube.com/watch");

    explicit YouTubeService(QObject *parent = nullptr);
    ~YouTubeService() override;

    YouTubeAuth *auth() const { return m_auth; }
    void setAuth(YouTubeAuth *auth);
    ActionGate *governor() const { return m_governor; }
    void setGovernor(ActionGate *governor);
    YouTubePublish *publisher() const { return m_publisher; }
    void setPublisher(YouTubePublish *publisher);

    bool busy() const { return m_pendingRequests > 0 || m_preparing; }
    QString status() const { return m_status; }
    QVariantList broadcasts() const { return m_broadcasts; }
    QVariantMap broadcast() const { return m_broadcast; }
    QVariantMap health() const { return m_health; }
    QVariantList messages() const { return m_messages; }
    bool chatConnected() const { return m_chatConnected; }
    bool prepared() const { return m_ingestReady && !m_broadcastId.isEmpty() && !m_streamId.isEmpty(); }

    // Lists the channel's broadcasts (the first page of 50).
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void selectBroadcast(const QString &id);
    // Forgets the selection here; nothing is deleted on YouTube.
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void refreshHealth();
    Q_INVOKABLE void connectChat();
    Q_INVOKABLE void disconnectChat();
    Q_INVOKABLE void clearMessages();
    // "prepare", "update", "chat" or "transition": validated, then handed to
    // the governor as the operator's "YouTubeAction".
    Q_INVOKABLE void requestAction(const QString &operation, const QVariantMap &args);

    // The governor runs an allowed "YouTubeAction" here with its payload,
    // {"operation", "args", "broadcastId"}, at once or after approval.
    void executeApproved(const QString &payload);

    // Test seam: the time a transfer may stall before it fails.
    void setTransferTimeoutMsForTesting(int ms);

    // The request bodies and the maps the panel shows; pure functions.
    static QJsonObject broadcastBody(const QJsonObject &args);
    static QJsonObject streamBody(const QString &title);
    static QVariantMap broadcastToMap(const QJsonObject &resource);
    // What the panel shows of a liveStream's "status": its stream status and
    // its health's status and configuration issues (reason, description).
    static QVariantMap healthOf(const QJsonObject &status);
    static QVariantMap messageToMap(const QJsonObject &resource);
    // The operation's rules; false with the operator's text in `error`.
    static bool validateAction(const QString &operation, const QJsonObject &args, QString *error);

signals:
    void wiringChanged();
    void changed();
    void chatSent(const QString &text);
    // Once per answered request that still belongs: its label and whether
    // the HTTP exchange succeeded.
    void actionFinished(const QString &operation, bool success);

private:
    using Query = QList<QPair<QString, QString>>;
    using Callback = std::function<void(const QJsonObject &)>;

    bool sendRequest(const QByteArray &method, const QString &path, const Query &query, const QJsonObject &body,
                     const QString &label, Callback callback);
    // What a reply said besides its body, kept while the body is parsed.
    struct ReplyFacts
    {
        int httpStatus = 0;
        bool transferOk = false;
        bool tooLarge = false;
        bool empty = true;
        QString errorText;
    };
    void handleReply(QNetworkReply *reply, quint64 signInGeneration, quint64 selectionGeneration, const QString &label,
                     const Callback &callback);
    void finishReply(const ReplyFacts &facts, const replyjson::Parsed &parsed, quint64 signInGeneration,
                     quint64 selectionGeneration, const QString &label, const Callback &callback);
    void resetState();
    // Follows the sign-in: signed out resets everything.
    void followSignIn();
    void setStatus(const QString &text);

    void prepare(const QJsonObject &args);
    void loadStream();
    void handOffIngest(const QJsonObject &answer);
    void pollChat();
    void onChatPage(const QJsonObject &page, quint64 chatGeneration);
    void stopChat(); // the chat side of disconnectChat, without the signal

    void executeUpdate(const QJsonObject &args);
    void executeChat(const QJsonObject &args);
    void executeTransition(const QString &state);

    QNetworkAccessManager *m_network = nullptr; // child
    QTimer *m_healthTimer = nullptr;            // child
    QTimer *m_chatTimer = nullptr;              // child
    QPointer<YouTubeAuth> m_auth;
    QPointer<ActionGate> m_governor;
    QPointer<YouTubePublish> m_publisher;
    QList<QMetaObject::Connection> m_authConnections;

    QString m_apiBase;
    QString m_status;
    QVariantList m_broadcasts;
    QVariantMap m_broadcast;
    QVariantMap m_health;
    QVariantList m_messages;
    QSet<QString> m_seenMessageIds;
    QString m_broadcastId;
    QString m_streamId;
    QString m_liveChatId;
    QString m_pageToken;
    bool m_chatConnected = false;
    bool m_ingestReady = false;
    bool m_preparing = false;
    quint64 m_signInGeneration = 0;
    quint64 m_selectionGeneration = 0;
    quint64 m_chatGeneration = 0;
    int m_pendingRequests = 0;
};
