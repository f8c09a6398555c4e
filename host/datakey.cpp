/*
 * Makes, serialises and parses a random id and key with OpenSSL. The serialised form is four magic
 * bytes, one version byte, the id, then the key. The key's bytes are cleansed when a DataKey is
 * destroyed.
 */
#include "host/datakey.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace {
constexpr char kMagic[4] = {'T', 'V', 'D', 'K'};
constexpr unsigned char kVersion = 1;
} // namespace

std::optional<DataKey> DataKey::generate()
{
    DataKey key;
    // A failure of either RAND_bytes call yields no key at all, so a partly filled key is never
    // returned.
    if (RAND_bytes(key.m_id.data(), int(key.m_id.size())) != 1 ||
        RAND_bytes(key.m_key.data(), int(key.m_key.size())) != 1)
        return std::nullopt;
    return key;
}

std::optional<DataKey> DataKey::parse(const QByteArray &serialized)
{
    // Size, magic and version must all match. Byte 4 holds the version, and the id starts at byte
    // 5.
    if (serialized.size() != kSerializedBytes || std::memcmp(serialized.constData(), kMagic, sizeof kMagic) != 0 ||
        uchar(serialized.at(4)) != kVersion)
        return std::nullopt;
    DataKey key;
    std::memcpy(key.m_id.data(), serialized.constData() + 5, kIdBytes);
    // The key follows directly after the id, at byte 5 + kIdBytes.
    std::memcpy(key.m_key.data(), serialized.constData() + 5 + kIdBytes, kKeyBytes);
    return key;
}

DataKey::~DataKey()
{
    // Only the key is cleansed; the id is left as it is.
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

QByteArray DataKey::serialize() const
{
    QByteArray bytes(kSerializedBytes, Qt::Uninitialized);
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    bytes[4] = char(kVersion);
    std::memcpy(bytes.data() + 5, m_id.data(), kIdBytes);
    std::memcpy(bytes.data() + 5 + kIdBytes, m_key.data(), kKeyBytes);
    return bytes;
}

QByteArray DataKey::id() const
{
    return QByteArray(reinterpret_cast<const char *>(m_id.data()), kIdBytes);
}

void DataKey::wipe(QByteArray &bytes)
{
    // data() detaches a shared copy first; the other owner keeps its bytes,
    // which is why callers hold the only reference where it matters.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    // Runs for empty input too, so the array always ends empty.
    bytes.clear();
}
