#pragma once

// QTEST_MAIN and QTEST_GUILESS_MAIN for test programs that reach the sound
// server through Qt Multimedia (device lists, audio sources, cameras): they
// end like the application, through endProcess once the test object and the
// application object are gone. Returning from main would run Qt Multimedia's
// exit-time PulseAudio teardown, which can abort in libpulse after every
// test has passed (see host/processend.h).

#include "host/processend.h"

#include <QtTest>

#define TAVREL_TEST_MAIN_WRAPPER(TestObject, ...)                                                                      \
    static int tavrelRunTests(int argc, char *argv[])                                                                  \
    {                                                                                                                  \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                             \
        __VA_ARGS__                                                                                                    \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }                                                                                                                  \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        endProcess(tavrelRunTests(argc, argv));                                                                        \
    }

#define TAVREL_TEST_MAIN(TestObject) TAVREL_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define TAVREL_TEST_GUILESS_MAIN(TestObject) TAVREL_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))

// QUICK_TEST_MAIN_WITH_SETUP, ending the same way (tests/CMakeLists.txt
// knows a Qt Quick Test program by this name too).
#define TAVREL_QUICK_TEST_MAIN_WITH_SETUP(name, QuickTestSetupClass)                                                   \
    static int tavrelRunQuickTests(int argc, char **argv)                                                              \
    {                                                                                                                  \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        QuickTestSetupClass setup;                                                                                     \
        return quick_test_main_with_setup(argc, argv, #name, QUICK_TEST_SOURCE_DIR, &setup);                           \
    }                                                                                                                  \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        endProcess(tavrelRunQuickTests(argc, argv));                                                                   \
    }
