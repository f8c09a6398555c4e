// The bound on outside text before it reaches a property the window shows:
// each kind of text at its limit, cuts that would split a character, and the
// texts that pass unchanged.
#include "core/outsidetext.h"

#include <QtTest>

namespace {

enum class Kind { Answer, Caption, ChatMessage, WindowTitle, Status };

QString boundAs(Kind kind, const QString &text)
{
    switch (kind) {
    case Kind::Answer:
        return outsidetext::answer(text);
    case Kind::ChatMessage:
        return outsidetext::chatMessage(text);
    case Kind::Status:
        return outsidetext::status(text);
    case Kind::Caption:
    case Kind::WindowTitle:
        return outsidetext::line(text);
    }
    return {};
}

const QString kEllipsis(QChar(outsidetext::kEllipsis));
// U+1F600, two UTF-16 units.
const QString kGrin = QString::fromUtf8("\xf0\x9f\x98\x80");

} // namespace

class TestOutsideText : public QObject
{
    Q_OBJECT

private slots:
    void bounded_data();
    void bounded();
};

void TestOutsideText::bounded_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const auto row = [](const char *name, Kind kind, const QString &text, const QString &shown) {
        QTest::newRow(name) << int(kind) << text << shown;
    };

    // A model's answer of megabytes: the box keeps the first 19999 units.
    row("AI answer of 4 MB", Kind::Answer, QString(4 * 1024 * 1024, u'a'), QString(19999, u'a') + kEllipsis);
    row("AI answer at its limit", Kind::Answer, QString(20000, u'a'), QString(20000, u'a'));
    row("AI answer one over", Kind::Answer, QString(20001, u'a'), QString(19999, u'a') + kEllipsis);
    row("AI answer of lines", Kind::Answer, QStringLiteral("line\n").repeated(10000),
        QStringLiteral("line\n").repeated(3999) + QStringLiteral("line") + kEllipsis);
    row("short AI answer", Kind::Answer, QStringLiteral("Your bitrate is fine.\n\nNothing to change."),
        QStringLiteral("Your bitrate is fine.\n\nNothing to change."));

    row("caption of 1 MB", Kind::Caption, QString(1024 * 1024, u'c'), QString(499, u'c') + kEllipsis);
    row("caption", Kind::Caption, QStringLiteral("Back in five minutes"), QStringLiteral("Back in five minutes"));

    row("chat message of 2001", Kind::ChatMessage, QString(2001, u'm'), QString(1999, u'm') + kEllipsis);
    row("chat message at its limit", Kind::ChatMessage, QString(2000, u'm'), QString(2000, u'm'));
    row("chat message with emoji", Kind::ChatMessage, QStringLiteral("gg ") + kGrin + QStringLiteral(" nice"),
        QStringLiteral("gg ") + kGrin + QStringLiteral(" nice"));

    row("window title of 9000", Kind::WindowTitle, QStringLiteral("Vault — ") + QString(9000, u't'),
        QStringLiteral("Vault — ") + QString(491, u't') + kEllipsis);
    // The cut falls after the first unit of a pair: the whole pair goes.
    row("window title of emoji", Kind::WindowTitle, kGrin.repeated(400), kGrin.repeated(249) + kEllipsis);
    // The cut falls between two pairs: the pair before it stays.
    row("window title of emoji after a letter", Kind::WindowTitle, QStringLiteral("b") + kGrin.repeated(400),
        QStringLiteral("b") + kGrin.repeated(249) + kEllipsis);

    row("status quoting a server", Kind::Status, QStringLiteral("Token exchange failed: ") + QString(5000, u'x'),
        QStringLiteral("Token exchange failed: ") + QString(976, u'x') + kEllipsis);
    row("status", Kind::Status, QStringLiteral("Channel refreshed"), QStringLiteral("Channel refreshed"));
    row("empty status", Kind::Status, QString(), QString());
}

void TestOutsideText::bounded()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const QString result = boundAs(Kind(kind), text);
    QCOMPARE(result.size(), shown.size());
    QCOMPARE(result, shown);
    QVERIFY2(result.isEmpty() || !result.back().isHighSurrogate(), "ends in half a character");
}

QTEST_APPLESS_MAIN(TestOutsideText)

#include "tst_outsidetext.moc"
