/*
 * Turns a small secret into a self-describing sealed blob and back again. protect checks the
 * sizes, then takes the shared mutex and fetches a key, from the keyring first and the key file
 * second. seal then builds the header, authenticates it as associated data and appends the
 * ciphertext and tag. unprotect runs the reverse path: parseHeader checks the layout, the header's
 * source byte picks which store to ask, the key id is compared, and openBlob checks the tag before
 * any plaintext is returned. The same mutex guards the log state, so each change of source and
 * each distinct missing-key reason is logged once.
 */
#include "host/dataprotection.h"

#include "core/logcategories.h"
#include "host/datakey.h"
#include "host/keyfile.h"
#include "host/keyringkeystore.h"

#include <QMutex>
#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

constexpr char kMagic[4] = {'T', 'V', 'D', 'P'};
constexpr unsigned char kVersion = 1;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
// magic, version, source, key id, nonce, description length
constexpr int kFixedHeaderBytes = 4 + 1 + 1 + DataKey::kIdBytes + kNonceBytes + 2;

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct Header
{
    DataProtection::KeySource source = DataProtection::KeySource::KeyFile;
    QByteArray keyId;
    // Points into the parsed blob's own bytes, so the blob must stay alive and unchanged for as
    // long as the header is used.
    const unsigned char *nonce = nullptr;
    int bytes = 0; // the whole header: authenticated, not encrypted
};

// Checks the layout only, not authenticity; the tag is checked later by openBlob. The fixed part
// is 28 bytes, so a 5-byte description gives a 33-byte header and a smallest accepted blob of 49
// bytes, with an empty plaintext.
std::optional<Header> parseHeader(const QByteArray &blob)
{
    if (blob.size() < kFixedHeaderBytes + kTagBytes || std::memcmp(blob.constData(), kMagic, sizeof kMagic) != 0 ||
        uchar(blob.at(4)) != kVersion)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(blob.constData());
    Header header;
    if (bytes[5] == uchar(DataProtection::KeySource::Keyring))
        header.source = DataProtection::KeySource::Keyring;
    else if (bytes[5] == uchar(DataProtection::KeySource::KeyFile))
        header.source = DataProtection::KeySource::KeyFile;
    else
        return std::nullopt;
    header.keyId = blob.mid(6, DataKey::kIdBytes);
    header.nonce = bytes + 6 + DataKey::kIdBytes;
    // The length is stored in the last two bytes of the fixed part, at offsets 26 and 27.
    const int descriptionBytes = qFromBigEndian<quint16>(bytes + kFixedHeaderBytes - 2);
    header.bytes = kFixedHeaderBytes + descriptionBytes;
    // A description length that runs past the end is rejected here, which keeps cipherBytes in
    // openBlob from going negative.
    if (blob.size() < header.bytes + kTagBytes)
        return std::nullopt;
    return header;
}

// The description length must fit in two bytes, since it is cast to quint16; protect's limit of
// 1024 bytes keeps it well inside that range.
std::optional<QByteArray> seal(const DataKey &key, DataProtection::KeySource source, const QByteArray &plaintext,
                               const QByteArray &description)
{
    unsigned char nonce[kNonceBytes];
    // A fresh nonce for every blob, because reusing a nonce under the same GCM key breaks its
    // security.
    if (RAND_bytes(nonce, kNonceBytes) != 1)
        return std::nullopt;
    QByteArray blob;
    blob.reserve(kFixedHeaderBytes + description.size() + plaintext.size() + kTagBytes);
    blob.append(kMagic, sizeof kMagic);
    blob.append(char(kVersion));
    blob.append(char(source));
    blob.append(key.id());
    blob.append(reinterpret_cast<const char *>(nonce), kNonceBytes);
    unsigned char length[2];
    qToBigEndian<quint16>(quint16(description.size()), length);
    blob.append(reinterpret_cast<const char *>(length), 2);
    blob.append(description);
    const int headerBytes = int(blob.size());
    // GCM output is as long as its input, so the ciphertext is written in place straight after the
    // header, and the tag fills the last 16 bytes.
    blob.resize(headerBytes + plaintext.size() + kTagBytes);
    auto *out = reinterpret_cast<unsigned char *>(blob.data());

    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0, finalBytes = 0;
    // Each step runs only if the one before it succeeded. The nonce length is set before the key
    // and nonce are given. The update with a null output feeds the whole header as associated
    // data, so changing any header byte, the description included, makes opening fail.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.keyBytes(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &written, out, headerBytes) == 1 &&
        EVP_EncryptUpdate(context.get(), out + headerBytes, &written,
                          reinterpret_cast<const unsigned char *>(plaintext.constData()), int(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), out + headerBytes + written, &finalBytes) == 1 &&
        written + finalBytes == plaintext.size() &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + headerBytes + plaintext.size()) == 1;
    if (!ok)
        return std::nullopt;
    return blob;
}

// Expects a header that parseHeader produced from this same blob, which guarantees that
// cipherBytes is zero or more.
std::optional<QByteArray> openBlob(const DataKey &key, const Header &header, const QByteArray &blob)
{
    const auto *in = reinterpret_cast<const unsigned char *>(blob.constData());
    const int cipherBytes = int(blob.size()) - header.bytes - kTagBytes;
    QByteArray plaintext(cipherBytes, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(plaintext.data());
    unsigned char tag[kTagBytes];
    // The tag is the last 16 bytes. It must be set before DecryptFinal_ex, which is the call that
    // reports a mismatch.
    std::memcpy(tag, in + header.bytes + cipherBytes, kTagBytes);

    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0, finalBytes = 0;
    // The header must be fed as associated data over exactly the byte range that seal used.
    const bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                    EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.keyBytes(), header.nonce) == 1 &&
                    EVP_DecryptUpdate(context.get(), nullptr, &written, in, header.bytes) == 1 &&
                    EVP_DecryptUpdate(context.get(), out, &written, in + header.bytes, cipherBytes) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), out + written, &finalBytes) == 1 &&
                    written + finalBytes == cipherBytes;
    if (!ok) {
        // Nothing of an unauthenticated plaintext may leave.
        DataKey::wipe(plaintext);
        return std::nullopt;
    }
    return plaintext;
}

// Serializes key lookup and key creation in both stores, and guards the two log-state variables
// below.
QMutex g_mutex;
// The source used by the last seal, so the source is logged only when it changes, for example when
// the keyring stops being usable.
std::optional<DataProtection::KeySource> g_loggedSealSource;
QString g_loggedMissingKey; // the latest "no key" warning, until a key is found

} // namespace

std::optional<QByteArray> DataProtection::protect(const QByteArray &plaintext, const QString &description)
{
    const QByteArray descriptionBytes = description.toUtf8();
    // Checked before locking and before any key is fetched, so oversized input never causes a key
    // to be created.
    if (descriptionBytes.size() > kMaxDescriptionBytes || plaintext.size() > kMaxPlaintextBytes) {
        qCWarning(lcData, "data protection: refusing to seal %lld bytes described in %lld bytes",
                  qlonglong(plaintext.size()), qlonglong(descriptionBytes.size()));
        return std::nullopt;
    }
    QMutexLocker locker(&g_mutex);
    QString keyringWhy;
    KeySource source = KeySource::Keyring;
    // The keyring is preferred, and the key file is tried only when the keyring yields no key;
    // both reasons are kept for the log.
    std::optional<DataKey> key = KeyringKeyStore::currentOrNewKey(&keyringWhy);
    QString fileWhy;
    if (!key) {
        source = KeySource::KeyFile;
        key = KeyFile::loadOrCreate(&fileWhy);
    }
    if (!key) {
        qCWarning(lcData, "data protection: no key to seal with (desktop keyring: %s; key file: %s)",
                  qPrintable(keyringWhy), qPrintable(fileWhy));
        return std::nullopt;
    }
    if (g_loggedSealSource != source) {
        g_loggedSealSource = source;
        if (source == KeySource::Keyring)
            qCInfo(lcData, "data protection: sealing with the key in the desktop keyring");
        else
            qCInfo(lcData, "data protection: sealing with the key file %s (desktop keyring: %s)",
                   qPrintable(KeyFile::path()), qPrintable(keyringWhy));
    }
    return seal(*key, source, plaintext, descriptionBytes);
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray &blob, OpenFailure *failure)
{
    // Fills failure when one is given, and yields an empty optional on every failure path.
    const auto fail = [failure](bool keyUnavailable, const QString &why) {
        if (failure)
            *failure = OpenFailure{keyUnavailable, why};
        return std::nullopt;
    };
    const std::optional<Header> header = parseHeader(blob);
    if (!header)
        return fail(false, blob.isEmpty() ? QStringLiteral("it is empty")
                                          : QStringLiteral("it is not a sealed file of this application"));
    QMutexLocker locker(&g_mutex);
    QString why;
    // The blob's source byte picks the store, not the current preference, so a blob sealed with
    // the key file still opens after the keyring becomes usable.
    std::optional<DataKey> key =
        header->source == KeySource::Keyring ? KeyringKeyStore::keyWithId(header->keyId, &why) : KeyFile::load(&why);
    // The key file holds one key. If that key was replaced, its id differs from the blob's, and
    // the blob is treated as having an unavailable key rather than as damaged.
    if (key && key->id() != header->keyId) {
        key.reset();
        why = QStringLiteral("it holds another key");
    }
    if (!key) {
        // Callers try again while a key is away (a locked keyring): said once
        // for each reason, not at every try.
        const QString line = QStringLiteral("%1: %2").arg(sourceName(header->source), why);
        if (line != g_loggedMissingKey)
            qCWarning(lcData, "data protection: no key for a blob sealed with the %s", qPrintable(line));
        g_loggedMissingKey = line;
        return fail(true,
                    QStringLiteral("its key in the %1 is not available (%2)").arg(sourceName(header->source), why));
    }
    // Cleared on success, so a later loss of the key is logged again even when the reason is the
    // same.
    g_loggedMissingKey.clear();
    // A key that is present but fails the tag check means the blob itself is damaged, which is
    // reported with keyUnavailable set to false.
    std::optional<QByteArray> plaintext = openBlob(*key, *header, blob);
    if (!plaintext)
        return fail(false, QStringLiteral("it is damaged"));
    return plaintext;
}

// Reads only the unauthenticated header; it takes no lock and touches no key.
std::optional<DataProtection::KeySource> DataProtection::sourceOf(const QByteArray &blob)
{
    const std::optional<Header> header = parseHeader(blob);
    return header ? std::optional<KeySource>(header->source) : std::nullopt;
}

QString DataProtection::sourceName(KeySource source)
{
    return source == KeySource::Keyring ? QStringLiteral("desktop keyring") : QStringLiteral("key file");
}
