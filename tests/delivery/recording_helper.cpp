// Records synthetic frames to an MP4 file and then either stops the
// recording as the application would, or dies at once as a killed process
// does (SIGKILL, no clean-up). Tests judge the file with ffprobe and Chromium.
//
//   recording_helper <path> <frames> finish|kill
#include "delivery/streamencoder.h"
#include "mediatestutil.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 || (args[3] != u"finish" && args[3] != u"kill")) {
        std::fprintf(stderr, "usage: recording_helper <path> <frames> finish|kill\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const int frames = args[2].toInt();
    StreamEncoder encoder;
    encoder.startRecording(args[1]);
    mediatest::SyntheticScreen screen(320, 240);
    for (int i = 0; i < frames; ++i) {
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), screen.width(), screen.height(),
                        mediatest::frameTimeMs(i));
        QCoreApplication::processEvents();
    }
    if (args[3] == u"kill")
        std::raise(SIGKILL);
    encoder.stopRecording();
    QElapsedTimer wait;
    wait.start();
    while (encoder.recording() && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("%s\n", qPrintable(encoder.status()));
    return encoder.status().startsWith(u"Saved ") ? 0 : 1;
}
