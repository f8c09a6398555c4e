// The interface's Qt Quick tests: every tst_*.qml of this folder, run against
// the compiled-in modules Tavrel.App and Tavrel.Backend.
#include "qt/qmlmodules.h"
#include "uifixture.h"

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

class InterfaceTestSetup : public QObject
{
    Q_OBJECT

public:
    InterfaceTestSetup() { keepQmlModulesLinked(); }

public slots:
    void applicationAvailable() { m_fixture.start(); }
    // Where the modules' resources put their qmldir files; the test engine
    // does not look there by itself.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &m_fixture);
    }
    void cleanupTestCase() { m_fixture.stop(); }

private:
    UiFixture m_fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(tavrel_interface, InterfaceTestSetup)
#include "moc_uifixture.cpp"
#include "tst_interface.moc"
