// Which scene graph draws the windows: the software renderer where OpenGL
// draws on the CPU or is missing, OpenGL on a GPU, and the user's choice
// (TAVREL_RENDERER, or Qt's own QT_QUICK_BACKEND) over the machine's.
#include "app/scenegraphbackend.h"

#include <QGuiApplication>
#include <QtTest>

// Table rows drive the pure chooser with the three inputs given directly, so they need no
// environment, while probesThisMachine alone asks the running X server for its real OpenGL
// renderer.
class TestSceneGraphBackend : public QObject
{
    Q_OBJECT

private slots:
    void choice_data();
    void choice();
    void probesThisMachine();
};

void TestSceneGraphBackend::choice_data()
{
    QTest::addColumn<QString>("requested"); // TAVREL_RENDERER
    QTest::addColumn<QString>("qtBackend"); // QT_QUICK_BACKEND
    // The renderer name as the OpenGL context reports it; an empty name stands for a machine where
    // no context could be made.
    QTest::addColumn<QString>("glRenderer");
    QTest::addColumn<bool>("software");

    const QString llvmpipe = QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)");
    const QString gpu = QStringLiteral("Mesa Intel(R) UHD Graphics 620 (KBL GT2)");
    // Rows with neither variable set leave the machine to decide: the known software rasterisers
    // all expect the software scene graph.
    QTest::addRow("llvmpipe") << ""
                              << "" << llvmpipe << true;
    QTest::addRow("softpipe") << ""
                              << ""
                              << "softpipe" << true;
    QTest::addRow("old swrast") << ""
                                << ""
                                << "Mesa DRI Software Rasterizer" << true;
    QTest::addRow("OpenSWR") << ""
                             << ""
                             << "SWR (LLVM 12.0.0, 256 bits)" << true;
    // With no OpenGL at all, the software renderer is expected too, since nothing else can draw.
    QTest::addRow("no OpenGL at all") << ""
                                      << ""
                                      << "" << true;
    QTest::addRow("a GPU") << ""
                           << "" << gpu << false;
    // The name contains "swrx" in lower case yet must count as a GPU, so the match for SWR cannot
    // be a loose substring or case-blind prefix test.
    QTest::addRow("a GPU named like SWR's prefix") << ""
                                                   << ""
                                                   << "AMD Radeon RX 6600 (swrx, radeonsi)" << false;
    QTest::addRow("auto, spelt out") << "auto"
                                     << "" << gpu << false;
    QTest::addRow("software asked on a GPU") << "software"
                                             << "" << gpu << true;
    // The request is expected to be trimmed and read without regard to case: " Software " picks
    // the software renderer even on a GPU.
    QTest::addRow("asked in capitals") << " Software "
                                       << "" << gpu << true;
    QTest::addRow("opengl asked on llvmpipe") << "opengl"
                                              << "" << llvmpipe << false;
    // A request the chooser does not know is ignored rather than refused; llvmpipe then decides,
    // which gives software.
    QTest::addRow("unknown request: by the machine") << "vulkan"
                                                     << "" << llvmpipe << true;
    // Qt's own variable overrides TAVREL_RENDERER in both directions: "software" wins over
    // "opengl", and "rhi" means not software even on llvmpipe.
    QTest::addRow("Qt's variable wins: software") << "opengl"
                                                  << "software" << gpu << true;
    QTest::addRow("Qt's variable wins: rhi") << "software"
                                             << "rhi" << llvmpipe << false;
}

void TestSceneGraphBackend::choice()
{
    QFETCH(QString, requested);
    QFETCH(QString, qtBackend);
    QFETCH(QString, glRenderer);
    QFETCH(bool, software);
    const SceneGraphChoice choice = chooseSceneGraphBackend(requested, qtBackend, glRenderer);
    QCOMPARE(choice.backend == SceneGraphBackend::Software, software);
    // Every choice, whichever rule picked it, must carry a reason that can be shown to the user.
    QVERIFY(!choice.reason.isEmpty());
}

void TestSceneGraphBackend::probesThisMachine()
{
    // The test's X server has no GPU: Mesa's software rasteriser answers.
    if (QGuiApplication::platformName() != u"xcb")
        QSKIP("needs the X11 platform");
    const QString renderer = probeGlRenderer();
    QVERIFY2(!renderer.isEmpty(), "no OpenGL context on the test's X server");
    qInfo("OpenGL renderer: %s", qPrintable(renderer));
    // The applied backend is compared only when neither variable is set, because a user's choice
    // would otherwise override the machine's answer being checked.
    if (qEnvironmentVariableIsEmpty("TAVREL_RENDERER") && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        QCOMPARE(applySceneGraphBackend().backend,
                 isSoftwareRasteriser(renderer) ? SceneGraphBackend::Software : SceneGraphBackend::OpenGL);
}

// QTEST_MAIN creates a GUI application here, unlike the GUI-less tests, because the platform name
// and the OpenGL probe need one.
QTEST_MAIN(TestSceneGraphBackend)
#include "tst_scenegraphbackend.moc"
