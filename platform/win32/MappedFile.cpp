/*
 * Opens a file read-only, maps its whole content into memory as one view, and hands it out as a
 * TMappedFile that unmaps the view when destroyed. Open closes both the file handle and the
 * mapping handle before returning, so the view is the only thing holding them. Release lets a
 * caller drop the pages behind a sub-range from the working set without unmapping.
 * SelfExecutablePath reports the running module's path in UTF-8.
 */
#include "shared/Attachment.h"

#include "platform/win32/WidePath.h"
#include "shared/Text.h"

#include <windows.h>

namespace Quillmark::Platform {

std::unique_ptr<TMappedFile> TMappedFile::Open(const std::string& path, std::string& error) {
    const std::wstring name = Win32::WidePath(Shared::Utf8ToUtf16(path));
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Shared::Utf16ToUtf8(Win32::LastError().Text);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // If GetFileInformationByHandle fails, info stays zero-filled, so the directory bit is clear
    // and the error text comes from the last Win32 error instead.
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY
                    ? std::string("not a regular file")
                    : Shared::Utf16ToUtf8(Win32::LastError().Text);
        CloseHandle(file);
        return nullptr;
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint8_t* data = nullptr;
    // An empty file is not mapped, because a mapping of zero length cannot be created; it yields a
    // TMappedFile with null data and size 0.
    if (size > 0) {
        // The view keeps the mapping, and the mapping the file, open until it is unmapped.
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping != nullptr) {
            data = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        }
        if (data == nullptr) {
            error = Shared::Utf16ToUtf8(Win32::LastError().Text);
        }
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
    }
    CloseHandle(file);
    // A mapping failure has already set error; only then does a non-empty file give nullptr.
    if (size > 0 && data == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<TMappedFile>(new TMappedFile(data, static_cast<std::size_t>(size)));
}

void TMappedFile::Release(const std::uint8_t* begin, std::size_t size) const {
    const auto start = reinterpret_cast<std::uintptr_t>(FData);
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    // The range must lie inside the view; the subtraction form keeps the end test from wrapping
    // when begin plus size would overflow.
    if (FData == nullptr || size == 0 || first < start || first - start > FSize ||
        size > FSize - (first - start)) {
        return;
    }
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::uintptr_t page = system.dwPageSize;
    // Both ends are rounded down to a page; with 4096-byte pages, begin at offset 0x1010 and size
    // 0x2000 give from 0x1000 and to 0x3000, so two pages are unlocked.
    const std::uintptr_t from = first & ~(page - 1);
    const std::uintptr_t to = (first + size) & ~(page - 1);
    if (to > from) {
        // Unlocking pages that are not locked takes them out of the working set; the view
        // reads them from the file again when they are touched.
        VirtualUnlock(reinterpret_cast<void*>(from), to - from);
    }
}

TMappedFile::~TMappedFile() {
    if (FData != nullptr) {
        UnmapViewOfFile(FData);
    }
}

std::string SelfExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A length equal to the buffer size means the path was cut off, so the buffer doubles
        // (260, 520, ...) and the call is repeated.
        if (length < buffer.size()) {
            buffer.resize(length);
            return Shared::Utf16ToUtf8(Win32::FromWide(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace Quillmark::Platform
