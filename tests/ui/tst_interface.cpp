// The interface's Qt Quick tests: every tst_*.qml of this folder, run against
// the compiled-in modules Tavrel.App and Tavrel.Backend.
#include "qt/qmlmodules.h"

#include <QObject>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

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
    }

public slots:
    // Where the modules' resources put their qmldir files; the test engine
    // does not look there by itself.
    void qmlEngineAvailable(QQmlEngine *engine) { engine->addImportPath(QStringLiteral("qrc:/qt/qml")); }

private:
    QTemporaryDir m_home;
};

QUICK_TEST_MAIN_WITH_SETUP(tavrel_interface, InterfaceTestSetup)
#include "tst_interface.moc"
