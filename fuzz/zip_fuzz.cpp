// The archive reader on any bytes, under the build's pass phrase (the data is decrypted,
// inflated and checked) and under another one (the header check refuses it).
#include "FuzzPublication.h"

#include "shared/Streams.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark;
    const std::span<const std::uint8_t> archive(data, size);
    for (const std::string_view passphrase :
         {Platform::ArchivePassphrase(),
          std::string_view("Not-the-pass-phrase-of-this-build!!!")}) {
        try {
            const Platform::TZipFile zip(archive, passphrase);
            for (int i = 0; i < zip.Count(); ++i) {
                Shared::TMemoryStream target;
                zip.Extract(i, target);
                zip.FindFile(zip.Name(i));
                // A late piece, as a media player asks first: stored entries take the key
                // index's states.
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
    return 0;
}
