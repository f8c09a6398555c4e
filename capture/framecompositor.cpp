/*
 * Paints the layers of one captured frame in place into 32-bit pixel rows: the camera picture in
 * one of the layouts 0 to 7, with fades and animated moves between layouts, then full-frame scene
 * and browser overlays, a now-playing card, a click ring and the pointer, each drawn over the one
 * before. Under the privacy mask the whole frame is one fill colour instead. Scaled copies of each
 * layer live in ScaledCache objects keyed by source image and wanted size, so a still layer is
 * scaled only once. updateClicks and animating tell the caller when another frame must be composed
 * though the desktop has not changed, and compose reports whether a layout move has finished.
 */
#include "capture/framecompositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Target = FrameCompositor::Target;

quint32 *rowOf(const Target &frame, int y)
{
    // The row offset is computed in qsizetype, so a tall frame with a wide stride does not
    // overflow int.
    return reinterpret_cast<quint32 *>(frame.bits + qsizetype(y) * frame.bytesPerLine);
}

// The larger of v and 2 with its lowest bit cleared: encoders want even sizes.
int even(int v)
{
    // Examples: even(7) is 6; even(1) and even(0) are 2.
    return std::max(v, 2) & ~1;
}

void fillSpan(quint32 *dst, int count, quint32 pixel)
{
    int i = 0;
#if defined(__SSE2__)
    // Four copies of the pixel in one register are stored unaligned, four pixels at a time; the
    // scalar loop below fills what is left over, or everything without SSE2.
    const __m128i four = _mm_set1_epi32(int(pixel));
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), four);
#endif
    for (; i < count; ++i)
        dst[i] = pixel;
}

// Copies an RGB32 picture opaquely to (x, y), clipped to the frame.
void copyOpaque(const Target &frame, const QImage &picture, int x, int y)
{
    // Clips the picture's rectangle to the frame: for x = -10 the copy starts at frame column 0
    // and picture column 10 (x0 - x). A picture wholly outside the frame copies nothing.
    const int x0 = std::max(0, x);
    const int y0 = std::max(0, y);
    const int x1 = std::min(frame.width, x + picture.width());
    const int y1 = std::min(frame.height, y + picture.height());
    if (x1 <= x0 || y1 <= y0)
        return;
    for (int row = y0; row < y1; ++row) {
        const auto *src = reinterpret_cast<const quint32 *>(picture.constScanLine(row - y)) + (x0 - x);
        std::memcpy(rowOf(frame, row) + x0, src, size_t(x1 - x0) * 4);
    }
}

// Scalar twin of blendRow's four-pixel path: a fully transparent source leaves the destination
// untouched, and a fully opaque one replaces it as it is.
quint32 blendPixelScalar(quint32 d, quint32 s)
{
    const quint32 a = s >> 24;
    if (a == 0)
        return d;
    if (a == 255)
        return s;
    const quint32 inv = 255 - a;
    quint32 out = 0xFF000000;
    for (int shift = 0; shift <= 16; shift += 8) {
        // The clamp matters only when a colour byte is larger than its alpha; otherwise d * (255 -
        // a) / 255 + s cannot pass 255.
        const quint32 c = ((d >> shift) & 0xff) * inv / 255 + ((s >> shift) & 0xff);
        out |= std::min<quint32>(255, c) << shift;
    }
    return out;
}

// dst = min(255, dst * (255 - a) / 255 + src) per colour byte, a = 0 keeps the
// pixel, fourth byte 0xFF otherwise. Exact integer arithmetic, four pixels a step.
void blendRow(quint32 *dst, const quint32 *src, int count)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000));
    const __m128i all255 = _mm_set1_epi16(255);
    const __m128i div255 = _mm_set1_epi16(short(0x8081)); // floor(x / 255) == (x * 0x8081) >> 23 for 16-bit x
    for (; i + 4 <= count; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i alpha = _mm_and_si128(s, alphaMask);
        // Groups of four wholly transparent source pixels are skipped and groups of four wholly
        // opaque ones copied, so only mixed groups pay for the multiplications.
        const __m128i transparent = _mm_cmpeq_epi32(alpha, zero);
        if (_mm_movemask_epi8(transparent) == 0xFFFF)
            continue;
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaMask)) == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), s); // all four opaque
            continue;
        }
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        // Spread each pixel's alpha over its four 16-bit lanes.
        __m128i a32 = _mm_srli_epi32(s, 24);
        a32 = _mm_or_si128(a32, _mm_slli_epi32(a32, 16));
        const __m128i aLo = _mm_shuffle_epi32(a32, _MM_SHUFFLE(1, 1, 0, 0));
        const __m128i aHi = _mm_shuffle_epi32(a32, _MM_SHUFFLE(3, 3, 2, 2));
        const __m128i invLo = _mm_sub_epi16(all255, aLo);
        const __m128i invHi = _mm_sub_epi16(all255, aHi);
        // Products are widened to 16 bits; the largest, 255 * 255 = 65025, still fits an unsigned
        // 16-bit lane, which the division below needs.
        __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), invLo);
        __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), invHi);
        // mulhi keeps the top 16 bits of x * 0x8081, and the shift by 7 completes the shift by 23,
        // giving floor(x / 255) as the scalar path does.
        lo = _mm_srli_epi16(_mm_mulhi_epu16(lo, div255), 7);
        hi = _mm_srli_epi16(_mm_mulhi_epu16(hi, div255), 7);
        // The saturating add of the source bytes is the min(255, ...) clamp; alpha is then forced
        // to 0xFF, and lanes whose source was transparent get the destination back unchanged, as
        // in the scalar blend.
        __m128i out = _mm_adds_epu8(_mm_packus_epi16(lo, hi), s);
        out = _mm_or_si128(out, alphaMask);
        out = _mm_or_si128(_mm_and_si128(transparent, d), _mm_andnot_si128(transparent, out));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), out);
    }
#endif
    for (; i < count; ++i)
        dst[i] = blendPixelScalar(dst[i], src[i]);
}

// Blends a pointer pixel whose colour is not premultiplied, weighting source and destination by a
// and 255 - a; the result is always opaque.
quint32 straightOver(quint32 d, quint32 s)
{
    const quint32 a = s >> 24;
    quint32 out = 0xFF000000;
    for (int shift = 0; shift <= 16; shift += 8)
        out |= ((((s >> shift) & 0xff) * a + ((d >> shift) & 0xff) * (255 - a)) / 255) << shift;
    return out;
}

} // namespace

const QImage &FrameCompositor::ScaledCache::get(const QImage &source, QSize wanted, QImage::Format format)
{
    // A hit needs the same source image (by cache key) and the same wanted size; an empty cache
    // always rebuilds. The returned reference stays valid only until the next get on this cache.
    if (source.cacheKey() == key && wanted == size && !image.isNull())
        return image;
    QImage made =
        source.size() == wanted ? source : source.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image = made.convertToFormat(format);
    key = source.cacheKey();
    size = wanted;
    spans.clear();
    // Spans are made only for the premultiplied format that blendRows takes; for RGB32 they stay
    // empty, and the opaque camera copies never read them.
    if (format == QImage::Format_ARGB32_Premultiplied) {
        // Overlays are mostly transparent: remember where each row has
        // something to blend, so those stretches cost nothing per frame.
        spans.resize(size_t(image.height()));
        for (int y = 0; y < image.height(); ++y) {
            const auto *row = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            int begin = 0;
            int end = image.width();
            // Trims fully transparent pixels from both ends of the row; a row with nothing visible
            // ends with begin == end == width, an empty span that blendRows skips.
            while (begin < end && (row[begin] >> 24) == 0)
                ++begin;
            while (end > begin && (row[end - 1] >> 24) == 0)
                --end;
            spans[size_t(y)] = {begin, end};
        }
    }
    return image;
}

bool FrameCompositor::compose(const Target &frame, const CompositorLayers &given, const Inputs &in,
                              const PointerState &pointer)
{
    // With the mask on, every layer is dropped, so no camera, overlay or card pixels can reach the
    // frame.
    const CompositorLayers layers = in.privacyMask ? CompositorLayers() : given;
    const qint64 now = in.wallClockMs;
    // t is the progress of a layout move, from 0 to 1 over kMoveMs after the layout changed; with
    // no previous layout it is 1. compose returns t >= 1, so the caller learns when the move is
    // over.
    const double t = in.previousLayout >= 0 ? std::min(1.0, double(now - in.layoutChangedMs) / kMoveMs) : 1.0;

    // Camera fade, tracked even under the privacy mask so the camera fades in
    // again when the mask goes off.
    const bool hasCamera = !layers.camera.isNull();
    // The edges of camera visibility start the fades: the camera appearing records the fade-in
    // start, and its disappearing records the fade-out start.
    if (hasCamera && !m_cameraWasVisible)
        m_fadeInStartMs = now;
    if (!hasCamera && m_cameraWasVisible)
        m_fadeOutStartMs = now;
    double opacity = 1.0;
    QImage picture;
    if (hasCamera) {
        // During fade-in, opacity eases from 0 to 1 over kFadeMs; the newest camera image is kept
        // for a later fade-out.
        if (now - m_fadeInStartMs < kFadeMs)
            opacity = easeInOutCubic(double(now - m_fadeInStartMs) / kFadeMs);
        m_lastCameraImage = layers.camera;
        picture = layers.camera;
    } else if (!m_lastCameraImage.isNull() && !in.privacyMask) {
        const double x = double(now - m_fadeOutStartMs) / kFadeMs;
        if (x < 1.0) {
            picture = m_lastCameraImage;
            opacity = 1.0 - easeInOutCubic(x);
        } else {
            m_lastCameraImage = QImage();
        }
    }
    m_cameraWasVisible = hasCamera;
    // m_cameraFading feeds animating(), so frames keep coming while a fade runs even on a still
    // desktop.
    m_cameraFading = opacity < 1.0;

    // The mask returns before any layer, ring or pointer is drawn, so the frame is only the
    // privacy fill.
    if (in.privacyMask) {
        fill(frame, kPrivacyFill);
        return t >= 1.0;
    }
    if (!picture.isNull())
        placeCamera(frame, picture, opacity, t, in);
    if (!layers.scene.isNull())
        blendFullFrameOverlay(frame, layers.scene, m_sceneCache);
    if (!layers.browser.isNull())
        blendFullFrameOverlay(frame, layers.browser, m_browserCache);
    if (!layers.card.isNull())
        drawNowPlayingCard(frame, layers.card);

    // A full-frame camera replaces the desktop, so the desktop's pointer has no place on it.
    const bool fullFrameCamera = in.overlayLayout == 1 && hasCamera;
    if (!fullFrameCamera && m_clickKind != 0 && pointer.visible) {
        // The ring's age is the time since the click timer last restarted plus the hold already
        // banked (see updateClicks); the ring is centred on the pointer's hot spot and drawn 3
        // pixels thick.
        const RingShape ring = clickRingShape(in.monotonicMs - m_clickTimerStartMs + m_heldMs, m_clickHeld);
        drawClickRing(frame, pointer.positionPx + pointer.shape.hotSpotPx, ring.radiusPx, 3,
                      m_clickKind == 1 ? kLeftClickRing : kRightClickRing, ring.alpha);
    }
    if (!fullFrameCamera && in.showCursor && pointer.visible && pointer.shape.widthPx != 0)
        drawPointer(frame, pointer.shape, pointer.positionPx);
    return t >= 1.0;
}

// Advances the click-ring state from the button states and returns whether the ring needs another
// frame: true while a ring is visible, and once more after it vanishes so the last ring gets
// painted over. Turning highlighting off clears everything and asks for a frame only if something
// was showing.
bool FrameCompositor::updateClicks(bool highlightClicks, bool leftDown, bool rightDown, qint64 monotonicMs)
{
    if (!highlightClicks) {
        const bool wasShowing = m_clickKind != 0 || m_ringActive;
        m_clickKind = 0;
        m_buttonDown = m_clickHeld = m_ringActive = false;
        return wasShowing;
    }
    if (leftDown || rightDown) {
        // Only the press edge starts a ring, and left wins when both buttons go down together;
        // while the button is held, clickRingShape stops the age at kRingHoldMs.
        if (!m_buttonDown) {
            m_clickKind = leftDown ? 1 : 2;
            m_heldMs = 0;
            m_clickTimerStartMs = monotonicMs;
        }
        m_buttonDown = m_clickHeld = true;
    } else {
        if (m_buttonDown && m_clickKind != 0) {
            // On release, the time held (capped at kRingHoldMs) is banked in m_heldMs and the
            // timer restarts, so the ring carries on from the shape it held instead of jumping
            // ahead by the whole hold.
            m_heldMs = std::min<qint64>(kRingHoldMs, monotonicMs - m_clickTimerStartMs + m_heldMs);
            m_clickTimerStartMs = monotonicMs;
        }
        m_buttonDown = m_clickHeld = false;
    }
    if (m_clickKind != 0 && clickRingShape(monotonicMs - m_clickTimerStartMs + m_heldMs, m_clickHeld).alpha > 0) {
        m_ringActive = true;
        return true;
    }
    const bool erase = m_ringActive; // one more frame removes the last ring
    m_ringActive = false;
    // A faded ring keeps its kind while a button is still down; the kind is cleared only once both
    // are up.
    if (!leftDown && !rightDown)
        m_clickKind = 0;
    return erase;
}

// Whether the camera alone needs more frames: during a layout move, while a fade changes the
// opacity, or while a removed camera is still kept for its fade-out.
bool FrameCompositor::animating(int previousLayout, bool privacyMask) const
{
    // A fade-out has opacity 1 on its first frame, so the held picture counts
    // too: otherwise a still desktop would keep showing the removed camera.
    const bool fadingOut = !privacyMask && !m_cameraWasVisible && !m_lastCameraImage.isNull();
    return previousLayout >= 0 || m_cameraFading || fadingOut;
}

double FrameCompositor::easeInOutCubic(double x)
{
    // Cubic ease in and out on 0..1, with inputs clamped first: 0.25 gives 0.0625, 0.5 gives 0.5
    // and 0.75 gives 0.9375.
    x = std::clamp(x, 0.0, 1.0);
    if (x < 0.5)
        return 4.0 * x * x * x;
    const double f = 2.0 - 2.0 * x;
    return 1.0 - f * f * f / 2.0;
}

QRect FrameCompositor::layoutRect(int frameW, int frameH, int pictureW, int pictureH, int layout)
{
    // Picture sizes below 1 are taken as 1, so a null picture cannot divide by zero.
    const int w = std::max(1, pictureW);
    const int h = std::max(1, pictureH);
    // Layout 1 fits the whole picture into the frame, centred, with even sizes: a 640 x 480
    // picture in 1920 x 1080 scales by 2.25 to 1440 x 1080 at x 240.
    if (layout == 1) {
        const double s = std::min(double(frameW) / w, double(frameH) / h);
        const int width = even(int(s * w));
        const int height = even(int(s * h));
        return QRect((frameW - width) / 2, (frameH - height) / 2, width, height);
    }
    // Other layouts keep the picture's shape within 30% of the frame's width and 45% of its height
    // (62% of each for the centred layout 7), a margin m from the edges. For 1280 x 720 in 1920 x
    // 1080: s = 0.45, size 576 x 324, m = 24, and the default bottom-right position is (1320,
    // 732).
    const double limitW = layout == 7 ? 0.62 * frameW : 0.3 * frameW;
    const double limitH = layout == 7 ? 0.62 * frameH : 0.45 * frameH;
    const double s = std::min(limitW / w, limitH / h);
    const int width = even(int(w * s));
    const int height = even(int(h * s));
    const int m = std::max(8, frameW / 80);
    const int right = frameW - m - width;
    const int bottom = frameH - m - height;
    const int middle = (frameH - height) / 2;
    const int centre = (frameW - width) / 2;
    // 2 is top left, 3 top right, 4 bottom left, 5 middle left, 6 middle right and 7 centre; 0 and
    // any other value is bottom right.
    switch (layout) {
    case 2:
        return QRect(m, m, width, height);
    case 3:
        return QRect(right, m, width, height);
    case 4:
        return QRect(m, bottom, width, height);
    case 5:
        return QRect(m, middle, width, height);
    case 6:
        return QRect(right, middle, width, height);
    case 7:
        return QRect(centre, middle, width, height);
    default:
        return QRect(right, bottom, width, height);
    }
}

QRect FrameCompositor::moveRect(const QRect &from, const QRect &to, double eased)
{
    // Linear mix by the eased fraction, rounded: 0 gives from and 1 gives to. Sizes never drop
    // below 2, so drawScaledInto still draws.
    const auto mix = [eased](int a, int b) { return int(std::lround((b - a) * eased + a)); };
    return QRect(mix(from.x(), to.x()), mix(from.y(), to.y()), std::max(2, mix(from.width(), to.width())),
                 std::max(2, mix(from.height(), to.height())));
}

FrameCompositor::RingShape FrameCompositor::clickRingShape(qint64 ageMs, bool held)
{
    // Negative ages count as 0. While held, the age stops at kRingHoldMs, so the ring freezes
    // there. From kRingLifeMs on, the empty shape means no ring.
    qint64 a = std::max<qint64>(0, ageMs);
    if (held)
        a = std::min<qint64>(a, kRingHoldMs);
    if (a >= kRingLifeMs)
        return {};
    const double f = double(a) / kRingLifeMs;
    // Over the ring's life the radius grows from 8 toward 26 pixels and alpha falls from 220
    // toward 0; halfway through, the radius is 17 and alpha 110.
    return {int((f * 18.0) + 8.0 + 0.5), int((1.0 - f) * 220.0 + 0.5)};
}

void FrameCompositor::fill(const Target &frame, quint32 pixel)
{
    // A frame with no rows has no row 0 to copy from. Row 0 is filled once and then copied to each
    // other row.
    if (frame.height <= 0)
        return;
    fillSpan(rowOf(frame, 0), frame.width, pixel);
    for (int y = 1; y < frame.height; ++y)
        std::memcpy(rowOf(frame, y), rowOf(frame, 0), size_t(frame.width) * 4);
}

void FrameCompositor::drawClickRing(const Target &frame, QPoint centre, int radiusPx, int thicknessPx, quint32 colour,
                                    int alpha)
{
    if (alpha <= 0 || radiusPx <= 0 || thicknessPx <= 0)
        return;
    // Only the box that the ring's outer edge, plus one pixel, can reach is visited, clipped to
    // the frame.
    const int reach = radiusPx + thicknessPx + 1;
    const int x0 = std::max(0, centre.x() - reach);
    const int x1 = std::min(frame.width - 1, centre.x() + reach);
    const int y0 = std::max(0, centre.y() - reach);
    const int y1 = std::min(frame.height - 1, centre.y() + reach);
    const int strength = std::min(alpha, 255);
    for (int y = y0; y <= y1; ++y) {
        quint32 *row = rowOf(frame, y);
        for (int x = x0; x <= x1; ++x) {
            const double distance = std::hypot(double(x - centre.x()), double(y - centre.y()));
            // Antialiased coverage by distance from the radius: with thickness 3, a pixel within 1
            // pixel of the circle is fully covered, one 2 or more away not at all, with a linear
            // ramp between.
            const double coverage = std::clamp(thicknessPx * 0.5 + 0.5 - std::abs(distance - radiusPx), 0.0, 1.0);
            if (coverage <= 0.0)
                continue;
            // Mixes the ring colour in by w / 255 per colour byte and keeps the pixel's alpha
            // byte: coverage 0.5 at alpha 220 gives w = 110.
            const quint32 w = quint32(strength * coverage + 0.5);
            const quint32 old = row[x];
            quint32 out = old & 0xFF000000;
            for (int shift = 0; shift <= 16; shift += 8) {
                const quint32 c = (colour >> shift) & 0xff;
                const quint32 o = (old >> shift) & 0xff;
                out |= ((c * w + o * (255 - w)) / 255) << shift;
            }
            row[x] = out;
        }
    }
}

void FrameCompositor::drawPointer(const Target &frame, const PointerShape &shape, QPoint positionPx)
{
    const auto *bits = reinterpret_cast<const uchar *>(shape.bits.constData());
    // Type 1 stores two masks of equal size one after the other, AND then XOR, so heightPx counts
    // both and each mask has half the rows.
    const int rows = shape.type == 1 ? shape.heightPx / 2 : shape.heightPx;
    const qsizetype needed = qsizetype(shape.pitchBytes) * (shape.type == 1 ? rows * 2 : rows);
    // Shapes whose data is shorter than their rows and pitch require, or whose pitch is narrower
    // than their width, are not drawn, so reads stay inside shape.bits. Types other than 1, 2 and
    // 4 pass these checks but change no pixel.
    if (shape.widthPx <= 0 || rows <= 0 || shape.bits.size() < needed)
        return;
    if (shape.type == 1 && shape.pitchBytes * 8 < shape.widthPx)
        return;
    if ((shape.type == 2 || shape.type == 4) && shape.pitchBytes < shape.widthPx * 4)
        return;
    for (int r = 0; r < rows; ++r) {
        const int y = positionPx.y() + r;
        if (y < 0 || y >= frame.height)
            continue;
        quint32 *row = rowOf(frame, y);
        for (int c = 0; c < shape.widthPx; ++c) {
            const int x = positionPx.x() + c;
            if (x < 0 || x >= frame.width)
                continue;
            quint32 &px = row[x];
            if (shape.type == 1) {
                const uchar bit = uchar(0x80 >> (c % 8));
                const bool andBit = bits[qsizetype(r) * shape.pitchBytes + c / 8] & bit;
                const bool xorBit = bits[qsizetype(r + rows) * shape.pitchBytes + c / 8] & bit;
                // AND bit clear: the pointer pixel replaces the desktop, white if the XOR bit is
                // set and black if not. AND bit set: the desktop shows through, colour-inverted
                // where the XOR bit is set.
                if (!andBit)
                    px = xorBit ? 0xFFFFFFFF : 0xFF000000;
                else
                    px = (xorBit ? px ^ 0x00FFFFFF : px) | 0xFF000000;
            } else if (shape.type == 2 || shape.type == 4) {
                quint32 s;
                std::memcpy(&s, bits + qsizetype(r) * shape.pitchBytes + qsizetype(c) * 4, 4);
                // Type 2 is a colour pointer with straight alpha, blended over the desktop. In
                // type 4, an alpha byte of 0 means the colour replaces the pixel and any other
                // value XORs it in, always leaving the pixel opaque.
                if (shape.type == 2) {
                    const quint32 a = s >> 24;
                    if (a == 255)
                        px = s;
                    else if (a != 0)
                        px = straightOver(px, s);
                } else {
                    px = ((s >> 24) == 0 ? s : px ^ s) | 0xFF000000;
                }
            }
        }
    }
}

// Blends the whole premultiplied image at (x, y) with no span list, clipped as in blendRows.
void FrameCompositor::blendPremultiplied(const Target &frame, const QImage &image, int x, int y)
{
    blendRows(frame, image, x, y, nullptr);
}

// The image must be premultiplied ARGB32, and spans, when given, must hold one entry per image
// row, as ScaledCache::get makes them.
void FrameCompositor::blendRows(const Target &frame, const QImage &image, int x, int y, const std::vector<Span> *spans)
{
    const int y0 = std::max(0, y);
    const int y1 = std::min(frame.height, y + image.height());
    for (int row = y0; row < y1; ++row) {
        int begin = 0;
        int end = image.width();
        if (spans) {
            begin = (*spans)[size_t(row - y)].begin;
            end = (*spans)[size_t(row - y)].end;
        }
        // Clips each row's span to the frame: for x = -5, a span starting at 0 starts instead at
        // image column 5, which lands on frame column 0.
        begin = std::max(begin, -x);
        end = std::min(end, frame.width - x);
        if (end <= begin)
            continue;
        const auto *src = reinterpret_cast<const quint32 *>(image.constScanLine(row - y));
        blendRow(rowOf(frame, row) + x + begin, src + begin, end - begin);
    }
}

// Pulls the frame back toward the saved pixels: each colour byte becomes old + floor((new - old) *
// k / 256), so k = 256 keeps the new frame and k = 0 restores the old one. before must have the
// frame's stride; equal pixels are skipped.
void FrameCompositor::blendOver(const Target &frame, const uchar *before, int k)
{
    k = std::clamp(k, 0, 256);
    for (int y = 0; y < frame.height; ++y) {
        quint32 *row = rowOf(frame, y);
        const auto *old = reinterpret_cast<const quint32 *>(before + qsizetype(y) * frame.bytesPerLine);
        int x = 0;
#if defined(__SSE2__)
        // old + floor((new - old) * k / 256) in 16-bit lanes: with A = new * k
        // and B = old * k (both below 65536) that is
        // (A >> 8) - (B >> 8) - ((A & 255) < (B & 255)), exactly.
        const __m128i zero = _mm_setzero_si128();
        const __m128i kk = _mm_set1_epi16(short(k));
        const __m128i low = _mm_set1_epi16(255);
        const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000));
        const auto half = [&](__m128i n, __m128i o) {
            const __m128i a = _mm_mullo_epi16(n, kk);
            const __m128i b = _mm_mullo_epi16(o, kk);
            const __m128i borrow = _mm_cmplt_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
            return _mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(o, _mm_srli_epi16(a, 8)), _mm_srli_epi16(b, 8)), borrow);
        };
        for (; x + 4 <= frame.width; x += 4) {
            const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
            const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i *>(old + x));
            const __m128i same = _mm_cmpeq_epi32(n, o);
            if (_mm_movemask_epi8(same) == 0xFFFF)
                continue;
            const __m128i lo = half(_mm_unpacklo_epi8(n, zero), _mm_unpacklo_epi8(o, zero));
            const __m128i hi = half(_mm_unpackhi_epi8(n, zero), _mm_unpackhi_epi8(o, zero));
            const __m128i mixed = _mm_or_si128(_mm_packus_epi16(lo, hi), alphaMask);
            const __m128i out = _mm_or_si128(_mm_and_si128(same, n), _mm_andnot_si128(same, mixed));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + x), out);
        }
#endif
        for (; x < frame.width; ++x) {
            const quint32 n = row[x];
            const quint32 o = old[x];
            if (n == o)
                continue;
            quint32 out = 0xFF000000;
            for (int shift = 0; shift <= 16; shift += 8) {
                const int oc = int((o >> shift) & 0xff);
                const int nc = int((n >> shift) & 0xff);
                // Example: old 200, new 100, k 128 gives 200 + floor(-100 * 128 / 256) = 150, as
                // the SSE2 path also gives.
                out |= quint32(oc + (((nc - oc) * k) >> 8)) << shift;
            }
            row[x] = out;
        }
    }
}

void FrameCompositor::placeCamera(const Target &frame, const QImage &picture, double opacity, double moveT,
                                  const Inputs &in)
{
    const int layout = in.overlayLayout;
    // A move runs only while t is below 1 and the previous layout differs from the current one;
    // otherwise the picture sits in its layout's rectangle.
    const bool moving = in.previousLayout >= 0 && in.previousLayout != layout && moveT < 1.0;
    const auto rectOf = [&](int which) {
        return layoutRect(frame.width, frame.height, picture.width(), picture.height(), which);
    };
    QRect moved;
    if (moving) {
        // A move starts from where the previous layout had the picture, not
        // from an interpolated position of an earlier move.
        moved = moveRect(rectOf(in.previousLayout), rectOf(layout), easeInOutCubic(moveT));
    }

    // A fade blends only where the picture can have drawn: everywhere else
    // the old and new pixels are the same anyway.
    const bool blend = opacity < 1.0;
    QRect touched;
    // For a fade, the area the picture can draw on is saved first. That is the moving rectangle,
    // the whole frame for layout 1 (its bars cover it), the corner rectangle grown by the border
    // for layout 0, or otherwise the layout's rectangle.
    if (blend) {
        const int border = std::max(2, frame.width / 640);
        touched = moving        ? moved
                  : layout == 1 ? QRect(0, 0, frame.width, frame.height)
                  : layout == 0 ? rectOf(0).adjusted(-border, -border, border, border)
                                : rectOf(layout);
        touched &= QRect(0, 0, frame.width, frame.height);
        // The saved copy keeps the frame's stride and each row's offset of touched.x() * 4, so
        // blendOver can read it from data() + touched.x() * 4 with the frame's bytesPerLine.
        m_beforeFade.resize(size_t(frame.bytesPerLine) * size_t(std::max(0, touched.height())));
        for (int row = 0; row < touched.height(); ++row) {
            const size_t offset = size_t(row) * frame.bytesPerLine + size_t(touched.x()) * 4;
            std::memcpy(m_beforeFade.data() + offset, rowOf(frame, touched.y() + row) + touched.x(),
                        size_t(touched.width()) * 4);
        }
    }

    if (moving)
        drawScaledInto(frame, picture, moved);
    else if (layout == 1)
        drawFullFrameLayout(frame, picture);
    else if (layout == 0)
        drawCornerWithBorder(frame, picture);
    else
        drawScaledInto(frame, picture, rectOf(layout));

    // After drawing at full strength, the touched area is pulled back toward the saved pixels by
    // the opacity: 0.5 becomes k = 128.
    if (blend && !touched.isEmpty()) {
        const Target area{reinterpret_cast<uchar *>(rowOf(frame, touched.y()) + touched.x()), frame.bytesPerLine,
                          touched.width(), touched.height()};
        blendOver(area, m_beforeFade.data() + size_t(touched.x()) * 4, int(opacity * 256 + 0.5));
    }
}

void FrameCompositor::drawScaledInto(const Target &frame, const QImage &picture, const QRect &rect)
{
    // Rectangles under 2 pixels on a side draw nothing. Whenever the rectangle's size changes, as
    // during a move, the cache scales the picture again.
    if (picture.isNull() || rect.width() < 2 || rect.height() < 2)
        return;
    copyOpaque(frame, m_cameraCache.get(picture, rect.size(), QImage::Format_RGB32), rect.x(), rect.y());
}

void FrameCompositor::drawFullFrameLayout(const Target &frame, const QImage &picture)
{
    // Fills the kFullFrameBars colour above, below and beside the fitted rectangle, then copies
    // the picture in; right is clamped so the span beside it cannot run past the frame.
    const QRect rect = layoutRect(frame.width, frame.height, picture.width(), picture.height(), 1);
    const QImage &scaled = m_cameraCache.get(picture, rect.size(), QImage::Format_RGB32);
    const int right = std::min(frame.width, rect.right() + 1);
    for (int y = 0; y < frame.height; ++y) {
        quint32 *row = rowOf(frame, y);
        if (y < rect.top() || y > rect.bottom()) {
            fillSpan(row, frame.width, kFullFrameBars);
            continue;
        }
        fillSpan(row, std::min(rect.left(), frame.width), kFullFrameBars);
        fillSpan(row + right, frame.width - right, kFullFrameBars);
    }
    copyOpaque(frame, scaled, rect.x(), rect.y());
}

void FrameCompositor::drawCornerWithBorder(const Target &frame, const QImage &picture)
{
    // Frames under 64 pixels on a side, or a rectangle too close to the edge for its border, get
    // no corner picture at all.
    if (frame.width < 64 || frame.height < 64)
        return;
    const QRect rect = layoutRect(frame.width, frame.height, picture.width(), picture.height(), 0);
    // The border widens with the frame: 2 pixels below 1920 wide, 3 from 1920.
    const int border = std::max(2, frame.width / 640);
    if (rect.x() < border || rect.y() < border)
        return;
    copyOpaque(frame, m_cameraCache.get(picture, rect.size(), QImage::Format_RGB32), rect.x(), rect.y());
    const int left = rect.x() - border;
    const int spanWidth = std::min(rect.width() + 2 * border, frame.width - left);
    // Border rows above and below the picture are filled across its width plus both borders; rows
    // beside it get a strip on each side, with the right strip clipped to the frame.
    for (int y = rect.y() - border; y < rect.y() + rect.height() + border; ++y) {
        if (y < 0 || y >= frame.height)
            continue;
        quint32 *row = rowOf(frame, y);
        if (y < rect.y() || y >= rect.y() + rect.height()) {
            fillSpan(row + left, spanWidth, kCornerBorder);
        } else {
            fillSpan(row + left, border, kCornerBorder);
            fillSpan(row + rect.x() + rect.width(), std::min(border, frame.width - rect.x() - rect.width()),
                     kCornerBorder);
        }
    }
}

void FrameCompositor::blendFullFrameOverlay(const Target &frame, const QImage &image, ScaledCache &cache)
{
    // The overlay is stretched to the frame and premultiplied once per new image or frame size;
    // its spans skip the transparent stretches.
    const QImage &scaled = cache.get(image, QSize(frame.width, frame.height), QImage::Format_ARGB32_Premultiplied);
    blendRows(frame, scaled, 0, 0, &cache.spans);
}

void FrameCompositor::drawNowPlayingCard(const Target &frame, const QImage &card)
{
    // The card takes 28% of the frame's width at its own aspect ratio, a margin in from the
    // bottom-left corner; small frames, or a card too tall to fit, draw none. At 1920 x 1080, a
    // 400 x 200 card becomes 537 x 268 at (32, 780).
    if (frame.width < 200 || frame.height < 120)
        return;
    const int cardW = int(frame.width * 0.28);
    const int cardH = std::max(1, cardW * card.height() / std::max(1, card.width()));
    const int margin = std::max(8, frame.width / 60);
    const int y0 = frame.height - margin - cardH;
    if (y0 < 0)
        return;
    const QImage &scaled = m_cardCache.get(card, QSize(cardW, cardH), QImage::Format_ARGB32_Premultiplied);
    blendRows(frame, scaled, margin, y0, &m_cardCache.spans);
}
