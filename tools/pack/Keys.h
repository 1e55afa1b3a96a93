#pragma once

#include "shared/Crypto.h"
#include "shared/Seal.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// An author's key pair on disk. The public key is a minisign public key file, so that the
// same file verifies a book with `quillmark-pack verify` and its detached signature with
// `minisign -V`. The secret key is a file of our own: its seed encrypted under a password
// (scrypt), or in the clear when the author asks for no password.
namespace Quillmark::Tools {

struct TSecretKey {
    Shared::TSealKeyId Id{};
    Shared::Crypto::TEd25519Seed Seed{};
    std::string Comment; // the author's words, written into every seal made with the key
    ~TSecretKey();
};

inline constexpr std::string_view kSecretKeyFirstLine =
    "untrusted comment: quillmark-pack secret key";

std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Empty for text that is not base64.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

// The files' texts. password empty: the seed stands in the clear.
std::string SecretKeyText(const TSecretKey& key, const std::string& password);
std::string PublicKeyText(const Shared::TSealKey& key);

// Throws EPackError (naming path) for a file that is no such key, or a wrong password.
// readPassword is asked only for an encrypted key.
TSecretKey ParseSecretKey(const std::string& text, const std::string& path,
                          const std::function<std::string()>& readPassword);
Shared::TSealKey ParsePublicKey(const std::string& text, const std::string& path);

// Whether bytes begin like a secret key file (ours or minisign's).
bool LooksLikeSecretKey(std::span<const std::uint8_t> bytes);

// A minisign detached signature (prehashed, BLAKE2b-512) of bytes, with the trusted comment.
std::string MinisignSignature(const TSecretKey& key, std::span<const std::uint8_t> bytes,
                              const std::string& trustedComment);

struct TPublication;
struct TArguments;

// The secret key of --key/--sign, its password asked for when it has one; --comment replaces
// its comment.
TSecretKey LoadSigningKey(const TArguments& args);

// Seals the book at input into output (the same path replaces it): a seal it had is
// replaced. Throws EPackError.
void SealBook(const std::string& input, const std::string& output, const TSecretKey& key);
// Writes PROGRAM.minisig, a detached signature that `minisign -V` checks.
void WriteMinisig(const std::string& program, const TSecretKey& key);
// Throws EPackError for a file of the folder that is a secret key.
void RefuseSecretKeys(const TPublication& publication, const std::string& folder);

} // namespace Quillmark::Tools
