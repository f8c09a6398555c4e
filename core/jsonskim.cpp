#include "core/jsonskim.h"

#include <QByteArrayView>

#include <algorithm>

namespace jsonskim {

namespace {

// Where the reader is: one frame per open object or array.
struct Frame
{
    bool object = false;
    bool expectName = false; // in an object: the next string is a member name
    qsizetype index = 0;     // in an array: the element being read
    QByteArray name;         // in an object: the member being read, as written
};

// One string of the text, from its opening quote.
struct StringScan
{
    qsizetype end = -1;     // the closing quote; -1 when the text ends first
    qsizetype keepEnd = -1; // where the kept part ends; -1 when the whole string is kept
    qsizetype units = 0;    // its length in UTF-16 units
    qsizetype badEscape = -1;
};

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the \u escape at `at`, or -1 when it is none.
int unicodeEscape(const char *text, qsizetype at, qsizetype size)
{
    if (at + 6 > size || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        if (!isHex(text[i]))
            return -1;
    }
    return QByteArray(text + at + 2, 4).toInt(nullptr, 16);
}

// One character (or escape) of a string: its bytes and UTF-16 units.
struct Character
{
    qsizetype bytes = 1;
    qsizetype units = 1;
    qsizetype badEscape = -1; // in a \u without four hexadecimal digits: the first one missing
};

// Never steps over a quote or a backslash that a malformed sequence is
// followed by, so the string ends where the parser will see it end.
Character characterAt(const char *text, qsizetype at, qsizetype size)
{
    const uchar c = uchar(text[at]);
    if (c == '\\') {
        if (at + 1 < size && text[at + 1] != 'u')
            return {2, 1};
        const int unit = unicodeEscape(text, at, size);
        if (unit < 0) {
            qsizetype digit = at + 2;
            while (digit < size && isHex(text[digit]))
                ++digit;
            return {std::min<qsizetype>(2, size - at), 1, digit};
        }
        // A surrogate pair written as two escapes is one character.
        const int low = unit >= 0xd800 && unit < 0xdc00 ? unicodeEscape(text, at + 6, size) : -1;
        return low >= 0xdc00 && low < 0xe000 ? Character{12, 2} : Character{6, 1};
    }
    const qsizetype length = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc0 && c < 0xe0 ? 2 : 1;
    qsizetype bytes = 1;
    while (bytes < length && at + bytes < size && (uchar(text[at + bytes]) & 0xc0) == 0x80)
        ++bytes;
    return {bytes, bytes == 4 ? 2 : 1};
}

StringScan scanString(const char *text, qsizetype start, qsizetype size, qsizetype keepChars)
{
    StringScan scan;
    qsizetype at = start + 1;
    while (at < size) {
        if (text[at] == '"') {
            scan.end = at;
            return scan;
        }
        const Character character = characterAt(text, at, size);
        if (character.badEscape >= 0 && scan.badEscape < 0)
            scan.badEscape = character.badEscape;
        if (scan.keepEnd < 0 && scan.units + character.units > keepChars)
            scan.keepEnd = at;
        scan.units += character.units;
        at += character.bytes;
    }
    return scan;
}

// The first character that is not valid UTF-8 between `from` and `to`; -1 when none.
qsizetype firstBadUtf8(const char *text, qsizetype from, qsizetype to)
{
    for (qsizetype at = from; at < to;) {
        if (uchar(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const qsizetype bytes = characterAt(text, at, to).bytes;
        if (!QByteArrayView(text + at, bytes).isValidUtf8())
            return at;
        at += bytes;
    }
    return -1;
}

// A fault in the part of a cut string that the parser will not see, at the
// offset the parser would give it.
QJsonParseError faultInCutPart(const char *text, const StringScan &scan, qsizetype size)
{
    if (scan.end < 0)
        return {int(size), QJsonParseError::UnterminatedString};
    const qsizetype badUtf8 = firstBadUtf8(text, scan.keepEnd, scan.end);
    const bool escapeFirst = scan.badEscape >= scan.keepEnd && (badUtf8 < 0 || scan.badEscape < badUtf8);
    if (escapeFirst)
        return {int(scan.badEscape), QJsonParseError::IllegalEscapeSequence};
    if (badUtf8 >= 0)
        return {int(badUtf8), QJsonParseError::IllegalUTF8String};
    return {};
}

QByteArray pointerOf(const QList<Frame> &stack)
{
    QByteArray pointer;
    for (const Frame &frame : stack) {
        pointer += '/';
        if (frame.object)
            pointer += QByteArray(frame.name).replace('~', "~0").replace('/', "~1");
        else
            pointer += QByteArray::number(frame.index);
    }
    return pointer;
}

void step(QList<Frame> &stack, char token)
{
    switch (token) {
    case '{':
        stack.append(Frame{true, true, 0, {}});
        break;
    case '[':
        stack.append(Frame{});
        break;
    case '}':
    case ']':
        if (!stack.isEmpty())
            stack.removeLast();
        break;
    case ',':
        if (!stack.isEmpty() && stack.last().object)
            stack.last().expectName = true;
        else if (!stack.isEmpty())
            ++stack.last().index;
        break;
    case ':':
        if (!stack.isEmpty())
            stack.last().expectName = false;
        break;
    default:
        break;
    }
}

} // namespace

qsizetype Skimmed::inputOffset(qsizetype jsonOffset) const
{
    // The last cut that ended at or before the offset.
    const auto after = std::upper_bound(shifts.cbegin(), shifts.cend(), jsonOffset,
                                        [](qsizetype offset, const auto &shift) { return offset < shift.first; });
    return after == shifts.cbegin() ? jsonOffset : jsonOffset + std::prev(after)->second;
}

Skimmed cutLongStrings(const QByteArray &json, qsizetype keepChars)
{
    Skimmed skimmed;
    skimmed.json = json;
    const char *text = json.constData();
    const qsizetype size = json.size();
    QByteArray out;
    qsizetype copiedUpTo = 0;
    qsizetype leftOut = 0;
    QList<Frame> stack;
    for (qsizetype at = 0; at < size;) {
        if (text[at] != '"') {
            step(stack, text[at++]);
            continue;
        }
        const StringScan scan = scanString(text, at, size, keepChars);
        if (scan.keepEnd >= 0) {
            skimmed.error = faultInCutPart(text, scan, size);
            if (skimmed.error.error != QJsonParseError::NoError)
                return skimmed;
        }
        if (scan.end < 0)
            break; // unterminated but short: the parser says so
        const bool name = !stack.isEmpty() && stack.last().object && stack.last().expectName;
        const qsizetype keptEnd = scan.keepEnd >= 0 ? scan.keepEnd : scan.end;
        if (name)
            stack.last().name = QByteArray(text + at + 1, keptEnd - at - 1);
        if (scan.keepEnd >= 0) {
            out.append(text + copiedUpTo, scan.keepEnd - copiedUpTo);
            copiedUpTo = scan.end;
            leftOut += scan.end - scan.keepEnd;
            skimmed.shifts.append({out.size(), leftOut});
            skimmed.cutLengths.insert(pointerOf(stack), scan.units);
        }
        at = scan.end + 1;
    }
    if (!skimmed.shifts.isEmpty()) {
        out.append(text + copiedUpTo, size - copiedUpTo);
        skimmed.json = out;
    }
    return skimmed;
}

} // namespace jsonskim
