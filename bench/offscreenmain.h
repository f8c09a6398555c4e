#pragma once

// The main of a benchmark that needs a GUI application but no screen: Qt's
// offscreen platform, and Google Benchmark's own arguments checked.

#include <benchmark/benchmark.h>

#include <QGuiApplication>

// QGuiApplication keeps a reference to `argc`: it lives as long as the run.
inline int runOffscreenBenchmarks(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
