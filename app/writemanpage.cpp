// Writes the manual page tavrelstream(1) into the file its argument names.
// The build runs it, so the page says what "--help" says: both come from the
// program's one table of switches.
#include "app/commandline.h"

#include <QFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return CommandLine::kUsageExitCode;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    const QByteArray page = CommandLine::manPage().toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(page) != page.size()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
