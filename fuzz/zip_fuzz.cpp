// The archive reader on any bytes, under the build's pass phrase (the data is decrypted,
// inflated and checked) and under another one (the header check refuses it).
#include "FuzzPublication.h"

#include "shared/Streams.h"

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
            }
        } catch (const Platform::EZipError&) {
        }
    }
    return 0;
}
