#pragma once

#include "win32/Com.h"

#include <memory>
#include <string>

namespace Quillmark::Shared {
class TProtocolReader;
}

namespace Quillmark::Win32 {

// A read-only stream over a started content request: the engine reads it on a thread of its
// own, and each read asks the reader for the next piece, so that the archive entry is decrypted
// and inflated as the engine takes it. Stat tells the size the request reported.
TComPtr<IStream> NewReaderStream(std::unique_ptr<Shared::TProtocolReader> reader);
// A stream over bytes held in memory.
TComPtr<IStream> NewMemoryStream(const std::string& bytes);

} // namespace Quillmark::Win32
