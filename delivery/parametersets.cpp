#include "delivery/parametersets.h"

#include <QList>

namespace {

constexpr int kSequenceParameterSet = 7;
constexpr int kPictureParameterSet = 8;

// Length of the start code at p (3 or 4), or 0 when none begins there.
int startCodeAt(const char *data, qsizetype size, qsizetype p)
{
    if (p + 3 >= size)
        return 0;
    if (data[p] != 0 || data[p + 1] != 0)
        return 0;
    if (data[p + 2] == 1)
        return 3;
    if (data[p + 2] == 0 && data[p + 3] == 1)
        return 4;
    return 0;
}

} // namespace

QByteArray extractParameterSets(const QByteArray &annexB)
{
    const char *data = annexB.constData();
    const qsizetype size = annexB.size();
    struct Unit
    {
        qsizetype start;  // first byte of the start code
        qsizetype header; // the NAL header byte
    };
    QList<Unit> units;
    for (qsizetype p = 0; p + 3 < size;) {
        if (const int codeLength = startCodeAt(data, size, p)) {
            units.append({p, p + codeLength});
            p += codeLength;
        } else {
            ++p;
        }
    }

    QByteArray sets;
    for (qsizetype i = 0; i < units.size(); ++i) {
        const qsizetype end = i + 1 < units.size() ? units[i + 1].start : size;
        if (units[i].header >= end)
            continue; // an empty unit: its start code runs straight into the next
        const int type = uchar(data[units[i].header]) & 0x1f;
        if (type == kSequenceParameterSet || type == kPictureParameterSet)
            sets.append(data + units[i].start, end - units[i].start);
    }
    return sets;
}
