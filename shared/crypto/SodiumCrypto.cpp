/*
 * Implements the same Shared::Crypto functions on libsodium. Most functions call Start first,
 * since libsodium must be initialised before use. TSha256 keeps a crypto_hash_sha256_state on the
 * heap in FState.
 */
#include "shared/Crypto.h"

#include <sodium.h>

#include <new>
#include <stdexcept>

namespace Quillmark::Shared::Crypto {

namespace {

// sodium_init is safe to call from several threads and more than once.
void Start() {
    // A negative result means initialisation failed; 0 and 1 (already initialised) both go on.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
}

} // namespace

TSha256Digest Sha256(std::span<const std::uint8_t> bytes) {
    Start();
    TSha256Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

TSha256::TSha256() : FState(new crypto_hash_sha256_state) {
    Start();
    crypto_hash_sha256_init(static_cast<crypto_hash_sha256_state*>(FState));
}

TSha256::~TSha256() {
    delete static_cast<crypto_hash_sha256_state*>(FState);
}

void TSha256::Update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(static_cast<crypto_hash_sha256_state*>(FState), bytes.data(),
                              bytes.size());
}

TSha256Digest TSha256::Final() {
    TSha256Digest digest{};
    crypto_hash_sha256_final(static_cast<crypto_hash_sha256_state*>(FState), digest.data());
    return digest;
}

bool Ed25519Verify(const TEd25519PublicKey& key, std::span<const std::uint8_t> message,
                   const TEd25519Signature& signature) {
    Start();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

TEd25519Signature Ed25519Sign(const TEd25519Seed& seed, std::span<const std::uint8_t> message) {
    Start();
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    // The seed determines the key pair, so the secret key is rebuilt for each signature and wiped
    // with sodium_memzero once used.
    crypto_sign_seed_keypair(publicKey, secretKey, seed.data());
    TEd25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secretKey);
    sodium_memzero(secretKey, sizeof secretKey);
    return signature;
}

TEd25519PublicKey Ed25519PublicKey(const TEd25519Seed& seed) {
    Start();
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    TEd25519PublicKey key{};
    // Only the public half is kept; the secret key derived alongside it is wiped.
    crypto_sign_seed_keypair(key.data(), secretKey, seed.data());
    sodium_memzero(secretKey, sizeof secretKey);
    return key;
}

bool RandomBytes(std::span<std::uint8_t> bytes) {
    Start();
    // randombytes_buf reports no failure, so this always returns true.
    randombytes_buf(bytes.data(), bytes.size());
    return true;
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // sodium_memcmp takes time that does not depend on where the bytes differ. Two empty spans
    // compare equal without calling it.
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace Quillmark::Shared::Crypto
