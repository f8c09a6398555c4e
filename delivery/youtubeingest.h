#pragma once

#include <QString>

// Where a YouTube feed may go: RTMPS to YouTube's ingest host (or a name
// under it) on port 443, path /live2, with a stream name that needs no
// escaping. The certificate is always verified against the system's
// authorities and the URL's host name.
//
// Tests reach a local TLS terminator instead: TAVREL_TEST_YOUTUBE_INGEST
// ("localhost:PORT" or "127.0.0.1:PORT") replaces the host and port, and
// TAVREL_TEST_YOUTUBE_CA_FILE names an extra authority trusted for that
// endpoint only. Any other host in the override is ignored with a warning.
namespace youtubeingest {

inline constexpr char kHost[] = "a.rtmps.youtube.com";

// The rule setTarget applies to an ingestion address and a stream name.
bool isTarget(const QString &address, const QString &streamName);

// The authority file for a full target URL: the test override's CA file when
// the URL points at the overridden endpoint, else empty (the system store).
QString caFileFor(const QString &targetUrl);

} // namespace youtubeingest
