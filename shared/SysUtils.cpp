/*
 * Static system helpers behind TSysUtils. Sound and shell calls go through passed-in interfaces,
 * and a null interface counts as failure. The folder getters add a trailing delimiter. The path
 * helpers in the anonymous namespace normalise text, resolve shortcuts, check names and match
 * FindFirstFile patterns, all through the shared IsPathDelimiter and PathRootLength rules. The
 * file helpers size entries, strip a UTF-8 byte-order mark and list one folder level.
 */
#include "shared/SysUtils.h"

#include "shared/Attachment.h"
#include "shared/FileSystem.h"
#include "shared/Locale.h"
#include "shared/Shell.h"
#include "shared/SoundPlayer.h"
#include "shared/StrUtils.h"
#include "shared/SystemInfo.h"
#include "shared/Text.h"

#include <optional>
#include <span>

namespace Quillmark::Shared {

namespace {

// An empty path becomes the delimiter alone.
std::u16string WithTrailingDelimiter(std::u16string path) {
    if (path.empty() || !IsPathDelimiter(path.back())) {
        path += kPathDelimiter;
    }
    return path;
}

std::u16string FolderResult(const std::u16string& path) {
    return WithTrailingDelimiter(path);
}

// One path name that Windows would refuse (ERROR_INVALID_NAME) or this file system cannot hold.
bool IsInvalidName(std::u16string_view name) {
    // Any code unit below 0x20 or any of these seven characters makes the name invalid before the
    // length check.
    static constexpr std::u16string_view refused = u"<>:\"|?*";
    for (const char16_t c : name) {
        if (c < 0x20 || refused.find(c) != std::u16string_view::npos) {
            return true;
        }
    }
    return !NameFits(name);
}

bool IsWildcardName(std::u16string_view name) {
    return name.find_first_of(u"*?") != std::u16string_view::npos;
}

// A name against a FindFirstFile pattern: "*" any run, "?" one unit, everything else itself
// (brackets and backslashes too); "*.*" is "*".
bool MatchesPattern(std::u16string_view pattern, std::u16string_view name) {
    // With "*.*" as "*", names without a dot also match, such as "README".
    if (pattern == u"*.*") {
        pattern = u"*";
    }
    // Greedy matching that backtracks to the last "*". For "a*c" against "abc": "a" matches, the
    // star records n = 1, "c" fails on "b", the star retries at n = 2, "c" matches, and the
    // pattern is used up.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::u16string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

// -1 for a missing entry and 0 for a folder; anything else reports its stored size.
std::int64_t EntrySize(std::u16string_view path) {
    const TEntryInfo info = QueryEntry(path);
    switch (info.Kind) {
    case TEntryKind::Missing:
        return -1;
    case TEntryKind::Directory:
        return 0;
    default:
        return info.Size;
    }
}

// Absolute (relative to the current folder) and lexically normalised, with a trailing
// delimiter: "." and ".." are resolved on the text and links are not followed, as full-path
// expansion does; ".." never climbs above the root.
std::u16string AbsoluteNormalised(std::u16string full) {
    // A path without a root is taken relative to the current folder.
    if (PathRootLength(full) == 0) {
        full = WithTrailingDelimiter(CurrentDirectory()) + full;
    }
    const std::size_t rootLength = PathRootLength(full);
    std::vector<std::u16string_view> names;
    const std::u16string_view text = std::u16string_view(full).substr(rootLength);
    std::size_t start = 0;
    // The `<=` also visits the segment after the last delimiter. After the root, "a/./b/../c"
    // leaves the names a and c, and ".." with nothing left is dropped.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !IsPathDelimiter(text[end])) {
            ++end;
        }
        const std::u16string_view name = text.substr(start, end - start);
        if (name == u"..") {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && name != u".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    // The root gets a delimiter and each kept name is followed by one, so the result always ends
    // in a delimiter.
    std::u16string result = WithTrailingDelimiter(full.substr(0, rootLength));
    for (const std::u16string_view name : names) {
        result += name;
        result += kPathDelimiter;
    }
    return result;
}

// The folder part of a path, with its delimiter; "" for a bare name.
std::u16string_view FolderPart(std::u16string_view path) {
    // Scans back to the last delimiter: "dir/x.txt" gives "dir/".
    std::size_t end = path.size();
    while (end > 0 && !IsPathDelimiter(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

} // namespace

EStreamError::EStreamError(std::u16string message)
    : std::runtime_error(Utf16ToUtf8(message)), FMessage(std::move(message)) {}

bool TSysUtils::PlaySoundFromStream(ISoundPlayer* player, const TMemoryStream& stream, bool loop) {
    if (player == nullptr) {
        return false;
    }
    // The previous sound is stopped first. Bytes() hands over the whole stream whatever its
    // position.
    StopCurrentSound(player);
    return player->Play(stream.Bytes(), loop);
}

bool TSysUtils::StopCurrentSound(ISoundPlayer* player) {
    return player != nullptr && player->Stop();
}

bool TSysUtils::ShellOpen(IShell* shell, std::u16string_view path) {
    return shell != nullptr && shell->Open(path);
}

bool TSysUtils::ShellExec(IShell* shell, std::u16string_view path, std::u16string_view arguments) {
    return shell != nullptr && shell->Exec(path, arguments);
}

bool TSysUtils::ShellExplore(IShell* shell, std::u16string_view path) {
    return shell != nullptr && shell->Explore(path);
}

bool TSysUtils::RestartApplication(IShell* shell, const std::function<void()>& terminate) {
    const std::string self = Platform::SelfExecutablePath();
    // The new instance must start before terminate runs; an empty terminate still returns true.
    if (self.empty() || !ShellOpen(shell, Utf8ToUtf16(self))) {
        return false;
    }
    if (terminate) {
        terminate();
    }
    return true;
}

std::u16string TSysUtils::GetTemporalDir() {
    return FolderResult(TemporaryFolder());
}

std::u16string TSysUtils::GetUserDesktopDirPath() {
    return FolderResult(UserDesktopFolder());
}

std::u16string TSysUtils::GetUserDocumentsDirPath() {
    return FolderResult(UserDocumentsFolder());
}

std::u16string TSysUtils::GetUserAppDataDirPath() {
    return FolderResult(UserAppDataFolder());
}

std::u16string TSysUtils::GetProgramFilesDirPath() {
    return FolderResult(ProgramFilesFolder());
}

std::u16string TSysUtils::GetParentDirPath(std::u16string_view path) {
    // Appending ".." and normalising gives the parent with a trailing delimiter; at the root it
    // stays the root.
    return AbsoluteNormalised(std::u16string(path) + kPathDelimiter + u"..");
}

std::u16string TSysUtils::GetLnkFilePath(std::u16string_view LnkFilePath) {
    if (LnkFilePath.empty()) {
        return {};
    }
    std::u16string target = LinkTarget(LnkFilePath);
    if (target.empty()) {
        return {};
    }
    // A relative target is resolved against the shortcut's own folder, not the current one.
    if (PathRootLength(target) == 0) {
        target = std::u16string(FolderPart(LnkFilePath)) + target;
    }
    std::u16string result = AbsoluteNormalised(target);
    // Drops the delimiter AbsoluteNormalised added, except when the result is only the root.
    if (result.size() > PathRootLength(result)) {
        result.pop_back();
    }
    return result;
}

bool TSysUtils::IsValidFilePath(std::u16string_view FileName) {
    // Splits at either "\\" or "/" and checks each component from the last one back, including
    // empty ones between doubled delimiters.
    std::u16string_view rest = FileName;
    while (true) {
        const std::size_t delimiter = rest.find_last_of(u"\\/");
        const std::u16string_view name =
            delimiter == std::u16string_view::npos ? rest : rest.substr(delimiter + 1);
        if (IsInvalidName(name)) {
            return false;
        }
        if (delimiter == std::u16string_view::npos) {
            return true;
        }
        rest = rest.substr(0, delimiter);
    }
}

std::int64_t TSysUtils::GetSizeOfFile(std::u16string_view filePath) {
    // An empty path or an embedded NUL gives -1 before the file system is touched.
    if (filePath.empty() || filePath.find(u'\0') != std::u16string_view::npos) {
        return -1;
    }
    const std::u16string_view dir = FolderPart(filePath);
    const std::u16string_view name = filePath.substr(dir.size());
    // Wildcards count only in the last component. The first listed entry that matches gives the
    // size, and with no match the result is -1.
    if (!IsWildcardName(name)) {
        return EntrySize(filePath);
    }
    std::vector<TDirectoryEntry> entries;
    // A bare pattern lists the current folder, and the matched name is then sized as a relative
    // path.
    if (!ListDirectory(dir.empty() ? std::u16string_view(u".") : dir, entries)) {
        return -1;
    }
    for (const TDirectoryEntry& entry : entries) {
        if (MatchesPattern(name, entry.Name)) {
            return EntrySize(std::u16string(dir) + entry.Name);
        }
    }
    return -1;
}

void TSysUtils::RemoveUTFBoomFromFile(std::u16string_view filePath) {
    TOsError error;
    TFile file(filePath, TOpenMode::ReadWrite, error);
    if (!file.IsOpen()) {
        throw EStreamError(u"Cannot open file \"" + std::u16string(filePath) + u"\". " +
                           error.Text);
    }
    std::vector<std::uint8_t> bytes;
    // A file shorter than three bytes throws as a read error, so an empty file throws too.
    if (file.ReadAll(bytes) || bytes.size() < 3) {
        throw EStreamError(u"Stream read error");
    }
    // Only the UTF-8 mark EF BB BF is removed; any other start leaves the file untouched.
    if (bytes[0] != 0xEF || bytes[1] != 0xBB || bytes[2] != 0xBF) {
        return;
    }
    if (file.Rewrite(std::span<const std::uint8_t>(bytes.data() + 3, bytes.size() - 3))) {
        throw EStreamError(u"Stream write error");
    }
}

void TSysUtils::GetDirectoryFiles(std::u16string_view rootDir, bool includeDirs,
                                  std::vector<std::u16string>& fileList) {
    // Cleared first, so every early return leaves an empty list.
    fileList.clear();
    std::vector<TDirectoryEntry> entries;
    if (rootDir.empty() || QueryEntry(rootDir).Kind != TEntryKind::Directory ||
        !ListDirectory(rootDir, entries)) {
        return;
    }
    const std::u16string prefix = WithTrailingDelimiter(std::u16string(rootDir));
    std::vector<std::u16string> dirs;
    std::vector<std::u16string> files;
    // Directories come before files, each group in listing order. Without includeDirs the
    // directories are dropped, and the prefix ensures exactly one delimiter before each name.
    for (const TDirectoryEntry& entry : entries) {
        (entry.IsDirectory ? dirs : files).push_back(prefix + entry.Name);
    }
    if (includeDirs) {
        fileList = std::move(dirs);
    }
    fileList.insert(fileList.end(), files.begin(), files.end());
}

std::u16string TSysUtils::GetUserFromWindows() {
    const std::u16string name = UserName();
    // An empty user name is reported as "Unknown".
    return name.empty() ? std::u16string(u"Unknown") : name;
}

std::u16string TSysUtils::GetComputerNetName() {
    return ComputerName();
}

std::u16string TSysUtils::FormatByteSize(std::int64_t bytes) {
    // The separator comes from ProcessDecimalSeparator instead of the system default locale that
    // TStrUtils::FormatByteSize uses.
    return FormatByteSizeWithSeparator(bytes, ProcessDecimalSeparator());
}

std::u16string TSysUtils::QuoteArgument(std::u16string_view text) {
    return QuoteShellArgument(text);
}

} // namespace Quillmark::Shared
