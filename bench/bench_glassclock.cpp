// A clock on the screen for glass-to-glass measurements: a frameless window
// showing the wall clock in 12 black or white blocks, (ms / 2) mod 4096 in
// binary, most significant block first, repainted as fast as the display
// allows. The viewer side reads the blocks back from decoded frames.
//
// Usage: bench_glassclock X Y   (top-left corner on the screen)
#include <QBackingStore>
#include <QDateTime>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

namespace {
constexpr int kBlockPx = 40;
constexpr int kBits = 12;

class ClockWindow : public QRasterWindow
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const qint64 value = (QDateTime::currentMSecsSinceEpoch() / 2) % (1 << kBits);
        for (int bit = 0; bit < kBits; ++bit) {
            const bool on = value & (1 << (kBits - 1 - bit));
            p.fillRect(bit * kBlockPx, 0, kBlockPx, kBlockPx, on ? Qt::white : Qt::black);
        }
    }
};
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    ClockWindow window;
    window.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.setGeometry(argc > 2 ? atoi(argv[1]) : 0, argc > 2 ? atoi(argv[2]) : 0, kBlockPx * kBits, kBlockPx);
    window.show();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &window, [&] { window.update(); });
    tick.start(8);
    return app.exec();
}
