/*
 * Feeds a local camera into the composite's camera layer. QMediaCaptureSession routes the camera's
 * frames into a QVideoSink. takeFrame keeps only the newest frame under a mutex and posts at most
 * one call to the GUI thread; onFrame throttles it, converts it and passes it on. The camera is
 * either the one the operator named or one chosen by pickCamera. After each start, a timer checks
 * whether any picture came and, for an auto-picked camera, moves on to the next candidate.
 * setStatus keeps the State and a redacted, logged status text in step; stopCamera always runs
 * before a new startCamera.
 */
#include "capture/webcamsource.h"

#include "core/logcategories.h"
#include "core/secrets.h"

#include <QCamera>
#include <QCameraDevice>
#include <QHash>
#include <QMediaDevices>
#include <QMutexLocker>
#include <QTimer>

namespace {

// Matched anywhere in a description, without regard to case, in this order.
const char *const kVirtualKeywords[] = {"virtual", "utility",          "obs", "ndi", "droidcam", "snap camera",
                                        "xsplit",  "nvidia broadcast", "camo"};

} // namespace

// The sink is set on the session before any camera exists. refreshDevices at the end fills the
// device list for the first time.
WebcamSource::WebcamSource(QObject *parent) : QObject(parent)
{
    m_session.setVideoSink(&m_sink);
    // Frames may be signalled from the media back end's own thread: keep the
    // newest and hand it to the GUI thread once (see takeFrame).
    connect(&m_sink, &QVideoSink::videoFrameChanged, this, &WebcamSource::takeFrame, Qt::DirectConnection);
    // Cameras plugged in or removed arrive here as videoInputsChanged.
    m_mediaDevices = new QMediaDevices(this);
    connect(m_mediaDevices, &QMediaDevices::videoInputsChanged, this, &WebcamSource::refreshDevices);
    m_status = tr("Off");
    refreshDevices();
}

// The sink is disconnected first, so no frame reaches takeFrame during teardown. stopCamera then
// clears the composite's layer.
WebcamSource::~WebcamSource()
{
    m_sink.disconnect(this);
    stopCamera();
    m_session.setVideoSink(nullptr);
}

// An active camera clears the old composite's layer first, so that composite does not keep showing
// the last picture.
void WebcamSource::setComposite(DesktopDuplicator *composite)
{
    if (m_composite == composite)
        return;
    if (m_active && m_composite)
        m_composite->setCameraLayer(QImage());
    m_composite = composite;
    emit compositeChanged();
}

// A name chosen by the operator ends auto-picking and forgets the cameras already tried. A running
// camera restarts on the new name.
void WebcamSource::setDeviceName(const QString &name)
{
    if (m_deviceName == name)
        return;
    m_deviceName = name;
    m_autoPicked = false;
    m_triedCameras.clear();
    emit deviceChanged();
    if (m_active) {
        stopCamera();
        startCamera();
    }
}

// startCamera can find no camera, set m_active back to false and emit activeChanged itself. The
// check below then skips a second emit.
void WebcamSource::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    if (active)
        startCamera();
    else
        stopCamera();
    // A start that found no camera has turned it off again and said so.
    if (m_active == active)
        emit activeChanged();
}

void WebcamSource::setMirror(bool mirror)
{
    if (m_mirror == mirror)
        return;
    m_mirror = mirror;
    emit mirrorChanged();
}

// The status is set to Disconnected before stopCamera. stopCamera replaces only Live or Starting
// with Off, so the Disconnected status stays shown.
void WebcamSource::refreshDevices()
{
    const QStringList list = describe(QMediaDevices::videoInputs());
    if (list != m_devices) {
        m_devices = list;
        emit devicesChanged();
    }
    if (m_active && !list.contains(m_deviceName)) {
        setStatus(State::Disconnected, tr("Camera disconnected"));
        m_active = false;
        stopCamera();
        emit activeChanged();
    }
}

QStringList WebcamSource::describe(const QList<QCameraDevice> &inputs)
{
    QStringList descriptions;
    for (const QCameraDevice &input : inputs)
        descriptions << input.description();
    return describe(descriptions);
}

// Example: ["Cam", "Cam", "Cam (2)"] gives "Cam", then "Cam (2)". For the third entry, "Cam (2)"
// is already taken, so it becomes "Cam (2) (2)".
QStringList WebcamSource::describe(const QStringList &descriptions)
{
    // V4L2 reports the driver's short card name, so two cameras of one model
    // look alike: number the repeats in list order.
    QStringList names;
    QHash<QString, int> seen;
    for (const QString &base : descriptions) {
        int n = seen.value(base) + 1;
        QString name = n == 1 ? base : QStringLiteral("%1 (%2)").arg(base).arg(n);
        while (names.contains(name))
            name = QStringLiteral("%1 (%2)").arg(base).arg(++n);
        seen.insert(base, n);
        names << name;
    }
    return names;
}

// The spaces around "IR" keep words that merely contain the letters from matching.
bool WebcamSource::isInfrared(const QString &description)
{
    return description.contains(QLatin1String(" IR "), Qt::CaseInsensitive) ||
           description.endsWith(QLatin1String(" IR"), Qt::CaseInsensitive) ||
           description.contains(QLatin1String("IR camera"), Qt::CaseInsensitive) ||
           description.contains(QLatin1String("infrared"), Qt::CaseInsensitive);
}

// A keyword matches anywhere, even inside a longer word.
bool WebcamSource::isVirtual(const QString &description)
{
    for (const char *keyword : kVirtualKeywords) {
        if (description.contains(QLatin1String(keyword), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// A camera that lists no formats is not counted as greyscale.
bool WebcamSource::isGreyscaleOnly(const QCameraDevice &input)
{
    const QList<QCameraFormat> formats = input.videoFormats();
    if (formats.isEmpty())
        return false;
    for (const QCameraFormat &format : formats) {
        const auto pixel = format.pixelFormat();
        if (pixel != QVideoFrameFormat::Format_Y8 && pixel != QVideoFrameFormat::Format_Y16)
            return false;
    }
    return true;
}

// A missing greyscaleOnly entry reads as false. Example: ["OBS Virtual Camera", "HD Webcam IR",
// "HD Webcam"] notes 0 as virtual, skips 1 as infrared and returns 2.
int WebcamSource::pickCamera(const QStringList &descriptions, const QStringList &tried,
                             const QList<bool> &greyscaleOnly)
{
    int firstVirtual = -1;
    for (int i = 0; i < descriptions.size(); ++i) {
        const QString &d = descriptions.at(i);
        if (isInfrared(d) || greyscaleOnly.value(i) || tried.contains(d))
            continue;
        if (!isVirtual(d))
            return i;
        if (firstVirtual < 0)
            firstVirtual = i;
    }
    return firstVirtual;
}

void WebcamSource::startCamera()
{
    const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
    const QStringList names = describe(inputs);
    QList<bool> greyscale;
    for (const QCameraDevice &input : inputs)
        greyscale << isGreyscaleOnly(input);

    int index = m_deviceName.isEmpty() ? -1 : int(names.indexOf(m_deviceName));
    // An earlier auto-pick keeps its camera while its name is still present, and stays automatic
    // so checkPicture may move on. A name that is absent is picked anew.
    if (index == -1 || m_autoPicked) {
        m_autoPicked = true;
        if (index == -1)
            index = pickCamera(names, m_triedCameras, greyscale);
    } else {
        m_autoPicked = false;
    }
    if (index == -1) {
        // Any non-empty list with nothing left to pick gets the second text.
        setStatus(State::NoCamera, names.isEmpty() ? tr("No camera found") : tr("Only infrared cameras found"));
        m_active = false;
        emit activeChanged();
        return;
    }
    if (m_deviceName != names.at(index)) {
        m_deviceName = names.at(index);
        emit deviceChanged();
    }

    // The camera is parented to this object; stopCamera schedules its deletion.
    m_camera = new QCamera(inputs.at(index), this);
    connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error, const QString &text) {
        setStatus(State::CameraError, tr("Camera error: %1").arg(text));
    });
    {
        // A frame left from the previous camera must not be shown as this camera's.
        QMutexLocker lock(&m_frameMutex);
        m_pendingFrame = QVideoFrame();
    }
    m_session.setCamera(m_camera);
    // Both counters restart, so the first frame shows at once and the watchdog counts only this
    // start's frames.
    m_framesSent = 0;
    m_throttle.invalidate();
    m_camera->start();
    setStatus(State::Starting, tr("Starting %1").arg(m_deviceName));

    const quint64 start = ++m_startCount;
    // The timer captures this start's number, name and lists, so a later restart or rename makes
    // checkPicture ignore it.
    QTimer::singleShot(kNoPictureMs, Qt::PreciseTimer, this, [this, start, name = m_deviceName, names, greyscale] {
        checkPicture(start, name, names, greyscale);
    });
}

void WebcamSource::checkPicture(quint64 start, const QString &name, const QStringList &descriptions,
                                const QList<bool> &greyscaleOnly)
{
    // The check does nothing when the camera is off, a frame has arrived, the camera was
    // restarted, or the device was renamed since this start.
    if (!m_active || m_framesSent > 0 || start != m_startCount || m_deviceName != name)
        return;
    m_triedCameras << name;
    // A camera the operator chose is never replaced, only reported.
    const int next = m_autoPicked ? pickCamera(descriptions, m_triedCameras, greyscaleOnly) : -1;
    if (next < 0) {
        setStatus(State::NoPicture,
                  tr("No picture from %1. Check the camera privacy switch, or right-click to pick another").arg(name));
        return;
    }
    setStatus(State::NoPicture, tr("No picture from %1, trying %2").arg(name, descriptions.at(next)));
    // The name is set before the restart, so startCamera finds it by index and keeps auto-picking.
    m_deviceName = descriptions.at(next);
    emit deviceChanged();
    stopCamera();
    startCamera();
}

void WebcamSource::stopCamera()
{
    if (m_camera) {
        // Deletion waits for the event loop via deleteLater, after the session has let go of the
        // camera.
        m_camera->disconnect(this); // a late error of a closed camera is no news
        m_camera->stop();
        m_session.setCamera(nullptr);
        m_camera->deleteLater();
        m_camera = nullptr;
    }
    {
        QMutexLocker lock(&m_frameMutex);
        m_pendingFrame = QVideoFrame();
    }
    if (m_composite)
        m_composite->setCameraLayer(QImage());
    // A failure stays shown after the camera is closed; a running camera says it is off.
    if (m_state == State::Live || m_state == State::Starting)
        setStatus(State::Off, tr("Off"));
}

// Runs on whichever thread the sink signals from. exchange returns the old flag, so only the first
// frame since the last showLatestFrame posts a call.
void WebcamSource::takeFrame(const QVideoFrame &frame)
{
    {
        QMutexLocker lock(&m_frameMutex);
        m_pendingFrame = frame;
    }
    if (!m_framePosted.exchange(true))
        QMetaObject::invokeMethod(this, &WebcamSource::showLatestFrame, Qt::QueuedConnection);
}

void WebcamSource::showLatestFrame()
{
    // Cleared before taking the frame: a frame stored after this point posts anew.
    m_framePosted.store(false);
    QVideoFrame frame;
    {
        QMutexLocker lock(&m_frameMutex);
        frame = std::exchange(m_pendingFrame, QVideoFrame());
    }
    onFrame(frame);
}

void WebcamSource::onFrame(const QVideoFrame &frame)
{
    if (!m_active || !frame.isValid())
        return;
    // Frames within 30 ms of the last accepted one are dropped. A 60 fps camera (16.7 ms apart)
    // has frames at 0 and 33.3 ms accepted and the one at 16.7 ms dropped, about 30 per second.
    if (m_throttle.isValid() && m_throttle.elapsed() < kThrottleMs)
        return;
    m_throttle.restart();
    const QImage picture = m_converter.convert(frame, kMaxWidthPx, m_mirror);
    // A frame the converter cannot turn into an image is neither shown nor counted.
    if (picture.isNull())
        return;
    if (m_composite)
        m_composite->setCameraLayer(picture);
    ++m_framesSent;
    // The text is refreshed on the first picture and on every 30th.
    if (m_framesSent == 1 || m_framesSent % 30 == 0)
        setStatus(State::Live, tr("Live: %1  %2\u00d7%3").arg(m_deviceName).arg(frame.width()).arg(frame.height()));
}

void WebcamSource::setStatus(State state, const QString &text)
{
    if (state != m_state) {
        m_state = state;
        emit stateChanged();
    }
    // The text is redacted before it is compared, stored or logged. Only a changed text is logged.
    const QString clean = redactSecrets(text);
    if (clean == m_status) {
        // Repeated every 30 pictures so that framesSent reaches the interface.
        if (m_framesSent % 30 == 0)
            emit statusChanged();
        return;
    }
    qCInfo(lcWebcam, "webcam: %s", qPrintable(clean));
    m_status = clean;
    emit statusChanged();
}
