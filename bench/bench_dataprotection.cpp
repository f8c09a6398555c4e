// What data protection costs a streamer: the first unprotect of a run (the
// token file loaded at start-up, on the GUI thread, with a cold keyring
// connection) and a warm token-file save, each against GNOME Keyring and
// against the key file. A save that pays a keyring round trip shows here.
//
// Every iteration is one run of dataprotection_helper in a private session
// (its own HOME and bus); the time is the helper's own measure of the call,
// without process start-up. Run it as
//   scripts/with-test-services.sh build/bench/bench_dataprotection

#include "tests/host/keyringsession.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using Kind = KeyringSession::Kind;

// The helper's "<name>=N" figure in microseconds; -1 when it failed.
qint64 runHelper(const KeyringSession &session, const QStringList &args, const char *figure)
{
    QProcess helper;
    helper.setProcessEnvironment(session.environment());
    helper.start(KeyringSession::helperPath(QStringLiteral("dataprotection_helper")), args);
    if (!helper.waitForFinished(30000) || helper.exitCode() != 0)
        return -1;
    const QString output = QString::fromUtf8(helper.readAllStandardOutput() + helper.readAllStandardError());
    const QRegularExpressionMatch match =
        QRegularExpression(QLatin1String(figure) + QStringLiteral("=(\\d+)")).match(output);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

bool startSession(benchmark::State &state, KeyringSession &session)
{
    const QString error = session.start();
    if (!error.isEmpty())
        state.SkipWithError(qPrintable(error));
    return error.isEmpty();
}

void BM_FirstUnprotectAtStartUp(benchmark::State &state, Kind kind)
{
    QTemporaryDir root;
    KeyringSession session(root.path(), kind);
    if (!startSession(state, session))
        return;
    const QString blob = root.filePath(QStringLiteral("token.blob"));
    if (runHelper(session, {QStringLiteral("protect"), QStringLiteral("bench"), QStringLiteral("token"), blob},
                  "elapsed_us") < 0) {
        state.SkipWithError("protect failed");
        return;
    }
    for (auto _ : state) {
        const qint64 us = runHelper(session, {QStringLiteral("unprotect"), blob}, "elapsed_us");
        if (us < 0) {
            state.SkipWithError("unprotect failed");
            return;
        }
        state.SetIterationTime(double(us) / 1e6);
    }
}
BENCHMARK_CAPTURE(BM_FirstUnprotectAtStartUp, gnome_keyring, Kind::Keyring)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_FirstUnprotectAtStartUp, key_file, Kind::NoBus)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_WarmTokenSave(benchmark::State &state, Kind kind)
{
    QTemporaryDir root;
    KeyringSession session(root.path(), kind);
    if (!startSession(state, session))
        return;
    const QString tokenFile = root.filePath(QStringLiteral("data/twitch-auth.dpapi"));
    for (auto _ : state) {
        const qint64 us =
            runHelper(session, {QStringLiteral("save-token"), tokenFile, QStringLiteral("21")}, "warm_us");
        if (us < 0) {
            state.SkipWithError("save failed");
            return;
        }
        state.SetIterationTime(double(us) / 1e6);
    }
}
BENCHMARK_CAPTURE(BM_WarmTokenSave, gnome_keyring, Kind::Keyring)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_WarmTokenSave, key_file, Kind::NoBus)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
