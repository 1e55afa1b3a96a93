#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The file system as the core uses it. Paths are UTF-16 text in the platform's own form; each
// implementation turns them into what its system calls take (UTF-8 on POSIX, wide characters
// on Windows) and opens every file in binary mode.
namespace Quillmark::Shared {

// A failure of the operating system: its own code and its own words for it.
struct TOsError {
    int Code = 0;
    // The name was taken (EEXIST, ERROR_FILE_EXISTS): the caller may draw another one.
    bool AlreadyExists = false;
    std::u16string Text;
    explicit operator bool() const { return Code != 0; }
};

// How this system writes a path: the delimiter it puts between names, whether c separates
// names ("/" here; "\" and "/" on Windows), and how long the root of an absolute path is ("/";
// "C:\" or "\\server\share\" on Windows), 0 for a relative path.
extern const char16_t kPathDelimiter;
bool IsPathDelimiter(char16_t c);
std::size_t PathRootLength(std::u16string_view path);
// Whether one name fits in a folder of the system's file systems.
bool NameFits(std::u16string_view name);

enum class TEntryKind { Missing, File, Directory, Link, Other };

struct TEntryInfo {
    TEntryKind Kind = TEntryKind::Missing;
    std::int64_t Size = 0;
};

// What is at path; with followLinks false a link is reported as TEntryKind::Link itself.
TEntryInfo QueryEntry(std::u16string_view path, bool followLinks = true);

enum class TOpenMode {
    Read,
    ReadWrite,
    // Created when missing, emptied when present.
    Truncate,
    // Created only where nothing (not even a dangling link) is yet, with the rights any new file
    // of the user gets (0666 less the umask; the folder's inherited access list on Windows).
    CreateNew,
    // Created only where nothing (not even a dangling link) is yet, readable by the user alone.
    CreatePrivate,
    // As CreatePrivate, and runnable as a program.
    CreatePrivateExecutable,
};

// An open file, closed on every way out.
class TFile {
public:
    TFile() = default;
    // On failure the file is not open and error says why.
    TFile(std::u16string_view path, TOpenMode mode, TOsError& error);
    TFile(TFile&& other) noexcept : FHandle(other.FHandle) { other.FHandle = kClosed; }
    TFile& operator=(TFile&& other) noexcept {
        if (this != &other) {
            Close();
            FHandle = other.FHandle;
            other.FHandle = kClosed;
        }
        return *this;
    }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    ~TFile() { Close(); }

    bool IsOpen() const { return FHandle != kClosed; }
    // Appends everything from the current position to the end.
    TOsError ReadAll(std::vector<std::uint8_t>& bytes);
    TOsError WriteAll(std::span<const std::uint8_t> bytes);
    // The file becomes exactly bytes.
    TOsError Rewrite(std::span<const std::uint8_t> bytes);
    // Waits until what was written is on the disk.
    TOsError Sync();
    // Gives the file the access rights (and, where the process may, the owner) of the file at
    // path, so that a replacement keeps them.
    TOsError TakeAccessFrom(std::u16string_view path);
    // The file is closed either way; the error of a write that only closing reports.
    TOsError Close();

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t FHandle = kClosed;
};

// Puts from in the place of to in one step: readers see the old file or the new one.
TOsError RenameOver(std::u16string_view from, std::u16string_view to);
// As RenameOver, and a file at to keeps its access rights and owner: the replacement took
// them with TFile::TakeAccessFrom before its bytes went in, and Windows also hands the replaced
// file's attributes and owner over in the swap.
TOsError ReplaceKeepingAccess(std::u16string_view from, std::u16string_view to);
// The system's refusal when the file at path is read-only: no write permission at all, or
// none for this process (the read-only attribute or the access list on Windows), also where a
// privileged process could write it anyway. No error for a writable file, or where no file is.
TOsError CheckWritable(std::u16string_view path);
// Makes the folder at path and the folders above it that are missing.
TOsError CreateFolders(std::u16string_view path);
// Removes a file (or a link itself, never what it points to).
TOsError RemoveFile(std::u16string_view path);
// Makes the names created in folder survive a crash where the system needs telling.
void SyncFolder(std::u16string_view folder);
// The path with every link resolved; "" when that cannot be done.
std::u16string ResolveLinks(std::u16string_view path);
// The absolute path with "." and ".." and the links of its existing part resolved, the
// missing rest joined as written; "" when that cannot be done.
std::u16string ResolveExistingPart(std::u16string_view path);
// What a link or shortcut file names, as it is written in it; "" when path is none.
std::u16string LinkTarget(std::u16string_view path);
// The process's current folder.
std::u16string CurrentDirectory();

struct TDirectoryEntry {
    std::u16string Name;
    // A link to a folder counts as a folder.
    bool IsDirectory = false;
};
// The entries of a folder in the system's order, without "." and ".."; false when the folder
// cannot be read.
bool ListDirectory(std::u16string_view path, std::vector<TDirectoryEntry>& entries);

} // namespace Quillmark::Shared
