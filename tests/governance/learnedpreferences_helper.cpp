// Saves the learned preferences at the given path over and over, printing
// "saved <n>" after each save, until it is killed. The test kills it at
// varying points to show that a crash never leaves a damaged or missing file.
#include "governance/learnedpreferences.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: learnedpreferences_helper <preferences file>\n", stderr);
        return 2;
    }

    LearnedPreferences preferences;
    preferences.setFilePath(QString::fromLocal8Bit(argv[1]));
    preferences.load(); // the test seeds a large file so each save takes a while

    StreamAction action;
    action.type = ActionType::SetBitrate;
    for (int n = 1;; ++n) {
        action.value = n;
        preferences.learn(QStringLiteral("manual"), action);
        if (!preferences.save())
            return 1;
        std::printf("saved %d\n", n);
        std::fflush(stdout);
    }
}
