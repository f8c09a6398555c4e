// Crashes on purpose under the crash guard, for tst_crashguard.
//
//   crashguard_helper <dump folder> <mode> [arguments...]
//
// Every run appends its arguments as one JSON line to "runs.log" in the dump
// folder. Only the first run crashes; a later run (the relaunched copy) only
// leaves its line, which proves that it started and with which arguments.
// Modes: segv-main, segv-worker, abort-worker (a fatal Qt message),
// overflow-main (stack overflow), two-threads (two workers fault together).

#include "app/crashguard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Something a report must never contain: it stands for a stream key in memory.
volatile char g_secretInMemory[] = "live_424242_HelperSecretMustNotLeak";

// Read at run time, so the compiler cannot see (and drop) the bad store.
volatile quintptr g_unmappedAddress = 0;

void faultHere()
{
    *reinterpret_cast<volatile int *>(g_unmappedAddress) = 42;
}

int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    return recurse(depth + 1) + frame[0]; // not a tail call: every level keeps its frame
}

int countLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: crashguard_helper <folder> <mode> [arguments...]\n");
        return 2;
    }
    const QString folder = args.at(1);
    const QString mode = args.at(2);
    QDir().mkpath(folder);

    const QString runsPath = QDir(folder).filePath(QStringLiteral("runs.log"));
    QFile runs(runsPath);
    if (!runs.open(QIODevice::Append))
        return 3;
    runs.write(QJsonDocument(QJsonArray::fromStringList(args.mid(1))).toJson(QJsonDocument::Compact) + '\n');
    runs.close();
    if (countLines(runsPath) > 1)
        return 0;

    installCrashGuard(folder, args.mid(1));
    (void)g_secretInMemory[0];

    if (mode == QLatin1String("segv-main")) {
        faultHere();
    } else if (mode == QLatin1String("overflow-main")) {
        return recurse(0);
    } else if (mode == QLatin1String("segv-worker")) {
        std::thread(faultHere).join();
    } else if (mode == QLatin1String("abort-worker")) {
        std::thread([] { qFatal("helper: fatal message on a worker thread"); }).join();
    } else if (mode == QLatin1String("two-threads")) {
        std::atomic<int> ready{0};
        const auto crashTogether = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            faultHere();
        };
        std::thread first(crashTogether);
        std::thread second(crashTogether);
        first.join();
        second.join();
    }
    return 4; // unknown mode, or the crash did not happen
}
