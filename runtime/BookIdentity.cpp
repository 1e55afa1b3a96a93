/*
 * Finds a book's identity in its archive and maps it to the folders that hold its reader data. It
 * can also move data that an edition without an identity left under the program file's name.
 * BookIdentity reads the identity entry with a hard size cap, and ParseBookId checks the text and
 * lowers its case. ReaderDataFolders builds paths from either the identity or the file name.
 * TakeOverOldReaderData builds the folders both ways, for the book with and without its identity,
 * to decide what to move.
 */
#include "runtime/BookIdentity.h"

#include "shared/FileSystem.h"
#include "shared/Text.h"

#include <algorithm>
#include <array>
#include <memory>

namespace Quillmark::Runtime {

namespace {

// More than any identity with its line end and mark; a larger entry is not one, and is never
// read further.
constexpr std::size_t kEntryLimit = 64;

bool IsSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An empty folder stays empty, so Join of an empty folder gives a relative name.
std::u16string WithDelimiter(std::u16string_view folder) {
    std::u16string result(folder);
    if (!result.empty() && !Shared::IsPathDelimiter(result.back())) {
        result += Shared::kPathDelimiter;
    }
    return result;
}

// The result always ends with a delimiter, matching the form of the paths in TReaderDataFolders.
std::u16string Join(std::u16string_view folder, std::u16string_view name) {
    return WithDelimiter(folder) + std::u16string(name) + Shared::kPathDelimiter;
}

std::u16string WithoutDelimiter(std::u16string_view folder) {
    // Strips every trailing delimiter, but the size check keeps a one-character root such as "/"
    // whole.
    while (folder.size() > 1 && Shared::IsPathDelimiter(folder.back())) {
        folder.remove_suffix(1);
    }
    return std::u16string(folder);
}

bool Exists(std::u16string_view folder) {
    // Any kind of entry counts, so even a file at the new path blocks a takeover; IsRealFolder
    // accepts only a directory.
    return Shared::QueryEntry(WithoutDelimiter(folder), false).Kind != Shared::TEntryKind::Missing;
}

bool IsRealFolder(std::u16string_view folder) {
    return Shared::QueryEntry(WithoutDelimiter(folder), false).Kind ==
           Shared::TEntryKind::Directory;
}

// Moves from to to, making the folders above to; false when nothing was moved.
bool MoveFolder(std::u16string_view from, std::u16string_view to) {
    const std::u16string target = WithoutDelimiter(to);
    // parentEnd stops just after the last delimiter, so "a/b/c" gives the parent "a/b/"; a bare
    // name has no parent and creates nothing.
    std::size_t parentEnd = target.size();
    while (parentEnd > 0 && !Shared::IsPathDelimiter(target[parentEnd - 1])) {
        --parentEnd;
    }
    // A true result from CreateFolders stops the move before any rename; the move counts as done
    // only when RenameOver's result tests false.
    if (parentEnd > 0 && Shared::CreateFolders(target.substr(0, parentEnd))) {
        return false;
    }
    return !Shared::RenameOver(WithoutDelimiter(from), target);
}

} // namespace

std::string ParseBookId(std::span<const std::uint8_t> text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Skips a UTF-8 byte order mark before trimming white space from both ends.
    if (end >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
        begin = 3;
    }
    while (begin < end && IsSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsSpace(text[end - 1])) {
        --end;
    }
    // Checks the trimmed length before any digit: 32 hex digits followed by "\r\n" trim to 32 and
    // pass, while 31 or 33 digits give an empty result.
    if (end - begin != kBookIdDigits) {
        return {};
    }
    std::string id;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = static_cast<char>(text[i]);
        if (c >= '0' && c <= '9') {
            id += c;
        } else if (c >= 'a' && c <= 'f') {
            id += c;
        } else if (c >= 'A' && c <= 'F') {
            // Upper-case digits are lowered, so "ABCDEF..." and "abcdef..." give the same
            // identity; any other character rejects the whole text.
            id += static_cast<char>(c - 'A' + 'a');
        } else {
            return {};
        }
    }
    return id;
}

TBookIdentity BookIdentity(const Platform::IArchive& archive, std::u16string_view programPath) {
    TBookIdentity identity;
    std::size_t nameStart = programPath.size();
    // The file name is what follows the last delimiter of programPath, or the whole path when it
    // has none.
    while (nameStart > 0 && !Shared::IsPathDelimiter(programPath[nameStart - 1])) {
        --nameStart;
    }
    identity.FileName = std::u16string(programPath.substr(nameStart));

    const int index = archive.FindFile(kBookIdEntry);
    // The declared size is checked first, so an entry that is too large is never opened.
    if (index >= 0 && archive.EntrySize(index) <= kEntryLimit) {
        Platform::TZipResult result = Platform::TZipResult::Ok;
        if (const auto reader = archive.OpenEntry(index, result)) {
            // The buffer holds one byte more than the limit, so an entry that yields more than
            // kEntryLimit bytes reaches size 65 and is rejected below.
            std::array<std::uint8_t, kEntryLimit + 1> bytes{};
            std::size_t size = 0;
            while (size < bytes.size()) {
                const std::size_t count = reader->Read(bytes.data() + size, bytes.size() - size);
                if (count == 0) {
                    break;
                }
                size += count;
            }
            // An entry that says less than it holds, or fails its check, is no identity.
            if (size <= kEntryLimit && reader->Result() == Platform::TZipResult::Ok) {
                identity.Id = ParseBookId({bytes.data(), size});
            }
        }
    }
    // An identity "0a1b..." gives the key "book-0a1b..."; without an identity the file name is the
    // key.
    identity.Key =
        identity.Id.empty() ? identity.FileName : u"book-" + Shared::Utf8ToUtf16(identity.Id);
    return identity;
}

TReaderDataFolders ReaderDataFolders(const TBookIdentity& identity, std::u16string_view dataHome,
                                     std::u16string_view cacheHome) {
    TReaderDataFolders folders;
    // Without a data home or a key, all folders stay empty, which the header promises callers.
    if (dataHome.empty() || identity.Key.empty()) {
        return folders;
    }
    const std::u16string quillmark = Join(dataHome, u"quillmark");
    // The layout of books without an identity: page files under quillmark, and engine data
    // directly under dataHome beside other programs' folders.
    if (identity.Id.empty()) {
        folders.PageFiles = Join(quillmark, identity.Key);
        folders.EngineData = Join(dataHome, identity.Key);
        if (!cacheHome.empty()) {
            folders.EngineCache = Join(cacheHome, identity.Key);
        }
        return folders;
    }
    const std::u16string book = Join(quillmark, identity.Key);
    folders.PageFiles = Join(book, u"files");
    folders.EngineData = Join(book, u"engine");
    if (!cacheHome.empty()) {
        folders.EngineCache = Join(Join(cacheHome, u"quillmark"), identity.Key);
    }
    return folders;
}

bool IsEngineDataName(std::u16string_view name) {
    // What WebKitGTK keeps in its base data folder: seen in the folders it made for books, and
    // the folders its data manager names under it.
    static constexpr std::array<std::u16string_view, 11> kNames = {u"localstorage",
                                                                   u"databases",
                                                                   u"storage",
                                                                   u"mediakeys",
                                                                   u"itp",
                                                                   u"serviceworkers",
                                                                   u"deviceidhashsalts",
                                                                   u"hsts-storage.sqlite",
                                                                   u"hsts-storage.sqlite-journal",
                                                                   u"hsts-storage.sqlite-wal",
                                                                   u"hsts-storage.sqlite-shm"};
    // Matches exactly and with case, so "LocalStorage" is not an engine name.
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

TTakenOver TakeOverOldReaderData(const TBookIdentity& identity, std::u16string_view dataHome,
                                 std::u16string_view cacheHome) {
    TTakenOver taken;
    // Only a book that has an identity can take over; the file name is needed to find the old
    // folders.
    if (identity.Id.empty() || identity.FileName.empty() || dataHome.empty()) {
        return taken;
    }
    const TReaderDataFolders now = ReaderDataFolders(identity, dataHome, cacheHome);
    TBookIdentity old;
    // Id is left empty so ReaderDataFolders takes the branch for books without an identity and
    // yields the old folders.
    old.Key = identity.FileName;
    old.FileName = identity.FileName;
    const TReaderDataFolders before = ReaderDataFolders(old, dataHome, cacheHome);

    // The takeover happens only while the new folder is absent, which makes it happen once.
    if (!Exists(now.PageFiles) && IsRealFolder(before.PageFiles)) {
        taken.PageFiles = MoveFolder(before.PageFiles, now.PageFiles);
    }
    if (!Exists(now.EngineData) && IsRealFolder(before.EngineData)) {
        std::vector<Shared::TDirectoryEntry> entries;
        const bool engines = Shared::ListDirectory(WithoutDelimiter(before.EngineData), entries) &&
                             !entries.empty() &&
                             std::all_of(entries.begin(), entries.end(), [](const auto& entry) {
                                 return IsEngineDataName(entry.Name);
                             });
        if (engines) {
            taken.EngineData = MoveFolder(before.EngineData, now.EngineData);
        }
    }
    return taken;
}

} // namespace Quillmark::Runtime
