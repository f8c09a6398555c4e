// The interface's Qt Quick tests: every tst_*.qml of this folder, run against
// the compiled-in modules Tavrel.App and Tavrel.Backend.
#include "app/browserguardinterceptor.h"
#include "qt/qmlmodules.h"
#include "tests/ui/interfacetestkit.h"

#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <QtWebEngineQuick/QQuickWebEngineProfile>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

class InterfaceTestSetup : public QObject
{
    Q_OBJECT

public:
    InterfaceTestSetup()
    {
        keepQmlModulesLinked();
        // The backend objects the tests create keep files (the audit log,
        // recordings, passwords): in a home of this run's own, never the user's.
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
            qputenv("QT_MEDIA_BACKEND", "ffmpeg");
        // As the application runs: OpenGL, and the web engine set up before
        // the application object exists (browser sources).
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        QtWebEngineQuick::initialize();
        registerInterfaceTestKit();
    }

public slots:
    // Where the modules' resources put their qmldir files; the test engine
    // does not look there by itself.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Browser sources run under the application's request guard.
        QQuickWebEngineProfile *profile = QQuickWebEngineProfile::defaultProfile();
        profile->setUrlRequestInterceptor(new BrowserGuardInterceptor(engine));
        profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
    }

private:
    QTemporaryDir m_home;
};

QUICK_TEST_MAIN_WITH_SETUP(tavrel_interface, InterfaceTestSetup)
#include "moc_interfacetestkit.cpp"
#include "tst_interface.moc"
