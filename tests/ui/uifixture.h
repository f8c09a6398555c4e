#pragma once

// What the interface's Qt Quick tests reach outside QML, as the context
// property "fixture": the local AI stand-in the LocalAi elements find at
// start, the file and web-page opener, the clipboard, the governor's audit
// file and a scripted desktop for the monitor captures.

#include "capture/desktopduplicator.h"
#include "capture/phonecamera.h"
#include "tests/aistandin.h"
#include "tests/capture/scriptedgrabber.h"
#include "tests/ui/probes.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QObject>
#include <QUrl>
#include <QVariantList>

class UiFixture : public QObject
{
    Q_OBJECT

public:
    // Once the application exists (sockets need its event loop), before any
    // engine: the stand-in addresses are read when the objects are made.
    void start()
    {
        if (!m_ollama.listen() || !m_lmStudio.listen())
            qFatal("ui fixture: cannot listen on 127.0.0.1");
        qputenv("TAVREL_TEST_OLLAMA_URL", m_ollama.url().toUtf8());
        qputenv("TAVREL_TEST_LMSTUDIO_URL", m_lmStudio.url().toUtf8());
        m_lmStudio.route("/v1/models", AiStandInReply::json({{"error", "no server"}}, 404));
        serveModels({});
        // Files, and web pages a test opens (no browser starts).
        for (const QString &scheme : kOpenedSchemes)
            QDesktopServices::setUrlHandler(scheme, this, "openUrl");
    }

    // Before the application goes.
    void stop()
    {
        for (const QString &scheme : kOpenedSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // The folder the data folders of the program are in.
    Q_INVOKABLE QString dataHome() const { return qEnvironmentVariable("XDG_DATA_HOME"); }
    // Moves the data folders into a new folder of this name beside the
    // current one (a name may hold spaces and "#", as a real home may), for
    // what is written from now on; returns the folder to go back to.
    Q_INVOKABLE QString moveDataHome(const QString &name)
    {
        const QString previous = dataHome();
        const QString next = QFileInfo(previous).dir().filePath(name);
        QDir().mkpath(next);
        qputenv("XDG_DATA_HOME", next.toUtf8());
        return previous;
    }
    Q_INVOKABLE void restoreDataHome(const QString &folder) { qputenv("XDG_DATA_HOME", folder.toUtf8()); }

    // The Ollama side's models: maps with "name", "resident" and "vision".
    Q_INVOKABLE void serveModels(const QVariantList &models)
    {
        QList<AiStandIn::OllamaModel> table;
        for (const QVariant &entry : models) {
            const QVariantMap model = entry.toMap();
            AiStandIn::OllamaModel ollama;
            ollama.name = model.value(QStringLiteral("name")).toString();
            ollama.sizeBytes = 4.1e9;
            ollama.resident = model.value(QStringLiteral("resident")).toBool();
            if (model.value(QStringLiteral("vision")).toBool())
                ollama.capabilities << QStringLiteral("vision");
            table << ollama;
        }
        m_ollama.serveOllama(table);
    }
    // Every chat answer from now on: this text, after delayMs.
    Q_INVOKABLE void scriptAnswer(const QString &text, int delayMs)
    {
        m_ollama.scriptChat({AiStandInReply::json(aiwire::chatText(text)).delayed(delayMs)});
    }
    Q_INVOKABLE int chatCount() const { return m_ollama.countTo("/v1/chat/completions"); }
    // Whether the latest question carried a picture.
    Q_INVOKABLE bool lastChatHadImage() const
    {
        const QList<AiStandInRequest> chats = m_ollama.requestsTo("/v1/chat/completions");
        return !chats.isEmpty() && chats.last().body.contains("\"image_url\"");
    }
    Q_INVOKABLE QString lastChatBody() const
    {
        const QList<AiStandInRequest> chats = m_ollama.requestsTo("/v1/chat/completions");
        return chats.isEmpty() ? QString() : QString::fromUtf8(chats.last().body);
    }

    Q_INVOKABLE QStringList openedUrls() const { return m_opened; }
    Q_INVOKABLE QString localFileOf(const QString &url) const { return QUrl(url).toLocalFile(); }
    Q_INVOKABLE bool isFile(const QString &path) const { return QFileInfo(path).isFile(); }

    Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE void clearClipboard() { QGuiApplication::clipboard()->setText(QString()); }

    // The audit file's lines, each as its JSON object.
    Q_INVOKABLE QVariantList auditLines(const QString &path) const { return auditFileLines(path); }

    // Capture runs started from now on play a script instead of reading the
    // display: "open" "ok", "declined" (the user said no to the desktop's
    // dialog), "held" (the dialog stays up until the capture stops) or
    // "away" (a desktop service is away, as "failure" says, until the
    // capture stops), "steps" as scriptedgrabber.h names them, one a word,
    // and "failure", the desktop's words for its end.
    Q_INVOKABLE void scriptCapture(const QVariantMap &script)
    {
        auto played = std::make_shared<GrabberScript>();
        played->asksTheDesktop = true;
        const QString open = script.value(QStringLiteral("open")).toString();
        if (open == u"declined")
            played->openResult = MonitorGrabber::OpenResult::Declined;
        played->holdOpen = open == u"held";
        played->serviceAway = open == u"away";
        for (const QString &name : script.value(QStringLiteral("steps")).toString().split(u' ', Qt::SkipEmptyParts))
            played->steps.append(grabberStepNamed(name));
        played->failure = script.value(QStringLiteral("failure")).toString();
        DesktopDuplicator::setGrabberFactoryForTesting([played] { return std::make_unique<ScriptedGrabber>(played); });
    }
    // The display again, for the runs started from now on.
    Q_INVOKABLE void unscriptCapture() { DesktopDuplicator::setGrabberFactoryForTesting({}); }

    // The network that phone camera links are made for from now on: one
    // Wi-Fi link with this address, or, when empty, loopback alone (a
    // computer with no network address). unsetPhoneNetwork() gives the
    // system's back.
    Q_INVOKABLE void setPhoneNetwork(const QString &address)
    {
        PhoneCamera::InterfaceInfo loopback;
        loopback.humanReadableName = QStringLiteral("lo");
        loopback.type = QNetworkInterface::Loopback;
        loopback.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::IsLoopBack;
        loopback.addresses << QHostAddress(QHostAddress::LocalHost);
        QList<PhoneCamera::InterfaceInfo> interfaces{loopback};
        if (!address.isEmpty()) {
            PhoneCamera::InterfaceInfo wifi;
            wifi.humanReadableName = QStringLiteral("wlan0");
            wifi.type = QNetworkInterface::Wifi;
            wifi.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
            wifi.addresses << QHostAddress(address);
            interfaces << wifi;
        }
        PhoneCamera::setInterfacesForTesting([interfaces] { return interfaces; });
    }
    Q_INVOKABLE void unsetPhoneNetwork() { PhoneCamera::setInterfacesForTesting({}); }

    // Qt.locale() in QML is the default locale.
    Q_INVOKABLE void setDefaultLocale(const QString &name) { QLocale::setDefault(QLocale(name)); }

public slots:
    void openUrl(const QUrl &url) { m_opened << url.toString(QUrl::FullyEncoded); }

private:
    static inline const QStringList kOpenedSchemes{QStringLiteral("file"), QStringLiteral("http"),
                                                   QStringLiteral("https")};

    AiStandIn m_ollama;
    AiStandIn m_lmStudio;
    QStringList m_opened;
};
