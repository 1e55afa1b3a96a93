/*
 * Serves a publication folder as an archive. A scan lists every regular file under the folder
 * whose relative name is valid UTF-8, sorts the names and indexes them by their ASCII-lowercased
 * form. Lookups turn a name or an index into a path under the folder, and extractions reread the
 * file from disk each time: whole into a stream, or piece by piece through a reader that seeks
 * before each read. A shared mutex guards the name list and the index; Rescan rebuilds them under
 * an exclusive lock, while lookups take the lock shared and release it before any file is read.
 */
#include "shared/FolderArchive.h"

#include "shared/FileSystem.h"
#include "shared/Streams.h"
#include "shared/Text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace Quillmark::Platform {

namespace {

// The folder and the names are UTF-8 on every system; a narrow path would be read in the
// Windows code page.
fs::path FsPath(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Only A to Z are folded, so lookups ignore ASCII case alone: "Logo.PNG" finds "logo.png", but "Ä"
// and "ä" stay distinct.
std::u16string FoldAscii(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return folded;
}

// A file read where the reader stands, as much as it asks for: a range far into a film costs
// what the range holds. The size is the file's when it was opened; a file that shrinks since
// fails the reading.
class TFileReader final : public TZipEntryReader {
public:
    TFileReader(std::ifstream file, std::uint64_t size) : FFile(std::move(file)), FSize(size) {}
    std::uint64_t Size() const override { return FSize; }
    std::uint64_t Position() const override { return FPosition; }
    std::size_t Read(void* buffer, std::size_t count) override {
        // Once a read has come up short, the reader stays Damaged and yields nothing more; at or
        // past the end it returns 0 without touching the file.
        if (FResult != TZipResult::Ok || FPosition >= FSize) {
            return 0;
        }
        // Reading is capped at the size taken at open: with FSize 100 and FPosition 90, a request
        // for 64 reads 10.
        const auto wanted =
            static_cast<std::streamsize>(std::min<std::uint64_t>(count, FSize - FPosition));
        // An earlier short read leaves eofbit or failbit set, which would make the seek and the
        // read fail; clearing first lets every call start fresh from FPosition.
        FFile.clear();
        FFile.seekg(static_cast<std::streamoff>(FPosition));
        FFile.read(static_cast<char*>(buffer), wanted);
        const std::streamsize got = FFile.gcount();
        FPosition += static_cast<std::uint64_t>(got);
        // Fewer bytes than the remaining size promised means the file shrank or failed underneath.
        if (got < wanted) {
            FResult = TZipResult::Damaged;
        }
        return static_cast<std::size_t>(got);
    }
    bool Seek(std::uint64_t offset) override {
        // Seeking to exactly FSize is allowed and makes the next Read return 0; only offsets
        // beyond it are refused.
        if (offset > FSize) {
            return false;
        }
        FPosition = offset;
        return true;
    }
    TZipResult Result() const override { return FResult; }
    std::size_t MemoryHeld() const override { return 0; }

private:
    std::ifstream FFile;
    std::uint64_t FSize;
    std::uint64_t FPosition = 0;
    TZipResult FResult = TZipResult::Ok;
};

} // namespace

TFolderArchive::TFolderArchive(std::string folder) : FFolder(std::move(folder)) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception, so both cases end in the EZipError.
    if (!fs::is_directory(FsPath(FFolder), ec)) {
        throw EZipError(FFolder + ": not a folder");
    }
    Rescan();
}

void TFolderArchive::Rescan() {
    std::vector<std::string> names;
    std::error_code ec;
    // Links to folders are not followed (the packer refuses them); a folder that vanishes
    // while it is walked ends the walk with what was found.
    const fs::path root = FsPath(FFolder);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        // Folders, other non-regular entries and entries whose status cannot be read are skipped;
        // fileError keeps one entry's failure from ending the walk.
        if (!it->is_regular_file(fileError)) {
            continue;
        }
        // generic_u8string puts "/" between folders on every system, so "img\a.png" on Windows
        // becomes "img/a.png".
        const std::u8string relative = it->path().lexically_relative(root).generic_u8string();
        std::string name(relative.begin(), relative.end());
        // Names whose bytes are not valid UTF-8 are left out of the archive entirely.
        if (Shared::IsValidUtf8(name)) {
            names.push_back(std::move(name));
        }
    }
    // Walking and sorting happen before the lock is taken, so readers wait only for the
    // clear-and-refill below.
    std::sort(names.begin(), names.end());
    const std::unique_lock lock(FLock);
    FNames.clear();
    FIndex.clear();
    for (const std::string& name : names) {
        FNames.push_back(Shared::Utf8ToUtf16(name));
        // A later name that folds alike overwrites the slot: of "Images/Logo.png" and
        // "images/logo.png", byte order puts the capital first, so the lowercase one wins.
        FIndex[FoldAscii(FNames.back())] = static_cast<int>(FNames.size()) - 1;
    }
}

int TFolderArchive::FindFile(std::u16string_view name) const {
    const std::shared_lock lock(FLock);
    const auto it = FIndex.find(FoldAscii(name));
    return it == FIndex.end() ? -1 : it->second;
}

std::string TFolderArchive::PathOf(int index) const {
    const std::shared_lock lock(FLock);
    // An index taken before a Rescan may now name another file or none; an out-of-range index
    // gives "", which ReadInto and OpenEntry report as NotFound.
    if (index < 0 || index >= static_cast<int>(FNames.size())) {
        return {};
    }
    // Only names found by the scan are opened: a request can never leave the folder.
    return FFolder + "/" + Shared::Utf16ToUtf8(FNames[index]);
}

TZipResult TFolderArchive::ReadInto(const std::string& path, Shared::TStream& target) const {
    if (path.empty()) {
        return TZipResult::NotFound;
    }
    Shared::TOsError error;
    Shared::TFile file(Shared::Utf8ToUtf16(path), Shared::TOpenMode::Read, error);
    std::vector<std::uint8_t> bytes;
    // A file that cannot be opened is NotFound; a read that fails after opening is Damaged.
    if (!file.IsOpen()) {
        return TZipResult::NotFound;
    }
    if (file.ReadAll(bytes)) {
        return TZipResult::Damaged;
    }
    // The target receives nothing unless the whole file was read, and then everything in one
    // write.
    target.Write(bytes.data(), bytes.size());
    return TZipResult::Ok;
}

// The result is dropped: a missing name or a damaged file just leaves target unwritten.
void TFolderArchive::ExtractToStream(std::u16string_view name, Shared::TStream& target) const {
    (void)TryExtractToStream(name, target);
}

TZipResult TFolderArchive::TryExtractToStream(std::u16string_view name,
                                              Shared::TStream& target) const {
    // The path is built under the shared lock, but the file is read after the lock is released, so
    // a slow disk does not hold up Rescan; a name with no entry leaves path empty and ends in
    // NotFound.
    std::string path;
    {
        const std::shared_lock lock(FLock);
        const auto it = FIndex.find(FoldAscii(name));
        if (it != FIndex.end()) {
            path = FFolder + "/" + Shared::Utf16ToUtf8(FNames[it->second]);
        }
    }
    return ReadInto(path, target);
}

TZipResult TFolderArchive::Extract(int index, Shared::TStream& target) const {
    return ReadInto(PathOf(index), target);
}

std::unique_ptr<TZipEntryReader> TFolderArchive::OpenEntry(int index, TZipResult& result) const {
    const std::string path = PathOf(index);
    std::ifstream file;
    if (!path.empty()) {
        file.open(FsPath(path), std::ios::binary);
    }
    std::error_code ec;
    // The size comes from the file system right after opening and stays fixed for the reader's
    // life; if it cannot be read, the entry counts as NotFound.
    const std::uintmax_t size = file.is_open() ? fs::file_size(FsPath(path), ec) : 0;
    if (!file.is_open() || ec) {
        result = TZipResult::NotFound;
        return nullptr;
    }
    result = TZipResult::Ok;
    return std::make_unique<TFileReader>(std::move(file), size);
}

std::uint64_t TFolderArchive::EntrySize(int index) const {
    std::error_code ec;
    const std::string path = PathOf(index);
    // A stale index, or a file that vanished or cannot be sized, reports 0, the same as an empty
    // file.
    const std::uintmax_t size = path.empty() ? 0 : fs::file_size(FsPath(path), ec);
    return ec ? 0 : size;
}

} // namespace Quillmark::Platform
