/*
 * Presents engine content to the browser engine as COM streams. A request reader is wrapped in a
 * forward-only IStream whose reads pull the next piece from the reader, and plain bytes are
 * wrapped in a memory stream. The reader and the count of bytes handed out are guarded by one
 * mutex, so that reads and position queries from different threads see one consistent position.
 */
#include "win32/ReaderStream.h"

#include "shared/ProtocolClient.h"

#include <shlwapi.h>

#include <mutex>

namespace Quillmark::Win32 {

namespace {

class TReaderStream final : public TUnknown<IStream> {
public:
    explicit TReaderStream(std::unique_ptr<Shared::TProtocolReader> reader)
        : TUnknown(IID_IStream), FReader(std::move(reader)) {}

    // ISequentialStream is answered here with this same object, since IStream derives from it;
    // every other id goes to TUnknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object != nullptr && IsEqualIID(iid, IID_ISequentialStream)) {
            *object = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        return TUnknown::QueryInterface(iid, object);
    }

    // Each call hands over whatever the reader gives for count bytes. A short read means the end:
    // asked for 4096 with 1000 left, *read is 1000 and the result is S_FALSE.
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        if (buffer == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        const std::lock_guard lock(FMutex);
        const std::size_t got = FReader->Read(buffer, count);
        // The running total is the only position the stream has; Seek compares against it.
        FPosition += got;
        if (read != nullptr) {
            *read = static_cast<ULONG>(got);
        }
        return got < count ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
        return STG_E_ACCESSDENIED;
    }
    // Only where the stream stands can be asked: the reader goes forward only.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* position) override {
        const std::lock_guard lock(FMutex);
        // Only a seek that leaves the position where it is passes: after 1000 bytes read, SET to
        // 1000 or CUR by 0 succeed, while SET to 0 fails.
        const bool stays = (origin == STREAM_SEEK_CUR && move.QuadPart == 0) ||
                           (origin == STREAM_SEEK_SET &&
                            static_cast<unsigned long long>(move.QuadPart) == FPosition);
        if (!stays) {
            return STG_E_INVALIDFUNCTION;
        }
        if (position != nullptr) {
            position->QuadPart = FPosition;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    // Nothing is ever written, so there is nothing to commit.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        // The size comes from the reader rather than from FPosition, so it is the whole length
        // even before anything has been read.
        stat->cbSize.QuadPart = FReader->Size();
        stat->grfMode = STGM_READ;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::mutex FMutex;
    std::unique_ptr<Shared::TProtocolReader> FReader;
    unsigned long long FPosition = 0;
};

} // namespace

TComPtr<IStream> NewReaderStream(std::unique_ptr<Shared::TProtocolReader> reader) {
    TComPtr<IStream> stream;
    *stream.Put() = new TReaderStream(std::move(reader));
    return stream;
}

TComPtr<IStream> NewMemoryStream(const std::string& bytes) {
    TComPtr<IStream> stream;
    *stream.Put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<UINT>(bytes.size()));
    return stream;
}

} // namespace Quillmark::Win32
