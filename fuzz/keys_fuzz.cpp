// The key index reader on any bytes, against an archive of stored media; every state it
// accepts is then read through, as a hostile index would have the runtime do: wrong states may
// give wrong bytes, never a fault.
#include "FuzzPublication.h"

#include <cstdlib>

namespace {

using namespace Quillmark::Platform;

std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark;
    static const TZipFile zip(Fuzz::MediaArchive(), ArchivePassphrase());
    const TKeyIndex index = ParseKeyIndex({data, size}, zip);
    for (const auto& [entry, points] : index) {
        const TZipEntry& described = zip.Entry(entry);
        if (described.Method != 0 || !described.Encrypted() ||
            points.size() > described.UncompressedSize / kCheckpointSpacing) {
            std::abort(); // a table the reader should have left out
        }
        TZipCheckpointStore store(64);
        store.Seed(entry, points);
        const std::uint8_t* local = Fuzz::MediaArchive().data() + described.LocalHeaderOffset;
        TZipEntryData stored;
        stored.Index = entry;
        stored.Data = local + 30 + U16(local + 26) + U16(local + 28) + 12;
        stored.DataSize = stored.Size = described.UncompressedSize;
        stored.Crc32 = described.Crc32;
        stored.Encrypted = true;
        const auto reader = MakeStoredReader(stored, store);
        std::uint8_t piece[4096];
        for (const std::uint64_t offset :
             {stored.Size - 1, stored.Size / 2, kCheckpointSpacing, std::uint64_t{0}}) {
            if (reader->Seek(offset)) {
                reader->Read(piece, sizeof piece);
            }
        }
    }
    return 0;
}
