/*
 * Implements the shared file-system calls on Win32. Paths arrive as UTF-16 and WidePath widens
 * them, turning slashes into backslashes and adding a long-path prefix past a length, before they
 * go to the wide API. Failures come back as a TOsError that ErrorOf or LastError builds from a
 * Windows error code. TFile wraps one handle kept as an integer, which is opened by TOpenMode and
 * then read, rewritten, synced and closed; TPrivateAccess supplies the owner-only descriptor its
 * private modes need. ReplaceKeepingAccess, TakeAccessFrom and RenameOver serve the swap of a
 * finished file over an old one.
 */
#include "shared/FileSystem.h"

#include "platform/win32/WidePath.h"

#include <windows.h>

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>

namespace Quillmark::Platform::Win32 {

// Converts forward slashes to backslashes, so C:/a/b becomes C:\a\b.
std::wstring WidePath(std::u16string_view path) {
    std::wstring wide(path.begin(), path.end());
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    const bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
    const bool unc = wide.size() >= 2 && wide[0] == L'\\' && wide[1] == L'\\';
    if (wide.size() >= MAX_PATH - 12 && !wide.starts_with(L"\\\\?\\")) {
        if (drive) {
            wide.insert(0, L"\\\\?\\");
        } else if (unc) {
            wide.replace(0, 2, L"\\\\?\\UNC\\");
        }
    }
    return wide;
}

// Copies unit by unit; wchar_t is 16-bit on Windows, so no conversion happens.
std::u16string FromWide(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

// FormatMessageW allocates the text, which is released with LocalFree. An unknown code reads as
// "System error N". Trailing CR, LF and spaces are cut off, and both file-exists codes set the
// exists flag.
Shared::TOsError ErrorOf(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length)
                                                        : L"System error " + std::to_wstring(code);
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    const bool exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    return {static_cast<int>(code), exists, FromWide(text)};
}

Shared::TOsError LastError() {
    const DWORD code = GetLastError();
    // A failing call that left no error code is reported as ERROR_GEN_FAILURE, so the result never
    // carries code 0.
    return ErrorOf(code != 0 ? code : ERROR_GEN_FAILURE);
}

} // namespace Quillmark::Platform::Win32

namespace Quillmark::Shared {

namespace {

using Platform::Win32::ErrorOf;
using Platform::Win32::FromWide;
using Platform::Win32::LastError;
using Platform::Win32::WidePath;

HANDLE Handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Win32 would stop reading at an embedded NUL and act on a shorter name, so such paths are
// rejected with empty ones.
bool IsBadPath(std::u16string_view path) {
    return path.empty() || path.find(u'\0') != std::u16string_view::npos;
}

// A security descriptor that lets the user alone (and no group) reach the file.
class TPrivateAccess {
public:
    // The first GetTokenInformation call only reports the size that the second call fills. The
    // SDDL grants full access to the user's SID alone, and P keeps inherited entries out. Any
    // failure leaves FDescriptor null.
    TPrivateAccess() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        wchar_t* sid = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            const std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
            LocalFree(sid);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                 &FDescriptor, nullptr);
        }
        CloseHandle(token);
    }
    ~TPrivateAccess() {
        if (FDescriptor != nullptr) {
            LocalFree(FDescriptor);
        }
    }
    TPrivateAccess(const TPrivateAccess&) = delete;
    TPrivateAccess& operator=(const TPrivateAccess&) = delete;
    // The attributes are filled in the object itself, so it must outlive the CreateFileW call that
    // uses them; handles are not inherited.
    SECURITY_ATTRIBUTES* Attributes() {
        if (FDescriptor == nullptr) {
            return nullptr;
        }
        FAttributes = {sizeof FAttributes, FDescriptor, FALSE};
        return &FAttributes;
    }

private:
    PSECURITY_DESCRIPTOR FDescriptor = nullptr;
    SECURITY_ATTRIBUTES FAttributes{};
};

} // namespace

// An empty result stands for a bad or missing path.
TEntryInfo QueryEntry(std::u16string_view path, bool followLinks) {
    if (IsBadPath(path)) {
        return {};
    }
    const std::wstring name = WidePath(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        return {};
    }
    // A link is reported as Link unless followLinks is set. Following opens the target with
    // FILE_FLAG_BACKUP_SEMANTICS, which also lets folders open, and takes its attributes and size.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (!followLinks) {
            return {TEntryKind::Link, 0};
        }
        HANDLE file = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool read = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        if (!read) {
            return {};
        }
        data.dwFileAttributes = info.dwFileAttributes;
        data.nFileSizeHigh = info.nFileSizeHigh;
        data.nFileSizeLow = info.nFileSizeLow;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return {TEntryKind::Directory, 0};
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
        return {TEntryKind::Other, 0};
    }
    const std::int64_t size =
        (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return {TEntryKind::File, size};
}

TFile::TFile(std::u16string_view path, TOpenMode mode, TOsError& error) {
    // error is cleared first, so a caller can test it alone to tell whether FHandle was set.
    error = {};
    if (IsBadPath(path)) {
        error = ErrorOf(path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME);
        return;
    }
    const std::wstring name = WidePath(path);
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    // privateAccess lives to the end of the constructor, past the CreateFileW call that reads its
    // descriptor.
    TPrivateAccess privateAccess;
    SECURITY_ATTRIBUTES* security = nullptr;
    switch (mode) {
    case TOpenMode::Read:
        break;
    case TOpenMode::ReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    // CREATE_ALWAYS empties an existing file or makes a new one.
    case TOpenMode::Truncate:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    case TOpenMode::CreateNew:
        // WRITE_DAC: the file may take an old file's access list before its bytes go in.
        access = GENERIC_WRITE | READ_CONTROL | WRITE_DAC;
        disposition = CREATE_NEW;
        // FILE_FLAG_OPEN_REPARSE_POINT makes an existing link be treated as the name itself rather
        // than followed.
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
    case TOpenMode::CreatePrivate:
    case TOpenMode::CreatePrivateExecutable:
        // CREATE_NEW fails on any name that is taken, a link included; the descriptor keeps
        // other accounts out whatever the folder would hand down.
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        security = privateAccess.Attributes();
        if (security == nullptr) {
            error = LastError();
            return;
        }
        break;
    }
    HANDLE file =
        CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    security, disposition, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastError();
        return;
    }
    FHandle = reinterpret_cast<std::intptr_t>(file);
}

// Appends from the current file position to whatever bytes already holds. The file size only
// serves to reserve room, and a zero-byte read marks the end of the file.
TOsError TFile::ReadAll(std::vector<std::uint8_t>& bytes) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(Handle(FHandle), &size) && size.QuadPart > 0) {
        bytes.reserve(bytes.size() + static_cast<std::size_t>(size.QuadPart));
    }
    std::uint8_t buffer[65536];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(Handle(FHandle), buffer, sizeof buffer, &count, nullptr)) {
            return LastError();
        }
        if (count == 0) {
            return {};
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

TOsError TFile::WriteAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a DWORD count, so at most 1 GiB (1 << 30) goes per call.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(Handle(FHandle), bytes.data(), chunk, &written, nullptr)) {
            return LastError();
        }
        // A write that succeeds but moves nothing would loop forever, so it becomes
        // ERROR_WRITE_FAULT.
        if (written == 0) {
            return ErrorOf(ERROR_WRITE_FAULT);
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

// Writes from offset 0 and then cuts the file at the new end: an old 10-byte file rewritten with 4
// bytes ends up 4 bytes long.
TOsError TFile::Rewrite(std::span<const std::uint8_t> bytes) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(Handle(FHandle), start, nullptr, FILE_BEGIN)) {
        return LastError();
    }
    if (TOsError error = WriteAll(bytes)) {
        return error;
    }
    return SetEndOfFile(Handle(FHandle)) ? TOsError{} : LastError();
}

TOsError TFile::Sync() {
    return FlushFileBuffers(Handle(FHandle)) ? TOsError{} : LastError();
}

// Always returns no error. Setting the list needs WRITE_DAC on the handle, and of the open modes
// only CreateNew asks for it.
TOsError TFile::TakeAccessFrom(std::u16string_view path) {
    // ReplaceKeepingAccess hands the old file's access list over in the swap too; taking it now
    // keeps a private file's new bytes private before then. A file system without access lists
    // (FAT) has none to give, and a share that refuses one still gets the swap: best effort, as
    // ReplaceFileW's own merge.
    if (IsBadPath(path)) {
        return {};
    }
    const std::wstring name = WidePath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {};
    }
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    // A null list is not copied, so the file keeps the list it was created with.
    if (acl != nullptr) {
        // The old file's list as it stands: entries it inherited came from the same folder.
        SetKernelObjectSecurity(Handle(FHandle), DACL_SECURITY_INFORMATION, descriptor);
    }
    LocalFree(descriptor);
    return {};
}

// FHandle is marked closed before CloseHandle, so a second Close does nothing even when the first
// one failed.
TOsError TFile::Close() {
    if (FHandle == kClosed) {
        return {};
    }
    HANDLE file = Handle(FHandle);
    FHandle = kClosed;
    return CloseHandle(file) ? TOsError{} : LastError();
}

TOsError RenameOver(std::u16string_view from, std::u16string_view to) {
    if (IsBadPath(from) || IsBadPath(to)) {
        return ErrorOf(ERROR_INVALID_NAME);
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only after the move has been flushed to disk.
    return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? TOsError{}
               : LastError();
}

// Moves from over to while keeping the access list and attributes of the file already at to.
TOsError ReplaceKeepingAccess(std::u16string_view from, std::u16string_view to) {
    if (IsBadPath(from) || IsBadPath(to)) {
        return ErrorOf(ERROR_INVALID_NAME);
    }
    const std::wstring source = WidePath(from);
    const std::wstring target = WidePath(to);
    // ReplaceFileW needs a file to replace: where none is yet, a plain move.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    // Errors other than an existing target are final; only an existing target goes on to
    // ReplaceFileW.
    if (const DWORD error = GetLastError();
        error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
        return ErrorOf(error);
    }
    // A share that cannot take the access list over still gets the new bytes.
    if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        // The old file is gone and the new one still has its own name: finish the move.
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? TOsError{}
                   : LastError();
    }
    return ErrorOf(error);
}

// Answers a refusal only: a bad path, a missing file or a folder all give no error, because there
// is then nothing to refuse.
TOsError CheckWritable(std::u16string_view path) {
    if (IsBadPath(path)) {
        return {};
    }
    const std::wstring name = WidePath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {};
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        return ErrorOf(ERROR_ACCESS_DENIED);
    }
    // The access list decides; a file that another program holds open is no refusal.
    HANDLE file = CreateFileW(name.c_str(), FILE_WRITE_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only ERROR_ACCESS_DENIED counts; sharing violations and other failures pass as writable.
        return error == ERROR_ACCESS_DENIED ? ErrorOf(error) : TOsError{};
    }
    CloseHandle(file);
    return {};
}

// Creates each prefix that ends at a delimiter or at the path's end. For C:\a\b, which has a root
// length of 3, it creates C:\a and then C:\a\b. Doubled delimiters are skipped, and folders that
// already exist are fine.
TOsError CreateFolders(std::u16string_view path) {
    if (IsBadPath(path)) {
        return ErrorOf(ERROR_INVALID_NAME);
    }
    const std::size_t root = PathRootLength(path);
    for (std::size_t at = root + 1; at <= path.size(); ++at) {
        if ((at == path.size() || IsPathDelimiter(path[at])) && !IsPathDelimiter(path[at - 1])) {
            if (!CreateDirectoryW(WidePath(path.substr(0, at)).c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                return LastError();
            }
        }
    }
    return {};
}

TOsError RemoveFile(std::u16string_view path) {
    if (IsBadPath(path)) {
        return ErrorOf(ERROR_INVALID_NAME);
    }
    return DeleteFileW(WidePath(path).c_str()) ? TOsError{} : LastError();
}

// Nothing needs doing on Windows, so this does nothing.
void SyncFolder(std::u16string_view /*folder*/) {
    // NTFS journals its folders: a completed rename survives a crash.
}

std::u16string ResolveLinks(std::u16string_view path) {
    if (IsBadPath(path)) {
        return {};
    }
    // An access mask of 0 asks for no data rights, and backup semantics lets folders open as well
    // as files.
    HANDLE file = CreateFileW(WidePath(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    // 32768 units covers the longest path the API returns. A length that reaches the buffer size
    // means the buffer was too small, so the result is empty.
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (length == 0 || length >= buffer.size()) {
        return {};
    }
    buffer.resize(length);
    // The long-path prefix is removed again: \\?\UNC\srv\share\x becomes \\srv\share\x, and
    // \\?\C:\x becomes C:\x.
    if (buffer.starts_with(L"\\\\?\\UNC\\")) {
        buffer.replace(0, 8, L"\\\\");
    } else if (buffer.starts_with(L"\\\\?\\")) {
        buffer.erase(0, 4);
    }
    return FromWide(buffer);
}

std::u16string ResolveExistingPart(std::u16string_view path) {
    if (IsBadPath(path)) {
        return {};
    }
    // GetFullPathNameW makes the path absolute and takes "." and ".." away as Windows reads
    // them; the longest part that exists then has its links resolved.
    const std::wstring wide = WidePath(path);
    // The first call reports the size including the NUL. The second returns the length without it,
    // and a length that is not smaller than the size counts as failure.
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return {};
    }
    full.resize(length);
    std::u16string head = FromWide(full);
    if (head.starts_with(u"\\\\?\\UNC\\")) {
        head.replace(0, 8, u"\\\\");
    } else if (head.starts_with(u"\\\\?\\")) {
        head.erase(0, 4);
    }
    std::u16string tail;
    // Names move from head to tail until a head resolves. For C:\real\new\f, where only C:\real
    // exists, the tail grows to new\f and the result is the resolved C:\real plus \new\f. At the
    // root, the unresolved head is used.
    for (;;) {
        const std::size_t root = PathRootLength(head);
        while (head.size() > root && IsPathDelimiter(head.back())) {
            head.pop_back();
        }
        if (std::u16string resolved = ResolveLinks(head); !resolved.empty()) {
            if (!tail.empty() && !IsPathDelimiter(resolved.back())) {
                resolved += u'\\';
            }
            return resolved + tail;
        }
        if (head.size() <= root) {
            return head + tail;
        }
        std::size_t cut = head.size();
        while (cut > root && !IsPathDelimiter(head[cut - 1])) {
            --cut;
        }
        tail = tail.empty() ? head.substr(cut) : head.substr(cut) + u'\\' + tail;
        head.resize(cut);
    }
}

std::u16string LinkTarget(std::u16string_view path) {
    if (IsBadPath(path)) {
        return {};
    }
    // A shell link (.lnk) is what a link is to Windows users.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::u16string result;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            wchar_t target[MAX_PATH] = {};
            if (SUCCEEDED(file->Load(WidePath(path).c_str(), STGM_READ)) &&
                link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH) == S_OK) {
                result = FromWide(target);
            }
            file->Release();
        }
        link->Release();
    }
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }
    return result;
}

std::u16string CurrentDirectory() {
    // The first call returns the size including the NUL, and the second returns the length without
    // it.
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) {
        return {};
    }
    buffer.resize(length);
    return FromWide(buffer);
}

// entries is cleared even on failure. The search runs on path\*, so it needs a readable folder,
// and FindExInfoBasic skips the short names.
bool ListDirectory(std::u16string_view path, std::vector<TDirectoryEntry>& entries) {
    entries.clear();
    if (IsBadPath(path)) {
        return false;
    }
    std::wstring pattern = WidePath(path);
    if (pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        // A drive root with no entries reports ERROR_FILE_NOT_FOUND, which counts as success with
        // an empty list.
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty drive root
    }
    do {
        const std::wstring_view name = data.cFileName;
        // In a do-while, continue still runs FindNextFileW, so skipping . and .. does not stop the
        // listing.
        if (name == L"." || name == L"..") {
            continue;
        }
        entries.push_back(
            {FromWide(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

const char16_t kPathDelimiter = u'\\';

// Windows takes both slash kinds as separators.
bool IsPathDelimiter(char16_t c) {
    return c == u'\\' || c == u'/';
}

std::size_t PathRootLength(std::u16string_view path) {
    const auto isDrive = [&](std::size_t at) {
        return path.size() > at + 2 && path[at + 1] == u':' && IsPathDelimiter(path[at + 2]) &&
               ((path[at] >= u'A' && path[at] <= u'Z') || (path[at] >= u'a' && path[at] <= u'z'));
    };
    // Up to and including the delimiter after "server\share", or all of a path that ends there.
    const auto shareEnd = [&](std::size_t at) {
        std::size_t names = 0;
        for (std::size_t i = at; i < path.size(); ++i) {
            if (IsPathDelimiter(path[i]) && ++names == 2) {
                return i + 1;
            }
        }
        return path.size();
    };
    if (isDrive(0)) {
        return 3;
    }
    if (path.size() < 2 || !IsPathDelimiter(path[0]) || !IsPathDelimiter(path[1])) {
        return !path.empty() && IsPathDelimiter(path[0]) ? 1 : 0;
    }
    // "\\?\" and "\\.\" lead to a drive or to "UNC\server\share\".
    if (path.size() > 3 && (path[2] == u'?' || path[2] == u'.') && IsPathDelimiter(path[3])) {
        if (isDrive(4)) {
            return 7;
        }
        if (path.substr(4, 4) == u"UNC\\") {
            return shareEnd(8);
        }
        return 4;
    }
    return shareEnd(2);
}

// One name may be at most 255 UTF-16 units: 255 fits and 256 does not.
bool NameFits(std::u16string_view name) {
    return name.size() <= 255;
}

} // namespace Quillmark::Shared
