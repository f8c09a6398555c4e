// The interface's Qt Quick tests: every tst_*.qml of this folder, run against
// the compiled-in modules Tavrel.App and Tavrel.Backend, with a real shell
// controller as the AppControl singleton and a home folder of their own (the
// settings file, the audit log and the desktop folder live there).
//
// Besides the test kit's types, two helpers as context properties:
// - `logWatch` keeps every message the program logs, so a test can say that
//   no binding loop was reported;
// - `connectionProbe` is a loopback TCP server that only counts connections:
//   a text that must be shown literally may name it in an image address, and
//   any connection means the text was read as markup.
#include "app/appcontrol.h"
#include "app/browserguardinterceptor.h"
#include "app/scenegraphbackend.h"
#include "capture/gpudiscovery.h"
#include "qt/qmlmodules.h"
#include "tests/processendtestmain.h"
#include "tests/ui/interfacetestkit.h"
#include "tests/ui/probes.h"
#include "uifixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <QtWebEngineQuick/QQuickWebEngineProfile>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>

class LogWatch : public QObject
{
    Q_OBJECT

public:
    LogWatch()
    {
        s_watch = this;
        install();
    }
    ~LogWatch() override
    {
        qInstallMessageHandler(s_previous);
        s_watch = nullptr;
    }

    // Puts the watch in front again: the test runner installs its own
    // handler when the first test case starts, after this object was made
    // (and after the first file's engine); every look at the lines does it
    // too, so a test that counts before and after sees what came between.
    void install()
    {
        const QtMessageHandler current = qInstallMessageHandler(&LogWatch::handle);
        if (current != &LogWatch::handle)
            s_previous = current;
    }

    // The logged lines that contain the text, since the start.
    Q_INVOKABLE int count(const QString &text)
    {
        install();
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (const QString &line : m_lines)
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The runner's handler hands a message back to the handler it
        // replaced once it has stopped logging: once round is enough.
        static thread_local bool inside = false;
        if (inside) {
            fprintf(stderr, "%s\n", qPrintable(message));
            return;
        }
        inside = true;
        if (s_watch) {
            QMutexLocker lock(&s_watch->m_mutex);
            s_watch->m_lines << message;
        }
        if (s_previous)
            s_previous(type, context, message);
        inside = false;
    }

    static inline LogWatch *s_watch = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

class InterfaceTestSetup : public QObject
{
    Q_OBJECT

public:
    InterfaceTestSetup()
    {
        keepQmlModulesLinked();
        // Before the application exists, so every standard path follows.
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
            qputenv("QT_MEDIA_BACKEND", "ffmpeg");
        // As the application runs: the web engine set up before the
        // application object exists (browser sources), and the scene graph
        // chosen once it does.
        // Frames drawn on the GUI thread: TestCase.waitForRendering's spy on
        // frameSwapped lives there and is freed when the wait returns, and
        // the threaded render loop's late emissions wrote into it.
        qputenv("QSG_RENDER_LOOP", "basic");
        QtWebEngineQuick::initialize();
        registerInterfaceTestKit();
        // The interface follows the encoder probe's state, not FFmpeg's
        // trials (the probe's own test runs those): every discovery here
        // finds no working hardware encoder as soon as its probe starts.
        GpuDiscovery::setEncoderProbeForTesting([] { return QStringList(); });
    }

public slots:
    // The fixture's sockets need the application's event loop.
    void applicationAvailable()
    {
        applySceneGraphBackend();
        m_fixture.start();
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // Where the modules' resources put their qmldir files; the test engine
        // does not look there by itself.
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &m_fixture);
        // Browser sources run under the application's request guard.
        QQuickWebEngineProfile *profile = QQuickWebEngineProfile::defaultProfile();
        profile->setUrlRequestInterceptor(new BrowserGuardInterceptor(engine));
        profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);

        new AppControl(engine, {QCoreApplication::applicationFilePath()}, engine);
        if (!m_probe)
            m_probe = std::make_unique<ConnectionProbe>();
        engine->rootContext()->setContextProperty(QStringLiteral("testHome"), m_home.path());
        m_logWatch.install();
        engine->rootContext()->setContextProperty(QStringLiteral("logWatch"), &m_logWatch);
        engine->rootContext()->setContextProperty(QStringLiteral("connectionProbe"), m_probe.get());
    }
    void cleanupTestCase() { m_fixture.stop(); }

private:
    // A real home may hold "#" (and a URL made of a path must escape it).
    QTemporaryDir m_home{QDir::tempPath() + QStringLiteral("/tavrel-ui-#XXXXXX")};
    LogWatch m_logWatch;
    std::unique_ptr<ConnectionProbe> m_probe; // made once the application exists
    UiFixture m_fixture;
};

TAVREL_QUICK_TEST_MAIN_WITH_SETUP(tavrel_interface, InterfaceTestSetup)
#include "moc_interfacetestkit.cpp"
#include "moc_probes.cpp"
#include "moc_uifixture.cpp"
#include "tst_interface.moc"
