// The now-playing card: its picture, its accent colour and its time text.

#include "capture/nowplaying.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

const QColor kBackgroundTop(18, 11, 28, 235);
const QColor kBackgroundBottom(7, 5, 11, 235);
const QColor kTitleColour(233, 224, 255);
const QColor kTimeColour(184, 174, 208);

// The card's own face where it is installed; DejaVu Sans (a package we
// depend on) everywhere else, so the layout measures the same on every machine.
QFont cardFont(int pixelSize, int weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

QColor withAlpha(QColor colour, int alpha)
{
    colour.setAlpha(alpha);
    return colour;
}

} // namespace

QImage NowPlaying::renderCard(const QString &title, const QString &artist, const QImage &art, const QColor &accent,
                              int W, double progress, double opacity, qint64 positionMs, qint64 durationMs)
{
    // The layout is derived from the width alone; for the card's 560 px it gives H 112, margin 14,
    // art square 84 at (14,14), text column x 111 and width 435, title box height 33, line box at
    // y 50 with height 29, bar thickness 4 at y 94.
    const int H = W / 5;
    const int m = H / 8;
    const int a = H - 2 * m;
    const QRect artRect(m, m, a, a);
    const int x = (m + a - 1) + m;
    const int c = W - x - m;
    const QRect titleBox(x, m, c, int(0.42 * H) - m);
    const QRect lineBox(x, int(0.45 * H), c, int(0.26 * H));
    const int b = std::max(3, H / 28);
    const QRectF bar(x, H - m - b, c, b);

    QImage image(W, std::max(1, H), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // With no opacity the card is returned at full size but wholly transparent, without any
    // painting.
    if (opacity <= 0)
        return image;

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Opacity above 1 is cut to 1; animationTick passes a smoothstep of its visibility, which
    // already lies in 0..1.
    p.setOpacity(std::min(1.0, opacity));

    QPainterPath card;
    // Inset by 1 px so the 2 px outline drawn below stays inside the image.
    card.addRoundedRect(QRectF(1, 1, W - 2, H - 2), H / 6.0, H / 6.0);
    QLinearGradient background(0, 0, 0, H);
    background.setColorAt(0, kBackgroundTop);
    background.setColorAt(1, kBackgroundBottom);
    p.fillPath(card, background);
    QLinearGradient wash(0, 0, W, 0);
    wash.setColorAt(0, withAlpha(accent, 60));
    wash.setColorAt(0.6, withAlpha(accent, 0));
    p.fillPath(card, wash);
    p.strokePath(card, QPen(accent, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));

    QPainterPath artPath;
    artPath.addRoundedRect(QRectF(artRect), H / 10.0, H / 10.0);
    if (art.isNull()) {
        p.fillPath(artPath, accent.darker(180));
    } else {
        // The centred square of the art, scaled into the rounded square: as
        // a brush, which costs far less than clipping to the path.
        const int side = std::min(art.width(), art.height());
        QTransform place;
        place.translate(artRect.x(), artRect.y());
        place.scale(double(a) / side, double(a) / side);
        // Transforms apply in reverse order: the art is first shifted so its centred square starts
        // at 0, then scaled to the art size, then moved to artRect. With a 100 x 80 picture, side
        // is 80 and art x 10 lands on artRect's left edge; art already made by cardArt is 84
        // square, so the scale is 1.
        place.translate(-(art.width() - side) / 2, -(art.height() - side) / 2);
        QBrush brush(art);
        brush.setTransform(place);
        p.fillPath(artPath, brush);
    }

    const QFont titleFont = cardFont(int(0.24 * H), 600);
    p.setFont(titleFont);
    p.setPen(kTitleColour);
    p.drawText(titleBox, Qt::AlignLeft | Qt::AlignBottom, QFontMetrics(titleFont).elidedText(title, Qt::ElideRight, c));

    const QFont lineFont = cardFont(int(0.17 * H), QFont::Normal);
    const QFontMetrics lineMetrics(lineFont);
    QString time;
    int reserved = 0;
    if (durationMs >= 1) {
        time = formatPosition(positionMs) + QStringLiteral(" / ") + formatPosition(durationMs);
        // The time's width plus one margin is kept free at the right of the artist line, so the
        // elided artist never runs under the time.
        reserved = m + lineMetrics.horizontalAdvance(time);
    }
    p.setFont(lineFont);
    p.setPen(accent.lighter(120));
    p.drawText(lineBox.adjusted(0, 0, -reserved, 0), Qt::AlignLeft | Qt::AlignVCenter,
               lineMetrics.elidedText(artist, Qt::ElideRight, c - reserved));
    if (!time.isEmpty()) {
        p.setPen(kTimeColour);
        p.drawText(lineBox, Qt::AlignRight | Qt::AlignVCenter, time);
    }

    // A negative progress means no timeline (animationTick passes -1 when the duration is under 1
    // ms), so no bar is drawn.
    if (progress >= 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(accent, 55));
        p.drawRoundedRect(bar, b / 2.0, b / 2.0);
        // Progress is clamped to 0..1, and the filled part is never shorter than the bar is thick,
        // so at 0 it still shows as a round dot.
        const double filled = std::max(double(b), c * std::min(1.0, std::max(0.0, progress)));
        p.setBrush(accent);
        p.drawRoundedRect(QRectF(bar.x(), bar.y(), filled, b), b / 2.0, b / 2.0);
    }
    p.end();
    return image;
}

// Uses the same art size as renderCard (84 for a width of 560), so the card can draw the result
// without scaling it again.
QImage NowPlaying::cardArt(const QImage &art, int W)
{
    if (art.isNull())
        return {};
    const int H = W / 5;
    const int a = H - 2 * (H / 8);
    const int side = std::min(art.width(), art.height());
    return art.copy((art.width() - side) / 2, (art.height() - side) / 2, side, side)
        .scaled(a, a, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QColor NowPlaying::accentFromArt(const QImage &art)
{
    if (art.isNull())
        return QColor::fromRgba(kDefaultAccent);
    // 24 x 24 gives 576 samples; RGB32 drops alpha, so transparent pixels count by their colour
    // alone.
    const QImage small =
        art.scaled(24, 24, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    double sumR = 0, sumG = 0, sumB = 0, sumW = 0;
    for (int y = 0; y < small.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(small.constScanLine(y));
        for (int x = 0; x < small.width(); ++x) {
            const QColor pixel = QColor::fromRgb(row[x]);
            // Vivid, bright pixels count most; the constant keeps dull art from dividing by nothing.
            const double w = pixel.valueF() * pixel.hsvSaturationF() + 0.15;
            sumR += pixel.redF() * w;
            sumG += pixel.greenF() * w;
            sumB += pixel.blueF() * w;
            sumW += w;
        }
    }
    const QColor mean = QColor::fromRgbF(float(sumR / sumW), float(sumG / sumW), float(sumB / sumW));
    float hue = 0, saturation = 0, value = 0;
    mean.getHsvF(&hue, &saturation, &value);
    // QColor gives hue -1 for a grey mean, which is replaced by 0.75; the floors on saturation and
    // value make even grey or dark art yield a coloured, bright accent.
    return QColor::fromHsvF(hue < 0 ? 0.75f : hue, std::max(saturation, 0.45f), std::max(value, 0.75f));
}

QString NowPlaying::formatPosition(qint64 ms)
{
    // Milliseconds are truncated to whole seconds and negatives count as 0: 65000 gives "1:05",
    // 3725000 gives "1:02:05".
    qint64 s = ms / 1000;
    if (s < 1)
        s = 0;
    if (s < 3600)
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}
