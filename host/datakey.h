#pragma once

#include <QByteArray>

#include <array>
#include <optional>

// One user's 256-bit data-protection key with its 8-byte id. The id travels
// in every sealed blob, so a blob names the exact key that opens it. The key
// bytes are wiped when the object goes, and every copy wipes its own.
class DataKey
{
public:
    static constexpr int kIdBytes = 8;
    static constexpr int kKeyBytes = 32;
    // "TVDK", a version byte, the id and the key.
    static constexpr int kSerializedBytes = 4 + 1 + kIdBytes + kKeyBytes;

    // A new key and id from the system's cryptographic random generator;
    // nothing when it fails.
    static std::optional<DataKey> generate();
    // Nothing unless the bytes are exactly one serialized key.
    static std::optional<DataKey> parse(const QByteArray &serialized);

    DataKey(const DataKey &other) = default;
    DataKey &operator=(const DataKey &other) = default;
    ~DataKey();

    // The caller wipes the result (wipe()) once it has been stored.
    QByteArray serialize() const;
    QByteArray id() const;
    const unsigned char *keyBytes() const { return m_key.data(); }

    // Overwrites the bytes in place, so the compiler cannot drop it.
    static void wipe(QByteArray &bytes);

private:
    DataKey() = default;

    std::array<unsigned char, kIdBytes> m_id{};
    std::array<unsigned char, kKeyBytes> m_key{};
};
