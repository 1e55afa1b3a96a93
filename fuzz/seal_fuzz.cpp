// A sealed book's seal on any bytes: found through the footer, described, read and checked
// against the archive. The signature would stop nearly every input at the first check, so the
// seal is also signed again with the fuzzer's own key: what follows the signature (the offsets,
// lengths and digests of every part, and reads through the archive under the seal) is then
// reached with any bytes.
#include "FuzzPublication.h"

#include "shared/Attachment.h"
#include "shared/Seal.h"
#include "shared/Streams.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace Quillmark;

// Where the public key stands in the body: mark (8), flags (4), key id (8).
constexpr std::size_t kKeyAt = 20;
constexpr std::size_t kSigned = Shared::kSealTrailerSize + Shared::Crypto::kEd25519SignatureSize;

const Shared::Crypto::TEd25519Seed& FuzzSeed() {
    static const Shared::Crypto::TEd25519Seed seed = [] {
        Shared::Crypto::TEd25519Seed s{};
        s.fill(0x5A);
        return s;
    }();
    return seed;
}

void ReadThroughSeal(const Shared::TBookParts& parts, Shared::TSealCheck& seal) {
    try {
        Platform::TZipFile zip(parts.Archive, Platform::ArchivePassphrase());
        zip.AttachSeal(seal);
        for (int i = 0; i < zip.Count(); ++i) {
            Shared::TMemoryStream target;
            zip.Extract(i, target);
            Platform::TZipResult result = Platform::TZipResult::Ok;
            const auto reader = zip.Entry(i).Method == 0 ? zip.OpenEntry(i, result) : nullptr;
            if (reader &&
                reader->Seek(reader->Size() - std::min<std::uint64_t>(reader->Size(), 4096))) {
                std::uint8_t piece[4096];
                reader->Read(piece, sizeof piece);
            }
        }
    } catch (const Platform::EZipError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> image(data, data + size);
    const auto archive = Platform::FindAttachedArchive(image);
    if (!archive) {
        return 0;
    }
    const Shared::TBookParts parts = Shared::SplitBook(image, *archive);
    // The parts lie in the image, in order, and the seal ends where the archive starts.
    if (parts.Runtime.data() != image.data() ||
        (!parts.Seal.empty() && (parts.Seal.data() != parts.Runtime.data() + parts.Runtime.size() ||
                                 parts.Seal.data() + parts.Seal.size() != archive->data()))) {
        std::abort();
    }
    Shared::DescribeSeal(parts);
    if (parts.Seal.size() < kSigned + kKeyAt + Shared::Crypto::kEd25519KeySize) {
        return 0;
    }

    const auto sealAt = static_cast<std::size_t>(parts.Seal.data() - image.data());
    const std::span<std::uint8_t> body(image.data() + sealAt, parts.Seal.size() - kSigned);
    const auto key = Shared::Crypto::Ed25519PublicKey(FuzzSeed());
    std::copy(key.begin(), key.end(), body.begin() + kKeyAt);
    const auto signature = Shared::Crypto::Ed25519Sign(FuzzSeed(), body);
    std::copy(signature.begin(), signature.end(), body.end());

    std::string error;
    const auto seal = Shared::TSealCheck::Parse(parts, error);
    if (!seal) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (seal->CheckStart().empty()) {
        ReadThroughSeal(parts, *seal);
    }
    // Every byte from a fresh state, as verify checks it.
    const auto again = Shared::TSealCheck::Parse(parts, error);
    if (!again) {
        std::abort();
    }
    again->CheckAll();
    return 0;
}
