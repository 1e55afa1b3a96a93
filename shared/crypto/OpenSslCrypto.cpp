/*
 * Implements the Shared::Crypto hashing, Ed25519 and random-byte functions on OpenSSL's EVP
 * interface. TSha256 keeps an EVP digest context in FState from construction to destruction;
 * Update feeds it and Final writes the digest.
 */
#include "shared/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace Quillmark::Shared::Crypto {

namespace {

// Fetched once: a fetch per digest would cost more than hashing a small page.
const EVP_MD* Sha256Method() {
    // A function-local static is initialised once, even when several threads call. A failed fetch
    // leaves it null, and each call then throws.
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (method == nullptr) {
        throw std::runtime_error("OpenSSL has no SHA-256");
    }
    return method;
}

struct TCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct TKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

EVP_MD_CTX* NewDigest() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        throw std::bad_alloc();
    }
    // On failure the context is freed here, since no owner holds it yet.
    if (EVP_DigestInit_ex(ctx, Sha256Method(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("SHA-256 cannot start");
    }
    return ctx;
}

} // namespace

TSha256Digest Sha256(std::span<const std::uint8_t> bytes) {
    TSha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

// NewDigest either returns a started context or throws, so a constructed TSha256 always holds a
// started one.
TSha256::TSha256() : FState(NewDigest()) {}

TSha256::~TSha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FState));
}

void TSha256::Update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FState), bytes.data(), bytes.size());
}

TSha256Digest TSha256::Final() {
    TSha256Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(FState), digest.data(), &size);
    return digest;
}

bool Ed25519Verify(const TEd25519PublicKey& key, std::span<const std::uint8_t> message,
                   const TEd25519Signature& signature) {
    std::unique_ptr<EVP_PKEY, TKeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    // Ed25519 in OpenSSL is one-shot: the digest is passed as null, and the whole message goes
    // through a single EVP_DigestVerify call rather than update steps.
    std::unique_ptr<EVP_MD_CTX, TCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        // A key that cannot be built counts as a failed verification, not as an error.
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

TEd25519Signature Ed25519Sign(const TEd25519Seed& seed, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, TKeyDeleter> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::unique_ptr<EVP_MD_CTX, TCtxDeleter> ctx(EVP_MD_CTX_new());
    TEd25519Signature signature{};
    std::size_t size = signature.size();
    // The signature must fill the whole array; anything else throws.
    if (!pkey || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
        size != signature.size()) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

// Derives the public half through the private key that OpenSSL builds from the seed.
TEd25519PublicKey Ed25519PublicKey(const TEd25519Seed& seed) {
    std::unique_ptr<EVP_PKEY, TKeyDeleter> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    TEd25519PublicKey key{};
    std::size_t size = key.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &size) != 1 ||
        size != key.size()) {
        throw std::runtime_error("Ed25519 key derivation failed");
    }
    return key;
}

bool RandomBytes(std::span<std::uint8_t> bytes) {
    // An empty span succeeds without calling RAND_bytes.
    return bytes.empty() || RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Every byte pair is folded in before the answer, so the time taken does not depend on where
    // the first difference lies. Only a difference in length returns early.
    std::uint8_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return differ == 0;
}

} // namespace Quillmark::Shared::Crypto
