/*
 * Answers questions about the running program, its user and its machine from Windows calls: the
 * executable's path, the temporary folder, shell known folders, and the user and computer names.
 * Each result is converted to UTF-16 through FromWide, and each function returns an empty string
 * when its system call fails.
 */
#include "shared/SystemInfo.h"

#include "platform/win32/WidePath.h"

#include <windows.h>

#include <knownfolders.h>
#include <lmcons.h>
#include <shlobj.h>

namespace Quillmark::Shared {

namespace {

using Platform::Win32::FromWide;

std::u16string KnownFolder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    std::u16string result;
    // The system may allocate the string even when the call fails, so it is freed on every path;
    // CoTaskMemFree accepts null.
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
        result = FromWide(path);
    }
    CoTaskMemFree(path);
    return result;
}

} // namespace

std::u16string ExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0) {
            return {};
        }
        // When the path does not fit, the call truncates it and returns the buffer size, so only a
        // shorter length proves the path is whole; otherwise the buffer doubles (260, 520, 1040,
        // ...) and the call is retried.
        if (length < buffer.size()) {
            buffer.resize(length);
            return FromWide(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string TemporaryFolder() {
    wchar_t buffer[MAX_PATH + 2] = {};
    DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    // A result above MAX_PATH + 1 is the size that would have been needed, meaning the path did
    // not fit.
    if (length == 0 || length > MAX_PATH + 1) {
        return {};
    }
    // Drops the trailing backslash except from a root like "C:\" of three characters: "C:\Temp\"
    // becomes "C:\Temp".
    if (length > 3 && buffer[length - 1] == L'\\') {
        --length;
    }
    return FromWide(std::wstring_view(buffer, length));
}

std::u16string UserDesktopFolder() {
    return KnownFolder(FOLDERID_Desktop);
}

std::u16string UserDocumentsFolder() {
    return KnownFolder(FOLDERID_Documents);
}

std::u16string UserAppDataFolder() {
    return KnownFolder(FOLDERID_RoamingAppData);
}

std::u16string ProgramFilesFolder() {
    return KnownFolder(FOLDERID_ProgramFiles);
}

std::u16string UserName() {
    wchar_t buffer[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    return GetUserNameW(buffer, &size) ? FromWide(buffer) : std::u16string();
}

std::u16string ComputerName() {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success size holds the name's length without the null, so the view takes exactly the
    // name.
    return GetComputerNameW(buffer, &size) ? FromWide(std::wstring_view(buffer, size))
                                           : std::u16string();
}

} // namespace Quillmark::Shared
