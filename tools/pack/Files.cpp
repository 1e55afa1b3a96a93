/*
 * Gathers a publication folder into sorted zip source entries, finds links that lead out of it,
 * derives entry times, opens input files whole, in pieces or mapped, and writes the output through
 * a temporary file. CollectPublication walks the folder once and rejects what cannot be packed.
 * Each entry gets closures that read the file only when the writer calls them. TOutputFile creates
 * a hidden temporary beside the target and records it in a process-wide buffer that a signal
 * handler unlinks. Only Commit renames the temporary into place; otherwise the destructor removes
 * it.
 */
#include "tools/pack/Files.h"

#include "platform/posix/FileIo.h"
#include "shared/Text.h"
#include "shared/ZipKeyIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace Quillmark::Tools {

namespace {

std::string Reason(int error) {
    return std::strerror(error);
}

// The temporary output of the running command, removed when a signal ends the packer. A
// fixed buffer because the handler may only make async-signal-safe calls.
char gPendingTemp[PATH_MAX] = {};

// Removes the temporary, then restores the default action and raises the signal again, so the
// process ends as that signal would end it; the restore must come first or the raise would
// re-enter this handler.
extern "C" void RemovePendingTemp(int signal) {
    if (gPendingTemp[0] != '\0') {
        ::unlink(gPendingTemp);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The static initializer runs only on the first call, so each TOutputFile may call this and the
// handlers are installed once per process.
void WatchSignals() {
    static const bool installed = [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            std::signal(signal, RemovePendingTemp);
        }
        return true;
    }();
    (void)installed;
}

// A path too long for the buffer with its terminator is not recorded, so a signal does not remove
// that temporary. Copying the terminator keeps the buffer a valid string for the handler.
void SetPendingTemp(const std::string& path) {
    if (path.size() < sizeof gPendingTemp) {
        std::memcpy(gPendingTemp, path.c_str(), path.size() + 1);
    }
}

void ClearPendingTemp() {
    // Clearing the first byte is enough, as it is all the handler checks.
    gPendingTemp[0] = '\0';
}

std::string AsciiLowerName(std::string name) {
    // Folds only A to Z and leaves bytes of multi-byte UTF-8 sequences as they are, matching the
    // ASCII-only case rule of the duplicate check.
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// Where the link at path leads when that lies outside root (canonical); nothing otherwise.
std::optional<fs::path> TargetOutside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) {
        // A link that cannot be resolved, such as a dangling or looping one, counts as not
        // outside.
        return std::nullopt;
    }
    // Compares path components. With root /a/b, the target /a/b/c/x is inside: all of root matches
    // and the target goes on. /a/bc fails on the second component, and /a/b itself has nothing
    // after root, so both count as outside.
    const auto [rootEnd, targetAt] =
        std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (rootEnd == root.end() && targetAt != target.end()) {
        return std::nullopt;
    }
    return target;
}

// SOURCE_DATE_EPOCH as the reproducible-builds convention defines it; -1 when unset or
// not a number.
std::time_t SourceDateEpoch() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    // An empty value counts as unset.
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    // Base 10 only. Trailing text such as "12x", an out-of-range value (errno set) or a negative
    // number all give -1.
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && errno == 0 && value >= 0 ? static_cast<std::time_t>(value) : -1;
}

} // namespace

// Never throws. An unresolvable folder or an iteration error ends the search with the links found
// so far.
std::vector<TLinkOutOfFolder> FindLinksOutOfFolder(const std::string& folder) {
    std::vector<TLinkOutOfFolder> links;
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) {
        return links;
    }
    // Links to folders are not followed, as the packer refuses them.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        // When the link check itself fails, the entry reads as not a link and is skipped.
        if (!it->is_symlink(linkError)) {
            continue;
        }
        if (const auto target = TargetOutside(root, it->path())) {
            links.push_back(
                {it->path().lexically_relative(folder).generic_string(), target->string()});
        }
    }
    return links;
}

// Classifies each path with stat, which follows links, and uses the directory entry's own link
// flag to tell links apart, so a link is judged by what it points to.
TPublication CollectPublication(const std::string& folder, const std::string& skipPath) {
    struct stat folderStat {};
    if (::stat(folder.c_str(), &folderStat) != 0) {
        throw EPackError(folder + ": " + Reason(errno));
    }
    if (!S_ISDIR(folderStat.st_mode)) {
        throw EPackError(folder + ": not a folder");
    }
    struct stat skipStat {};
    // Identifies the earlier output by device and inode rather than by name, so it is skipped even
    // when reached through another spelling of the path. If the file does not exist yet, nothing
    // is skipped.
    const bool haveSkip = !skipPath.empty() && ::stat(skipPath.c_str(), &skipStat) == 0;

    TPublication publication;
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) {
        throw EPackError(folder + ": " + ec.message());
    }
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) {
        throw EPackError(folder + ": " + ec.message());
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // An iteration error leaves the loop here. It is reported after the loop, naming the entry
        // where it happened when the iterator still points at one.
        if (ec) {
            break;
        }
        const fs::path& path = it->path();
        const std::string pathText = path.string();
        struct stat st {};
        // Because stat follows links, a dangling link fails here and throws.
        if (::stat(pathText.c_str(), &st) != 0) {
            throw EPackError(pathText + ": " + Reason(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            if (it->is_symlink()) {
                // Following links to folders could loop; a copy is what the author means.
                throw EPackError(pathText + ": a link to a folder, which is not followed");
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            throw EPackError(pathText + ": neither a file nor a folder");
        }
        if (it->is_symlink()) {
            if (const auto target = TargetOutside(root, path)) {
                throw EPackError(pathText + ": a link to " + target->string() +
                                 ", outside the folder, which is not packed");
            }
        }
        if (haveSkip && st.st_dev == skipStat.st_dev && st.st_ino == skipStat.st_ino) {
            continue;
        }
        // Relative to the folder as given, not its canonical form: folder "book" and path
        // "book/img/a.png" give "img/a.png".
        std::string name = path.lexically_relative(folder).generic_string();
        if (!Shared::IsValidUtf8(name)) {
            throw EPackError(pathText + ": the name is not valid UTF-8");
        }
        // The packer writes that entry itself when the archive needs one.
        if (Shared::AsciiEqualsIgnoreCase(Shared::Utf8ToUtf16(name), Platform::kKeyIndexEntry)) {
            publication.Warnings.push_back(name + " is a name of the program's own; the file is "
                                                  "left out");
            continue;
        }
        TZipSourceEntry entry;
        entry.Modified = FileTime(st.st_mtime);
        // Only the settings entry gets zero external attributes; every other entry gets
        // kArchiveAttribute.
        entry.ExternalAttributes = name == kSettingsName ? 0 : kArchiveAttribute;
        publication.HasSettings = publication.HasSettings || name == kSettingsName;
        entry.Name = std::move(name);
        // Load and Open capture the path by value and touch the file only when called. A file
        // changed or removed after collection is reported then, while Size and TotalBytes keep the
        // sizes seen now.
        entry.Load = [pathText] { return ReadWholeFile(pathText); };
        entry.Size = static_cast<std::uint64_t>(st.st_size);
        entry.Open = [pathText] { return OpenFileSource(pathText); };
        entry.AlwaysDeflate = entry.Name == kSettingsName;
        publication.TotalBytes += static_cast<std::uint64_t>(st.st_size);
        publication.Entries.push_back(std::move(entry));
    }
    if (ec) {
        throw EPackError((it != fs::recursive_directory_iterator() ? it->path().string() : folder) +
                         ": " + ec.message());
    }

    // Puts the settings entry first and sorts the rest by byte-wise name, so the order does not
    // depend on directory listing order; "B.txt" comes before "a.txt".
    std::sort(publication.Entries.begin(), publication.Entries.end(),
              [](const TZipSourceEntry& a, const TZipSourceEntry& b) {
                  const bool aSettings = a.Name == kSettingsName;
                  const bool bSettings = b.Name == kSettingsName;
                  return aSettings != bSettings ? aSettings : a.Name < b.Name;
              });
    // The runtime looks names up without regard to ASCII case; of such twins only the last
    // can ever be found.
    std::map<std::string, std::string> seen;
    // Keeps the latest spelling for each lowercased name. "Img/A.png" sorts before "img/a.png";
    // both lower to "img/a.png", giving one warning that only "img/a.png" can be found. A third
    // twin is compared with the second.
    for (const auto& entry : publication.Entries) {
        auto [found, inserted] = seen.emplace(AsciiLowerName(entry.Name), entry.Name);
        if (!inserted) {
            publication.Warnings.push_back(found->second + " and " + entry.Name +
                                           " differ only in letter case; only " + entry.Name +
                                           " can be found");
            found->second = entry.Name;
        }
    }
    return publication;
}

TDosTime FileTime(std::time_t modified) {
    // Read on the first call only; later changes to the environment have no effect.
    static const std::time_t epoch = SourceDateEpoch();
    if (epoch < 0) {
        return ToDosTime(modified);
    }
    const std::time_t t = std::min(modified, epoch);
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr || utc.tm_year < 80) {
        return {};
    }
    if (utc.tm_year > 207) {
        return ToDosTime(t);
    }
    // Time word: hour in bits 11-15, minute in bits 5-10, halved seconds in bits 0-4, with a leap
    // second 60 held at 59. Date word: years since 1980 in bits 9-15, month in 5-8, day in 0-4.
    // For 2020-03-15 12:34:56 the words are 12<<11|34<<5|28 = 25692 and 40<<9|3<<5|15 = 20591.
    return {static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) |
                                       (std::min(utc.tm_sec, 59) / 2)),
            static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) |
                                       utc.tm_mday)};
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    const Platform::TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        throw EPackError(path + ": " + Reason(errno));
    }
    std::vector<std::uint8_t> bytes;
    // ReadAll returns an error number rather than setting errno, and that number is what the
    // message names.
    if (const int error = Platform::ReadAll(file.Get(), bytes); error != 0) {
        throw EPackError(path + ": " + Reason(error));
    }
    return bytes;
}

namespace {

// Opens in the constructor, so a missing file throws when OpenFileSource is called, not on the
// first Read.
class TFileSource final : public IByteSource {
public:
    explicit TFileSource(std::string path)
        : FPath(std::move(path)), FFile(::open(FPath.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (FFile.Get() < 0) {
            throw EPackError(FPath + ": " + Reason(errno));
        }
    }

    // Returns what one read gives, which may be fewer than count; 0 means end of file. Interrupted
    // reads are retried.
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
        for (;;) {
            const ssize_t got = ::read(FFile.Get(), buffer, count);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                throw EPackError(FPath + ": " + Reason(errno));
            }
        }
    }

private:
    std::string FPath;
    Platform::TFileDescriptor FFile;
};

} // namespace

std::unique_ptr<IByteSource> OpenFileSource(const std::string& path) {
    return std::make_unique<TFileSource>(path);
}

std::unique_ptr<Platform::TMappedFile> MapFile(const std::string& path) {
    std::string error;
    auto file = Platform::TMappedFile::Open(path, error);
    // Turns a null result into EPackError carrying the text that Open wrote.
    if (!file) {
        throw EPackError(path + ": " + error);
    }
    return file;
}

std::string DefaultRuntimePath() {
    const std::string self = Platform::SelfExecutablePath();
    // When the packer's own path is unknown, the bare name is returned, which resolves relative to
    // the current folder.
    if (self.empty()) {
        return "quillmark-runtime";
    }
    return (fs::path(self).parent_path() / "quillmark-runtime").string();
}

TOutputFile::TOutputFile(std::string path) : FPath(std::move(path)) {
    if (FPath.empty()) {
        throw EPackError("no output file given");
    }
    struct stat st {};
    // A path that does not exist yet is accepted; only an existing folder is refused here.
    if (::stat(FPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw EPackError(FPath + ": is a folder");
    }
    const fs::path target(FPath);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Hidden and beside the output, so that the rename stays on one file system.
    std::string name = target.filename().string();
    // For out/book.exe this builds out/.book.exe.XXXXXX, and mkostemp replaces the six X to make a
    // unique name.
    name.insert(0, 1, '.');
    name.append(".XXXXXX");
    std::string pattern = (folder / name).string();
    WatchSignals();
    // mkostemp creates the file exclusively with mode 0600, which Commit widens.
    FFd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (FFd < 0) {
        throw EPackError(FPath + ": " + Reason(errno));
    }
    FTempPath = pattern;
    // From here a signal unlinks the temporary; Commit and the destructor clear this registration
    // again.
    SetPendingTemp(FTempPath);
}

TOutputFile::~TOutputFile() {
    // After a successful Commit, FFd is -1 and FTempPath is empty, so nothing is closed or
    // removed. Before that, the unfinished temporary is deleted and the target stays untouched.
    if (FFd >= 0) {
        ::close(FFd);
    }
    if (!FTempPath.empty()) {
        ::unlink(FTempPath.c_str());
        ClearPendingTemp();
    }
}

void TOutputFile::Write(std::span<const std::uint8_t> bytes) {
    if (const int error = Platform::WriteAll(FFd, bytes); error != 0) {
        throw EPackError(FPath + ": " + Reason(error));
    }
    // Counts only completed writes; Rewrite uses this count as its bound.
    FWritten += bytes.size();
}

void TOutputFile::Rewrite(std::uint64_t position, std::span<const std::uint8_t> bytes) {
    // Only bytes already written may be overwritten: with 100 written, 4 bytes at 96 pass and 4
    // bytes at 97 are refused. The subtraction keeps position plus size from overflowing.
    if (position > FWritten || bytes.size() > FWritten - position) {
        throw EPackError(FPath + ": rewrite past the end of the output");
    }
    while (!bytes.empty()) {
        // pwrite leaves the file offset alone, so later Write calls still append at the end.
        const ssize_t done =
            ::pwrite(FFd, bytes.data(), bytes.size(), static_cast<off_t>(position));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes would loop forever, so it is reported as EIO.
        if (done <= 0) {
            throw EPackError(FPath + ": " + Reason(done < 0 ? errno : EIO));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
        position += static_cast<std::uint64_t>(done);
    }
}

void TOutputFile::Commit(bool executable) {
    // umask can only be read by setting it, so it is set to 0 and put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With umask 022 this gives 0755 for an executable and 0644 otherwise.
    const mode_t mode = (executable ? 0777 : 0666) & ~mask;
    // fsync comes before the rename, so the content is on disk before the name points at it.
    if (::fchmod(FFd, mode) != 0 || ::fsync(FFd) != 0) {
        throw EPackError(FPath + ": " + Reason(errno));
    }
    const int fd = FFd;
    // FFd is cleared before close, so the destructor never closes it a second time. FTempPath
    // stays set until the rename succeeds, so any failure still removes the temporary.
    FFd = -1;
    if (::close(fd) != 0) {
        throw EPackError(FPath + ": " + Reason(errno));
    }
    if (::rename(FTempPath.c_str(), FPath.c_str()) != 0) {
        throw EPackError(FPath + ": " + Reason(errno));
    }
    FTempPath.clear();
    ClearPendingTemp();
}

} // namespace Quillmark::Tools
