/*
 * Writes and reads the packer's secret and public key files and makes detached signatures in the
 * minisign format. A secret key file holds a first line, one base64 line and a comment line. Its
 * blob holds a mark, a version, an encryption flag, the scrypt parameters, a salt, the key id and
 * 64 secret bytes. Those 64 bytes are the Ed25519 seed followed by a SHA-256 check over id and
 * seed, XORed with an scrypt key stream when a password is set. ParseSecretKey reverses
 * SecretKeyText and uses the check to detect a wrong password.
 */
#include "tools/pack/Keys.h"

#include "tools/pack/ZipWriter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Quillmark::Tools {

namespace {

constexpr std::string_view kPublicFirstLine = "untrusted comment: minisign public key ";
constexpr std::string_view kCommentPrefix = "comment: ";
constexpr std::array<std::uint8_t, 4> kSecretMark = {'Q', 'M', 'S', 'K'};
// scrypt at 64 MiB: a guess costs an attacker what it costs the author once per seal.
constexpr std::uint8_t kScryptLogN = 16;
constexpr std::uint8_t kScryptR = 8;
constexpr std::uint8_t kScryptP = 1;
constexpr std::size_t kSaltSize = 16;
// Mark, version, flag, the three scrypt parameters, salt, id and 64 secret bytes: the salt starts
// at offset 9, and ParseSecretKey requires exactly this length.
constexpr std::size_t kSecretSize = 4 + 1 + 1 + 3 + kSaltSize + Shared::kSealKeyIdSize + 64;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The key stream that hides the seed and its check: scrypt of the password.
std::array<std::uint8_t, 64> KeyStream(const std::string& password, const std::uint8_t* salt,
                                       std::uint8_t logN, std::uint8_t r, std::uint8_t p) {
    std::array<std::uint8_t, 64> stream{};
    // Checks the parameters because ParseSecretKey passes those read from the file. N is 2 to the
    // logN, so 16 gives 65536; memory is capped at 2^31 bytes.
    if (logN < 10 || logN > 22 || r == 0 || p == 0 ||
        EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltSize, std::uint64_t{1} << logN,
                       r, p, std::uint64_t{1} << 31, stream.data(), stream.size()) != 1) {
        throw EPackError("the key's password cannot be applied (scrypt failed)");
    }
    return stream;
}

// What the secret part must hash to: catches a wrong password.
Shared::Crypto::TSha256Digest SeedCheck(const Shared::TSealKeyId& id,
                                        const Shared::Crypto::TEd25519Seed& seed) {
    // Hashes the domain text, then the id, then the seed, so a seed stored under another id also
    // fails the check.
    Shared::Crypto::TSha256 hash;
    const std::string_view domain = "quillmark secret key check";
    hash.Update({reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()});
    hash.Update(id);
    hash.Update(seed);
    return hash.Final();
}

// Splits on LF and drops one trailing CR, so CRLF files read the same. A final newline makes no
// empty last line, but blank lines inside are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

std::array<std::uint8_t, 64> Blake2b512(std::span<const std::uint8_t> bytes) {
    // Used to hash the signed bytes before signing, so Ed25519 signs the 64-byte digest and not
    // the bytes themselves.
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr) !=
            1 ||
        size != digest.size()) {
        throw EPackError("BLAKE2b-512 failed");
    }
    return digest;
}

} // namespace

TSecretKey::~TSecretKey() {
    OPENSSL_cleanse(Seed.data(), Seed.size());
}

// Each 3 bytes make 4 characters, and a last group of 1 or 2 bytes ends in "==" or "=". The bytes
// 'E','d' (0x45 0x64) give n = 0x456400 and the text "RWQ=".
std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        text += kAlphabet[(n >> 18) & 63];
        text += kAlphabet[(n >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return text;
}

// Returns empty for malformed text, so callers detect failure by the size. Malformed means a
// length not a multiple of 4, a character outside the alphabet, "=" outside the last two places of
// the last group, or a data character after "=".
std::vector<std::uint8_t> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '\0' is excluded because strchr would find the terminator of kAlphabet.
            const char* at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
                // A pad still shifts n so the real bytes stay in place; "RWQ=" decodes back to
                // 0x45 0x64.
                n <<= 6;
                continue;
            }
            if (at == nullptr || pad > 0) {
                return {};
            }
            n = (n << 6) | static_cast<std::uint32_t>(at - kAlphabet);
        }
        bytes.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) {
            bytes.push_back(static_cast<std::uint8_t>(n >> 8));
        }
        if (pad < 1) {
            bytes.push_back(static_cast<std::uint8_t>(n));
        }
    }
    return bytes;
}

std::string SecretKeyText(const TSecretKey& key, const std::string& password) {
    std::vector<std::uint8_t> blob(kSecretMark.begin(), kSecretMark.end());
    blob.push_back(1); // version
    blob.push_back(password.empty() ? 0 : 1);
    blob.push_back(kScryptLogN);
    blob.push_back(kScryptR);
    blob.push_back(kScryptP);
    std::array<std::uint8_t, kSaltSize> salt{};
    // A fresh salt is drawn even without a password, so every key file has the same layout.
    if (!Shared::Crypto::RandomBytes(salt)) {
        throw EPackError("the system's random source failed");
    }
    blob.insert(blob.end(), salt.begin(), salt.end());
    blob.insert(blob.end(), key.Id.begin(), key.Id.end());
    std::array<std::uint8_t, 64> secret{};
    std::copy(key.Seed.begin(), key.Seed.end(), secret.begin());
    const auto check = SeedCheck(key.Id, key.Seed);
    std::copy(check.begin(), check.end(), secret.begin() + 32);
    // Without a password the flag is 0 and the seed and check are stored plain; scrypt is skipped.
    if (!password.empty()) {
        const auto stream = KeyStream(password, salt.data(), kScryptLogN, kScryptR, kScryptP);
        for (std::size_t i = 0; i < secret.size(); ++i) {
            secret[i] ^= stream[i];
        }
    }
    blob.insert(blob.end(), secret.begin(), secret.end());
    // Wipes the plain secret once it is copied into the blob; the blob itself is wiped after
    // encoding.
    OPENSSL_cleanse(secret.data(), secret.size());
    std::string text = std::string(kSecretKeyFirstLine) + " " + Shared::KeyIdText(key.Id) +
                       (password.empty() ? " (not encrypted)" : "") + "\n";
    text += Base64Encode(blob) + "\n";
    text += std::string(kCommentPrefix) + key.Comment + "\n";
    OPENSSL_cleanse(blob.data(), blob.size());
    return text;
}

std::string PublicKeyText(const Shared::TSealKey& key) {
    // "Ed", the id and the 32-byte public key, base64-encoded on the second line after the comment
    // line.
    std::vector<std::uint8_t> blob = {'E', 'd'};
    blob.insert(blob.end(), key.Id.begin(), key.Id.end());
    blob.insert(blob.end(), key.PublicKey.begin(), key.PublicKey.end());
    return std::string(kPublicFirstLine) + Shared::KeyIdText(key.Id) + "\n" + Base64Encode(blob) +
           "\n";
}

TSecretKey ParseSecretKey(const std::string& text, const std::string& path,
                          const std::function<std::string()>& readPassword) {
    const std::vector<std::string> lines = Lines(text);
    if (lines.size() < 2 || !lines[0].starts_with(kSecretKeyFirstLine)) {
        throw EPackError(path + ": not a quillmark-pack secret key");
    }
    std::vector<std::uint8_t> blob = Base64Decode(lines[1]);
    // Requires the exact length, the mark, version 1 and a flag of 0 or 1 before any offset is
    // used.
    if (blob.size() != kSecretSize ||
        !std::equal(kSecretMark.begin(), kSecretMark.end(), blob.begin()) || blob[4] != 1 ||
        blob[5] > 1) {
        throw EPackError(path + ": a damaged or unknown secret key");
    }
    TSecretKey key;
    const bool encrypted = blob[5] == 1;
    const std::uint8_t* salt = blob.data() + 9;
    std::copy_n(salt + kSaltSize, Shared::kSealKeyIdSize, key.Id.begin());
    std::uint8_t* secret = blob.data() + 9 + kSaltSize + Shared::kSealKeyIdSize;
    if (encrypted) {
        // Asks for the password only for an encrypted key and takes the scrypt parameters from the
        // file, so a key written with other costs still opens.
        const auto stream = KeyStream(readPassword(), salt, blob[6], blob[7], blob[8]);
        for (std::size_t i = 0; i < 64; ++i) {
            secret[i] ^= stream[i];
        }
    }
    std::copy_n(secret, key.Seed.size(), key.Seed.begin());
    const auto check = SeedCheck(key.Id, key.Seed);
    // A wrong password yields a seed whose recomputed check differs from the stored one.
    const bool good = Shared::Crypto::SameBytes(check, {secret + 32, 32});
    // Wipes the blob before the possible throw, so the decrypted seed does not stay in it either
    // way.
    OPENSSL_cleanse(blob.data(), blob.size());
    if (!good) {
        throw EPackError(path + (encrypted ? ": wrong password" : ": a damaged secret key"));
    }
    if (lines.size() > 2 && lines[2].starts_with(kCommentPrefix)) {
        key.Comment = lines[2].substr(kCommentPrefix.size());
    }
    return key;
}

Shared::TSealKey ParsePublicKey(const std::string& text, const std::string& path) {
    const std::vector<std::string> lines = Lines(text);
    // minisign's own public key files have the same form; a bare base64 line is taken too.
    const std::string& line = lines.size() >= 2 && lines[0].starts_with("untrusted comment:")
                                  ? lines[1]
                                  : (lines.empty() ? text : lines[0]);
    const std::vector<std::uint8_t> blob = Base64Decode(line);
    if (blob.size() != 2 + Shared::kSealKeyIdSize + 32 || blob[0] != 'E' || blob[1] != 'd') {
        throw EPackError(path + ": not a public key (a minisign public key file)");
    }
    Shared::TSealKey key;
    std::copy_n(blob.begin() + 2, Shared::kSealKeyIdSize, key.Id.begin());
    std::copy_n(blob.begin() + 2 + Shared::kSealKeyIdSize, 32, key.PublicKey.begin());
    return key;
}

bool LooksLikeSecretKey(std::span<const std::uint8_t> bytes) {
    // Only the start of the bytes is compared: against this packer's first line and against both
    // minisign secret key headings.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.starts_with(kSecretKeyFirstLine) ||
           text.starts_with("untrusted comment: minisign encrypted secret key") ||
           text.starts_with("untrusted comment: minisign secret key");
}

std::string MinisignSignature(const TSecretKey& key, std::span<const std::uint8_t> bytes,
                              const std::string& trustedComment) {
    // Signs the BLAKE2b-512 digest, then signs that signature followed by the trusted comment, so
    // the comment cannot change without the second signature failing. The text holds an untrusted
    // line, base64 of "ED", id and signature, the trusted comment line and the second signature.
    const auto digest = Blake2b512(bytes);
    const Shared::Crypto::TEd25519Signature signature =
        Shared::Crypto::Ed25519Sign(key.Seed, digest);
    std::vector<std::uint8_t> blob = {'E', 'D'};
    blob.insert(blob.end(), key.Id.begin(), key.Id.end());
    blob.insert(blob.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> global(signature.begin(), signature.end());
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    const Shared::Crypto::TEd25519Signature globalSignature =
        Shared::Crypto::Ed25519Sign(key.Seed, global);
    return "untrusted comment: signature from quillmark-pack secret key " +
           Shared::KeyIdText(key.Id) + "\n" + Base64Encode(blob) +
           "\ntrusted comment: " + trustedComment + "\n" + Base64Encode(globalSignature) + "\n";
}

} // namespace Quillmark::Tools
