#pragma once

#include "actions/actiongate.h"
#include "core/replyjson.h"
#include "platforms/twitchauth.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The signed-in broadcaster's Twitch channel over the Helix API: channel
// information, the live stream and chat settings (every 60 s while signed
// in), the latest poll and prediction, category search, and the operator's
// changes (title and category, markers, clips, chat modes, announcements,
// raids, polls, predictions).
//
// No change goes to Twitch from here directly: `requestAction` validates it
// and hands it to the governor as a "ManageTwitchChannel" action whose target
// is a compact JSON payload {"args", "operation"}; only when the policy
// allows it does the governor give the payload back to `executeApproved`,
// which validates it again (an agent's payload may have waited in the
// approval list) and sends it. `executeApproved` is deliberately neither a
// slot nor invokable, so nothing in QML can go around the governor.
//
// Of Twitch's answers only the members the panel reads are kept, each text
// cut to a line: the maps are converted into script objects by every
// binding that reads them, at every change signal, and a reply of a few
// megabytes that is one object of a few hundred thousand members must cost
// no more than an ordinary one.
//
// No token is kept here: each request reads the access token, client id and
// user id of the linked sign-in as it is sent. Replies are matched to the
// sign-in (and a search to the latest search) they were sent under; a stale
// one is dropped. Every status text passes secret redaction. GUI thread only.
class TwitchChannel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(TwitchAuth *auth READ auth WRITE setAuth NOTIFY wiringChanged FINAL)
    Q_PROPERTY(ActionGate *governor READ governor WRITE setGovernor NOTIFY wiringChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY changed FINAL)
    Q_PROPERTY(QString status READ status NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap channel READ channel NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap stream READ stream NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap chatSettings READ chatSettings NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap poll READ poll NOTIFY changed FINAL)
    Q_PROPERTY(QVariantMap prediction READ prediction NOTIFY changed FINAL)
    Q_PROPERTY(QVariantList categories READ categories NOTIFY changed FINAL)
    Q_PROPERTY(QString clipUrl READ clipUrl NOTIFY changed FINAL)
    // What `hasScope` answers from: the linked sign-in's scopes while it is
    // signed in, else empty. Announced whenever that answer may change (a new
    // link, a sign-in or sign-out, other scopes), so that QML bindings calling
    // `hasScope` can depend on it.
    Q_PROPERTY(QStringList grantedScopes READ grantedScopes NOTIFY grantsChanged FINAL)

public:
    static constexpr int kRefreshIntervalMs = 60000;
    static constexpr int kTransferTimeoutMs = 15000;
    // Longest payload `executeApproved` takes (the governor refuses longer ones too).
    static constexpr int kMaxPayloadChars = 4096;
    // Longest failure message shown from a reply.
    static constexpr int kMaxMessageChars = 240;
    static constexpr int kMinSearchChars = 2;
    static constexpr int kMaxSearchChars = 100;
    // Categories asked for in one search, and the most kept of an answer.
    static constexpr int kSearchResults = 20;
    // The most choices of a poll and outcomes of a prediction kept (Twitch
    // allows 5 and 10).
    static constexpr int kMaxChoices = 10;
    // Where a clip's edit address must point before it is offered to open.
    static inline const QString kClipsHost = QStringLiteral("clips.twitch.tv");

    explicit TwitchChannel(QObject *parent = nullptr);
    ~TwitchChannel() override;

    // The OAuth scopes the channel operations need, in the order the sign-in asks for them.
    static QStringList channelScopes();

    TwitchAuth *auth() const { return m_auth; }
    void setAuth(TwitchAuth *auth);
    ActionGate *governor() const { return m_governor; }
    void setGovernor(ActionGate *governor);

    bool busy() const { return m_pendingRequests > 0; }
    QString status() const { return m_status; }
    QVariantMap channel() const { return m_channel; }
    QVariantMap stream() const { return m_stream; }
    QVariantMap chatSettings() const { return m_chatSettings; }
    QVariantMap poll() const { return m_poll; }
    QVariantMap prediction() const { return m_prediction; }
    QVariantList categories() const { return m_categories; }
    QString clipUrl() const { return m_clipUrl; }
    QStringList grantedScopes() const { return m_grantedScopes; }
    // The Helix base every request goes to (a loopback test base, or Twitch's).
    QString helixBase() const { return m_helixBase; }

    // Signed in, and (for a non-empty scope) that scope granted.
    Q_INVOKABLE bool hasScope(const QString &scope) const;
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void searchCategories(const QString &query);
    Q_INVOKABLE void refreshEngagement();
    Q_INVOKABLE void requestAction(const QString &operation, const QVariantMap &args);

    // The governor's road back in: an allowed "ManageTwitchChannel" target.
    void executeApproved(const QString &payload);

    // Whether the operation and its arguments may be sent; the message for
    // the operator in `error` when not.
    static bool validateAction(const QString &operation, const QJsonObject &args, QString *error = nullptr);
    // A string member, not blank once trimmed, at most `limit` characters as it stands.
    static bool requireText(const QJsonObject &args, const QString &member, int limit);

    void setTransferTimeoutMsForTesting(int ms);

signals:
    void wiringChanged();
    void changed();
    // `operation` is the label of the Helix request that ended ("Create poll", "Refresh", ...).
    void actionFinished(const QString &operation, bool success);
    void grantsChanged();

private:
    using Query = QList<QPair<QString, QString>>;
    using OnSuccess = std::function<void(const QJsonObject &)>;

    void sendHelix(const QByteArray &verb, const QString &path, const Query &query, const QJsonObject &body,
                   const QString &scope, const QString &label, OnSuccess onSuccess = {});
    // What a Helix reply said besides its body, kept while the body is parsed.
    struct HelixAnswer
    {
        int httpStatus = 0;
        bool transferFailed = false;
        bool tooLarge = false;
        bool blank = true; // no body, or only white space
        QString errorText;
        QString reasonPhrase;
    };
    void onHelixReply(QNetworkReply *reply, quint64 generation, const QString &label, const OnSuccess &onSuccess);
    void finishHelix(const HelixAnswer &answer, const replyjson::Parsed &parsed, quint64 generation,
                     const QString &label, const OnSuccess &onSuccess);
    void setStatus(const QString &text);
    void onAuthChanged();
    void updateGrants();
    void sendApproved(const QString &operation, const QJsonObject &args, const QString &userId);
    void startRaid(const QString &login, const QString &userId);
    void takeClip(const QJsonObject &reply);
    // The first element of a reply's "data" array; empty when there is none.
    static QJsonObject firstOfData(const QJsonObject &reply);
    // What the panel shows of Twitch's objects: the members it reads, none
    // of the others (see replyjson::scalarMembers).
    static QVariantMap channelOf(const QJsonObject &reply);
    static QVariantMap streamOf(const QJsonObject &reply);
    static QVariantMap chatSettingsOf(const QJsonObject &reply);
    static QVariantMap pollOf(const QJsonObject &reply);
    static QVariantMap predictionOf(const QJsonObject &reply);
    static QVariantList categoriesOf(const QJsonObject &reply);

    QNetworkAccessManager *m_network = nullptr; // child
    QPointer<TwitchAuth> m_auth;
    QPointer<ActionGate> m_governor;
    QTimer *m_refreshTimer = nullptr; // child
    qint32 m_pendingRequests = 0;
    quint64 m_authGeneration = 0;
    quint64 m_searchGeneration = 0;
    const QString m_helixBase;
    QString m_status;
    QString m_clipUrl;
    QVariantMap m_channel;
    QVariantMap m_stream;
    QVariantMap m_chatSettings;
    QVariantMap m_poll;
    QVariantMap m_prediction;
    QVariantList m_categories;
    bool m_grantsSignedIn = false;
    QStringList m_grantedScopes;
};
