// Writes the manual page tavrelstream(1) into the file its first argument
// names, dated by the second (YYYY-MM-DD, the release's date in the change
// log). The build runs it, so the page says what "--help" says: both come
// from the program's one table of switches.
#include "app/commandline.h"

#include <QFile>
#include <QRegularExpression>

#include <cstdio>

int main(int argc, char *argv[])
{
    static const QRegularExpression isoDate(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    if (argc != 3 || !isoDate.match(QString::fromLatin1(argv[2])).hasMatch()) {
        std::fprintf(stderr, "usage: %s FILE YYYY-MM-DD\n", argv[0]);
        return CommandLine::kUsageExitCode;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    const QByteArray page = CommandLine::manPage(QString::fromLatin1(argv[2])).toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(page) != page.size()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
