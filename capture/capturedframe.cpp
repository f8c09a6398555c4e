/*
 * Owns one zero-filled, 64-byte-aligned buffer of 4-byte pixels, freed with the object; copyFrom
 * fills it from rows of any stride.
 */
#include "capture/capturedframe.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kRowAlignment = 64; // whole cache lines; what SIMD converters read fastest
}

CapturedFrame::CapturedFrame(int width, int height)
{
    // A non-positive size leaves bits null, so isValid is false.
    if (width <= 0 || height <= 0)
        return;
    // Whole 64-byte lines: width 1000 gives 4000 bytes, padded to 4032, and the size stays a
    // multiple of 64 as std::aligned_alloc requires.
    const int bytesPerLine = (width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const size_t size = size_t(bytesPerLine) * size_t(height);
    m_bits = static_cast<uchar *>(std::aligned_alloc(kRowAlignment, size));
    if (!m_bits)
        return;
    // Touched once here, so the pages are present when the frame is reused.
    std::memset(m_bits, 0, size);
    m_bytesPerLine = bytesPerLine;
    m_width = width;
    m_height = height;
}

CapturedFrame::~CapturedFrame()
{
    std::free(m_bits);
}

void CapturedFrame::copyFrom(const uchar *src, int srcBytesPerLine)
{
    const size_t rowBytes = size_t(m_width) * 4;
    // Equal strides allow one copy of the whole buffer, padding included.
    if (srcBytesPerLine == m_bytesPerLine) {
        std::memcpy(m_bits, src, size_t(m_bytesPerLine) * size_t(m_height));
        return;
    }
    for (int y = 0; y < m_height; ++y)
        std::memcpy(m_bits + qsizetype(y) * m_bytesPerLine, src + qsizetype(y) * srcBytesPerLine, rowBytes);
}
