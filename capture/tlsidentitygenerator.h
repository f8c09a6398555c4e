#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Makes a TLS server identity in the process with OpenSSL: a new EC P-256
// key and a self-signed SHA-256 certificate for it (subject alternative
// names for the given addresses and host names, extended key usage
// serverAuth), packed as a PKCS#12 archive under a pass phrase with
// OpenSSL 3's defaults (AES-256-CBC, PBKDF2, SHA-256 MAC), all in memory.
class TlsIdentityGenerator
{
public:
    // Apple's devices refuse server certificates valid for longer.
    static constexpr int kMaxValidityDays = 825;

    struct Request
    {
        QString commonName;
        QList<QHostAddress> ipAddresses;
        QStringList dnsNames;
        // Invalid: an hour before now, for a phone whose clock is behind.
        QDateTime validFrom;
        int validityDays = kMaxValidityDays; // counted from validFrom
    };

    // The DER bytes of the archive; nothing with `error` set (OpenSSL's own
    // reasons) when a step fails.
    static std::optional<QByteArray> makePkcs12(const Request &request, const QByteArray &passPhrase, QString *error);
};
