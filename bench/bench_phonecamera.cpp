// The phone camera's request reading and TLS identity.
//
// Reading: the cost per request of the phone's chunk posts (100 KB bodies
// arriving in 64 KiB socket reads) and of the largest allowed body (4 MiB)
// arriving in 16 KiB reads, against the naive way of copying the whole
// buffer on every read. Identity: making one (key, certificate, PKCS#12) and
// importing it, as every start does.
//
// Each iteration allocates the 4 MiB buffers afresh; glibc maps blocks that
// large anew each time, so on a virtual machine the figure is mostly page
// faults. To see the reading itself, as in a long-running process whose heap
// is reused, run with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=134217728
#include "capture/phonerequestreader.h"
#include "capture/tlsidentitygenerator.h"

#include <QBuffer>
#include <QSslCertificate>
#include <QSslKey>

#include <benchmark/benchmark.h>

namespace {
QByteArray chunkRequest(qsizetype bodyBytes)
{
    return "POST /cam/chunk?t=0123456789abcdef0123456789abcdef&k=0&ts=123456 HTTP/1.1\r\nHost: 192.168.1.20:8443\r\n"
           "Content-Type: application/octet-stream\r\nContent-Length: " +
           QByteArray::number(bodyBytes) + "\r\n\r\n" + QByteArray(bodyBytes, '\x41');
}

// The bytes of `requests` requests, cut into reads of `readBytes`.
QList<QByteArray> reads(const QByteArray &request, int requests, qsizetype readBytes)
{
    QByteArray all;
    for (int i = 0; i < requests; ++i)
        all += request;
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < all.size(); at += readBytes)
        pieces << all.mid(at, readBytes);
    return pieces;
}

void runReader(benchmark::State &state, const QList<QByteArray> &pieces, int requests, qsizetype bytes)
{
    for (auto _ : state) {
        PhoneRequestReader reader;
        int complete = 0;
        PhoneRequest request;
        for (const QByteArray &piece : pieces) {
            reader.append(piece);
            while (reader.next(&request) == PhoneRequestReader::Complete)
                ++complete;
        }
        if (complete != requests)
            state.SkipWithError("requests lost");
        benchmark::DoNotOptimize(request.body.constData());
    }
    state.SetItemsProcessed(state.iterations() * requests);
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The naive way: every read appended to a copy of everything held so far.
void runCopying(benchmark::State &state, const QList<QByteArray> &pieces, int requests, qsizetype bytes)
{
    for (auto _ : state) {
        QByteArray stored;
        int complete = 0;
        PhoneRequest request;
        for (const QByteArray &piece : pieces) {
            QByteArray working = stored;
            working += piece;
            for (;;) {
                const qsizetype used = PhoneRequestReader::parse(working, &request);
                if (used <= 0)
                    break;
                working.remove(0, used);
                ++complete;
            }
            stored = working;
        }
        if (complete != requests)
            state.SkipWithError("requests lost");
    }
    state.SetItemsProcessed(state.iterations() * requests);
    state.SetBytesProcessed(state.iterations() * bytes);
}

constexpr int kChunkRequests = 30; // one second of the phone's pictures
const QByteArray &chunk100k()
{
    static const QByteArray request = chunkRequest(100 * 1000);
    return request;
}
const QByteArray &largest()
{
    static const QByteArray request = chunkRequest(PhoneRequestReader::kMaxBodyBytes);
    return request;
}
} // namespace

static void BM_Reader_100KBChunksIn64KiBReads(benchmark::State &state)
{
    runReader(state, reads(chunk100k(), kChunkRequests, 64 * 1024), kChunkRequests,
              chunk100k().size() * kChunkRequests);
}
BENCHMARK(BM_Reader_100KBChunksIn64KiBReads)->Unit(benchmark::kMicrosecond);

static void BM_Reader_4MiBBodyIn16KiBReads(benchmark::State &state)
{
    runReader(state, reads(largest(), 1, 16 * 1024), 1, largest().size());
}
BENCHMARK(BM_Reader_4MiBBodyIn16KiBReads)->Unit(benchmark::kMicrosecond);

static void BM_CopyEveryRead_100KBChunksIn64KiBReads(benchmark::State &state)
{
    runCopying(state, reads(chunk100k(), kChunkRequests, 64 * 1024), kChunkRequests,
               chunk100k().size() * kChunkRequests);
}
BENCHMARK(BM_CopyEveryRead_100KBChunksIn64KiBReads)->Unit(benchmark::kMicrosecond);

static void BM_CopyEveryRead_4MiBBodyIn16KiBReads(benchmark::State &state)
{
    runCopying(state, reads(largest(), 1, 16 * 1024), 1, largest().size());
}
BENCHMARK(BM_CopyEveryRead_4MiBBodyIn16KiBReads)->Unit(benchmark::kMicrosecond);

static void BM_IdentityMake(benchmark::State &state)
{
    TlsIdentityGenerator::Request request;
    request.commonName = QStringLiteral("bench");
    request.ipAddresses << QHostAddress(QStringLiteral("192.168.1.20")) << QHostAddress(QHostAddress::LocalHost);
    request.dnsNames << QStringLiteral("localhost");
    const QByteArray passPhrase(48, 'a');
    for (auto _ : state) {
        QString error;
        if (!TlsIdentityGenerator::makePkcs12(request, passPhrase, &error))
            state.SkipWithError(qPrintable(error));
    }
}
BENCHMARK(BM_IdentityMake)->Unit(benchmark::kMillisecond);

static void BM_IdentityImport(benchmark::State &state)
{
    TlsIdentityGenerator::Request request;
    request.commonName = QStringLiteral("bench");
    const QByteArray passPhrase(48, 'a');
    QString error;
    QByteArray archive = TlsIdentityGenerator::makePkcs12(request, passPhrase, &error).value_or(QByteArray());
    for (auto _ : state) {
        QBuffer device(&archive);
        device.open(QIODevice::ReadOnly);
        QSslKey key;
        QSslCertificate certificate;
        if (!QSslCertificate::importPkcs12(&device, &key, &certificate, nullptr, passPhrase))
            state.SkipWithError("import failed");
    }
}
BENCHMARK(BM_IdentityImport)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
