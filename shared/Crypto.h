#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// SHA-256 and Ed25519 for sealed books: one small interface, with one implementation per
// library (OpenSSL on Linux, libsodium for Windows).
namespace Quillmark::Shared::Crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using TSha256Digest = std::array<std::uint8_t, kSha256Size>;
using TEd25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;
// RFC 8032's 32-byte private key, from which the public key and every signature follow.
using TEd25519Seed = std::array<std::uint8_t, kEd25519KeySize>;
using TEd25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

TSha256Digest Sha256(std::span<const std::uint8_t> bytes);

class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything updated; the object is spent afterwards.
    TSha256Digest Final();

private:
    void* FState;
};

bool Ed25519Verify(const TEd25519PublicKey& key, std::span<const std::uint8_t> message,
                   const TEd25519Signature& signature);
TEd25519Signature Ed25519Sign(const TEd25519Seed& seed, std::span<const std::uint8_t> message);
TEd25519PublicKey Ed25519PublicKey(const TEd25519Seed& seed);

// The system's random source; false when it failed.
bool RandomBytes(std::span<std::uint8_t> bytes);

// Compares without an early exit, so the time says nothing of where two digests differ.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace Quillmark::Shared::Crypto
