#pragma once

// What the platform panels' Qt Quick tests share: the context object `kit`
// (the provider stand-in's record, a stub browser, a trap port for whatever
// an outside text makes a label fetch, frames for the encoder, the governor's
// audit file) and the set-up around it. A panel's own kit adds its provider
// and ingest. A test including this header adds `#include "moc_panelkit.cpp"`
// and `#include "moc_probes.cpp"`.

#include "delivery/streamencoder.h"
#include "qt/qmlmodules.h"
#include "tests/delivery/mediatestutil.h"
#include "tests/oauthstandin.h"
#include "tests/platforms/signintestkit.h"
#include "tests/ui/probes.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>

#include <functional>
#include <memory>

class PanelKit : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int trapPort READ trapPort CONSTANT)

public:
    ~PanelKit() override
    {
        for (const char *scheme : kBrowserSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // The stand-ins and the ingest listening, their addresses in the
    // environment; false when one did not start.
    virtual bool start() = 0;

    int trapPort() const { return m_trap.port(); }
    Q_INVOKABLE int trapHits() const { return m_trap.connections(); }

    // ---- The browser ---------------------------------------------------------

    Q_INVOKABLE QStringList openedUrls() const { return m_opened; }
    Q_INVOKABLE void clearOpened() { m_opened.clear(); }

    // ---- The stand-in's record -------------------------------------------------

    // Requests to a path: method, decoded query items and JSON body.
    Q_INVOKABLE QVariantList requests(const QString &path)
    {
        QVariantList found;
        for (const HttpStandInRequest &request : standIn().http().requestsTo(path.toUtf8())) {
            QVariantMap query;
            for (const auto &[name, value] : request.queryForm())
                query.insert(name, value);
            found.append(QVariantMap{{"method", QString::fromLatin1(request.method)},
                                     {"query", query},
                                     {"body", QJsonDocument::fromJson(request.body).toVariant()}});
        }
        return found;
    }
    Q_INVOKABLE void clearRequests() { standIn().http().clearRequests(); }
    Q_INVOKABLE QStringList violations() { return standIn().violations(); }

    // ---- The encoder -------------------------------------------------------------

    // Frames into the encoder 30 times a second while on (a moving picture).
    Q_INVOKABLE void feedFrames(QObject *encoderObject, bool on)
    {
        auto *encoder = qobject_cast<StreamEncoder *>(encoderObject);
        m_feed.reset();
        if (!on || !encoder)
            return;
        m_feed = std::make_unique<QTimer>();
        m_clock.start();
        QPointer<StreamEncoder> target(encoder);
        connect(m_feed.get(), &QTimer::timeout, this, [this, target] {
            if (target)
                target->onFrame(m_screen.render(m_frame++), m_screen.bytesPerLine(), 320, 240, m_clock.elapsed());
        });
        m_feed->start(33);
    }

    // ---- The governor's audit file --------------------------------------------

    Q_INVOKABLE QVariantList auditLines(const QString &path) const { return auditFileLines(path); }

public slots:
    // The default browser of this process: records, then lets the kit act.
    // A sign-in's page is read for the address it leads to.
    void openUrl(const QUrl &handed)
    {
        const QUrl forwarded = signintest::forwardedAddress(handed);
        const QUrl url = forwarded.isEmpty() ? handed : forwarded;
        m_opened << url.toString(QUrl::FullyEncoded);
        opened(url);
    }

protected:
    virtual OAuthStandIn &standIn() = 0;
    virtual void opened(const QUrl &) {}

    // Whether the trap listens; this kit becomes the browser.
    bool startTrapAndBrowser()
    {
        if (!m_trap.isListening())
            return false;
        for (const char *scheme : kBrowserSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
        return true;
    }

private:
    static constexpr const char *kBrowserSchemes[] = {"https", "http", "file"};

    ConnectionProbe m_trap; // whatever an outside text makes a label fetch arrives here
    QStringList m_opened;
    std::unique_ptr<QTimer> m_feed;
    QElapsedTimer m_clock;
    mediatest::SyntheticScreen m_screen{320, 240};
    int m_frame = 0;
};

// The Quick Test set-up of a panel test: the kit made once the application
// exists and handed to every engine as `kit`, private data folders, frames
// drawn on the GUI thread. A test's own set-up derives from it and adds its
// locale and time zone.
class PanelSetup : public QObject
{
    Q_OBJECT

public:
    PanelSetup(std::function<std::unique_ptr<PanelKit>()> makeKit, const char *startFailure)
        : m_makeKit(std::move(makeKit)), m_startFailure(startFailure)
    {
        keepQmlModulesLinked();
        // Frames drawn on the GUI thread. TestCase.waitForRendering listens
        // for frameSwapped with a QSignalSpy that lives on the GUI thread and
        // is gone when the wait returns; the threaded render loop emits that
        // signal on its render thread, which then wrote into the freed spy
        // now and then and corrupted the heap (glibc aborts rows later).
        qputenv("QSG_RENDER_LOOP", "basic");
        m_folders = std::make_unique<signintest::PrivateFolders>();
    }

public slots:
    void applicationAvailable()
    {
        m_kit = m_makeKit();
        if (!m_kit->start())
            qFatal("%s", m_startFailure);
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("kit"), m_kit.get());
    }
    void cleanupTestCase() { m_kit.reset(); }

private:
    std::function<std::unique_ptr<PanelKit>()> m_makeKit;
    const char *m_startFailure;
    std::unique_ptr<signintest::PrivateFolders> m_folders;
    std::unique_ptr<PanelKit> m_kit;
};
