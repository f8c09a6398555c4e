// Costs of the obs-websocket server on the GUI thread, over loopback: one
// GetStats round trip of an identified client, one event's fan-out to 1 and
// 20 identified clients, and the memory an idle unidentified connection holds.
// Run under scripts/with-test-services.sh (the governor needs an X display).
#include "governance/governor.h"
#include "platforms/obswebsocket.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtCore/qtestsupport_core.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// The server as the main window wires it, listening on a free port.
struct Rig
{
    Rig()
    {
        governor.stopTickTimerForTesting();
        governor.setCapture(&capture);
        governor.tick(); // a telemetry map for GetStats to read
        obs.setPort(0);
        obs.setGovernor(&governor);
        obs.setCapture(&capture);
        obs.start();
    }
    ~Rig() { obs.stop(); }

    DesktopDuplicator capture; // not capturing
    Governor governor;
    ObsWebSocket obs;
};

// An identified client that counts what it receives.
struct Client
{
    explicit Client(ObsWebSocket &obs)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            ++received;
            last = text;
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(obs.listeningPort())));
        if (!QTest::qWaitFor([this] { return received == 1; }, 5000))
            return;
        const QJsonObject auth =
            QJsonDocument::fromJson(last.toUtf8()).object().value(u"d").toObject().value(u"authentication").toObject();
        const QString answer = ObsWebSocket::authResponse(obs.password(), auth.value(u"salt").toString(),
                                                          auth.value(u"challenge").toString());
        socket.sendTextMessage(QStringLiteral(R"({"op":1,"d":{"rpcVersion":1,"authentication":"%1"}})").arg(answer));
        identified = QTest::qWaitFor([this] { return received == 2; }, 5000);
    }

    QWebSocket socket;
    int received = 0;
    QString last;
    bool identified = false;
};

// Bytes the heap has handed out and not taken back: unlike the resident
// size, this does not hide growth in memory freed earlier in the run.
double heapInUseKB()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / 1024.0;
}

void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A bare TCP connection that completes the WebSocket upgrade and then says
// nothing: next to no memory on the client's side, so the process's growth
// is the server's. It comes from `fromAddress`, any of 127.0.0.0/8 (all
// loopback on Linux), as the server holds only a few from one address.
int rawIdleConnection(quint16 port, quint32 fromAddress = INADDR_LOOPBACK)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(fromAddress);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const QByteArray upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n";
    if (::send(fd, upgrade.constData(), size_t(upgrade.size()), 0) != upgrade.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

static void BM_GetStatsRoundTrip(benchmark::State &state)
{
    Rig rig;
    Client client(rig.obs);
    if (!client.identified) {
        state.SkipWithError("client did not identify");
        return;
    }
    const QString request = QStringLiteral(R"({"op":6,"d":{"requestType":"GetStats","requestId":"b"}})");
    for (auto _ : state) {
        const int before = client.received;
        client.socket.sendTextMessage(request);
        spinUntil([&] { return client.received > before; });
    }
    state.counters["responseBytes"] = double(client.last.toUtf8().size());
}
BENCHMARK(BM_GetStatsRoundTrip)->Unit(benchmark::kMicrosecond);

// From broadcastEvent until every identified client has the event.
static void BM_EventFanOut(benchmark::State &state)
{
    Rig rig;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < state.range(0); ++i) {
        clients.push_back(std::make_unique<Client>(rig.obs));
        if (!clients.back()->identified) {
            state.SkipWithError("client did not identify");
            return;
        }
    }
    const QJsonObject data{{QStringLiteral("sceneName"), QStringLiteral("Desktop + Phone")}};
    int sent = 0;
    for (auto _ : state) {
        rig.obs.broadcastEvent(QStringLiteral("CurrentProgramSceneChanged"), data);
        ++sent;
        spinUntil([&] {
            for (const auto &client : clients) {
                if (client->received < 2 + sent)
                    return false;
            }
            return true;
        });
    }
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

static void BM_IdleUnidentifiedMemory(benchmark::State &state)
{
    Rig rig;
    const int count = ObsAdmission::kMaxUnidentifiedClients;
    double perConnectionKB = 0;
    for (auto _ : state) {
        // One connection first, so that lazily made buffers of the server are not counted.
        const int warm = rawIdleConnection(rig.obs.listeningPort());
        spinUntil([&] { return rig.obs.clients() == 1; });
        ::close(warm);
        spinUntil([&] { return rig.obs.clients() == 0; });
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        const double before = heapInUseKB();
        std::vector<int> fds;
        for (int i = 0; i < count; ++i)
            fds.push_back(rawIdleConnection(rig.obs.listeningPort(),
                                            INADDR_LOOPBACK + quint32(i / ObsAdmission::kMaxUnidentifiedPerAddress)));
        spinUntil([&] { return rig.obs.clients() == count; });
        perConnectionKB = (heapInUseKB() - before) / count;
        for (const int fd : fds)
            ::close(fd);
        spinUntil([&] { return rig.obs.clients() == 0; });
    }
    state.counters["heapKBPerConnection"] = perConnectionKB;
}
BENCHMARK(BM_IdleUnidentifiedMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The governor's audit file and the password file go to a folder thrown away afterwards.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
