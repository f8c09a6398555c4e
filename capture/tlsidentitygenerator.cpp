/*
 * Generates a TLS server identity entirely in memory: an EC key, then a self-signed X.509 v3
 * certificate with a random serial, a validity window, a common name, extensions and a SHA-256
 * signature, then a PKCS#12 archive of both, returned as DER. The deleters below own each OpenSSL
 * object, so every early return frees what was made so far. Each step that fails returns through
 * one lambda, which fills the caller's error text from OpenSSL's error queue via failure().
 */
#include "capture/tlsidentitygenerator.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {
// Deleters for std::unique_ptr, so each OpenSSL object is freed on every path out of makePkcs12.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free
{
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct Pkcs12Free
{
    void operator()(PKCS12 *archive) const { PKCS12_free(archive); }
};
struct BnFree
{
    void operator()(BIGNUM *number) const { BN_free(number); }
};
struct ExtensionFree
{
    void operator()(X509_EXTENSION *extension) const { X509_EXTENSION_free(extension); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

// OpenSSL's queued reasons, oldest first, or `step` when it queued none.
QString failure(const char *step)
{
    QStringList reasons;
    // ERR_get_error removes each code as it returns it, and returns 0 once the queue is empty,
    // which ends the loop.
    while (const unsigned long code = ERR_get_error()) {
        char text[256] = {};
        // Texts longer than the buffer are cut to fit, with the terminator kept.
        ERR_error_string_n(code, text, sizeof text);
        reasons << QString::fromLatin1(text);
    }
    return reasons.isEmpty() ? QString::fromLatin1(step)
                             : QStringLiteral("%1: %2").arg(QLatin1String(step), reasons.join(QLatin1String("; ")));
}

// Builds the extension from OpenSSL's configuration text, with the certificate as both issuer and
// subject. The "hash" key identifier is computed from the certificate's public key, so the key
// must be set before this is called. X509_add_ext stores its own copy, and the one made here is
// freed on return.
bool addExtension(X509 *cert, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    const ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A random positive 128-bit serial: browsers refuse two certificates of one
// issuer name with the same serial, and every identity made here is its own issuer.
bool setRandomSerial(X509 *cert)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // The top bit is the sign bit of a DER INTEGER; clearing it keeps the number positive, e.g. a
    // first byte of 0xFF becomes 0x7F.
    bytes[0] &= 0x7F;
    const BnPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Builds "IP:…,DNS:…" text for the alternative names. A comma separates entries and a colon
// separates type from value, so names containing either are skipped. An empty result means the
// extension is left out.
QByteArray subjectAltNames(const TlsIdentityGenerator::Request &request)
{
    QStringList names;
    for (const QHostAddress &address : request.ipAddresses) {
        // Only well-formed addresses reach the configuration text.
        if (address.protocol() == QAbstractSocket::IPv4Protocol || address.protocol() == QAbstractSocket::IPv6Protocol)
            names << QStringLiteral("IP:") + address.toString();
    }
    for (const QString &name : request.dnsNames) {
        if (!name.isEmpty() && !name.contains(QLatin1Char(',')) && !name.contains(QLatin1Char(':')))
            names << QStringLiteral("DNS:") + name;
    }
    // toLatin1 turns characters outside Latin-1 into '?'.
    return names.join(QLatin1Char(',')).toLatin1();
}
} // namespace

std::optional<QByteArray> TlsIdentityGenerator::makePkcs12(const Request &request, const QByteArray &passPhrase,
                                                           QString *error)
{
    // Drops reasons left over from earlier OpenSSL calls, so failure() reports only this call's.
    ERR_clear_error();
    const auto fail = [error](const char *step) -> std::optional<QByteArray> {
        if (error)
            *error = failure(step);
        return std::nullopt;
    };

    const PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        return fail("key generation");

    const X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !setRandomSerial(cert.get()))
        return fail("certificate");
    // With no validFrom: from = now − 3600. With 825 days: until = from + 825 × 86400 = from +
    // 71,280,000 s. A day count below 1 becomes 1, and one above 825 becomes 825.
    constexpr qint64 kSlackSeconds = 3600;
    const qint64 nowSeconds = QDateTime::currentSecsSinceEpoch();
    const qint64 fromSeconds =
        request.validFrom.isValid() ? request.validFrom.toSecsSinceEpoch() : nowSeconds - kSlackSeconds;
    const qint64 untilSeconds = fromSeconds + qint64(qBound(1, request.validityDays, kMaxValidityDays)) * 86400;
    // With a null time, X509_time_adj_ex offsets from the current time, hence the offsets relative
    // to nowSeconds.
    if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, long(fromSeconds - nowSeconds), nullptr) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, long(untilSeconds - nowSeconds), nullptr))
        return fail("certificate validity");
    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray commonName = request.commonName.toUtf8();
    // The name is appended (-1) and then set as issuer too, which makes the certificate
    // self-signed.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName.constData()),
                                   int(commonName.size()), -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
        return fail("certificate subject");

    // Extensions come after the public key is set, because the subject key identifier is derived
    // from it.
    const QByteArray altNames = subjectAltNames(request);
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        (!altNames.isEmpty() && !addExtension(cert.get(), NID_subject_alt_name, altNames)))
        return fail("certificate extensions");
    // Signing comes last: any field changed afterwards would no longer match the signature.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return fail("certificate signature");

    // NID 0 and 0 iterations: OpenSSL 3's defaults for keys, certificates and the MAC.
    const Pkcs12Ptr archive(
        PKCS12_create(passPhrase.constData(), commonName.constData(), key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    if (!archive)
        return fail("PKCS#12 archive");
    // i2d_PKCS12 allocates the buffer when given a null pointer. It is copied into the QByteArray
    // and then released with OPENSSL_free.
    unsigned char *der = nullptr;
    const int length = i2d_PKCS12(archive.get(), &der);
    if (length <= 0)
        return fail("PKCS#12 encoding");
    QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return bytes;
}
