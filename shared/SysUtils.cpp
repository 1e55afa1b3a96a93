#include "shared/SysUtils.h"

#include "platform/posix/FileIo.h"
#include "shared/Attachment.h"
#include "shared/Shell.h"
#include "shared/SoundPlayer.h"
#include "shared/StrUtils.h"
#include "shared/Text.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <langinfo.h>
#include <optional>
#include <pwd.h>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Quillmark::Shared {

namespace {

// A file-system name as the kernel takes it, or nothing when the text holds a NUL, which no
// path can.
std::optional<std::string> NativePath(std::u16string_view path) {
    if (path.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    return Utf16ToUtf8(path);
}

std::u16string WithTrailingDelimiter(std::u16string path) {
    if (path.empty() || path.back() != u'/') {
        path += u'/';
    }
    return path;
}

std::string SystemReason(int error) {
    return std::generic_category().message(error);
}

std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A field of the user database's entry for the user the process runs as; "" when there is none.
std::string OwnAccountField(char* passwd::*field) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->*field != nullptr) {
        return found->*field;
    }
    return {};
}

std::string HomeDir() {
    const std::string home = EnvOrEmpty("HOME");
    return home.empty() ? OwnAccountField(&passwd::pw_dir) : home;
}

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::string XdgBaseDir(const char* variable, const char* fallback) {
    std::string value = EnvOrEmpty(variable);
    if (!value.empty() && value.front() == '/') {
        return value;
    }
    const std::string home = HomeDir();
    return home.empty() ? std::string() : home + fallback;
}

// The value of XDG_<key>_DIR in the user's user-dirs.dirs, as xdg-user-dirs writes it:
// "$HOME/..." or an absolute path in double quotes.
std::optional<std::string> XdgUserDir(std::string_view key) {
    const std::string config = XdgBaseDir("XDG_CONFIG_HOME", "/.config");
    if (config.empty()) {
        return std::nullopt;
    }
    std::ifstream file(config + "/user-dirs.dirs");
    const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
    std::optional<std::string> result;
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) {
            continue;
        }
        std::string value;
        bool closed = false;
        for (std::size_t i = start + prefix.size(); i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
            }
            value += line[i];
        }
        if (!closed) {
            continue;
        }
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            const std::string home = HomeDir();
            if (home.empty()) {
                continue;
            }
            value = home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            continue;
        }
        result = value; // the last assignment wins, as in a shell
    }
    return result;
}

std::u16string FolderResult(const std::string& path) {
    return WithTrailingDelimiter(Utf8ToUtf16(path));
}

// One path name that Windows would refuse (ERROR_INVALID_NAME) or this file system cannot hold.
bool IsInvalidName(std::u16string_view name) {
    static constexpr std::u16string_view refused = u"<>:\"|?*";
    for (const char16_t c : name) {
        if (c < 0x20 || refused.find(c) != std::u16string_view::npos) {
            return true;
        }
    }
    return Utf16ToUtf8(name).size() > NAME_MAX;
}

bool IsWildcardName(std::string_view name) {
    return name.find_first_of("*?") != std::string_view::npos;
}

// FindFirstFile patterns know "*" and "?" only; brackets and backslashes are plain characters.
std::string FnmatchPattern(std::string_view pattern) {
    if (pattern == "*.*") {
        return "*";
    }
    std::string result;
    for (const char c : pattern) {
        if (c == '[' || c == ']' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    return result;
}

std::int64_t EntrySize(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return -1;
    }
    return S_ISDIR(info.st_mode) ? 0 : static_cast<std::int64_t>(info.st_size);
}

// Absolute (relative to the current folder) and lexically normalised, with a trailing "/":
// "." and ".." are resolved on the text and links are not followed, as full-path expansion does.
std::u16string AbsoluteNormalised(std::u16string full) {
    if (full.empty() || full.front() != u'/') {
        std::error_code error;
        const std::string cwd = std::filesystem::current_path(error).string();
        full = Utf8ToUtf16(cwd) + u"/" + full;
    }
    std::vector<std::u16string_view> names;
    const std::u16string_view text = full;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(u'/', start);
        if (end == std::u16string_view::npos) {
            end = text.size();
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
    std::u16string result = u"/";
    for (const std::u16string_view name : names) {
        result += name;
        result += u'/';
    }
    return result;
}

} // namespace

EStreamError::EStreamError(std::u16string message)
    : std::runtime_error(Utf16ToUtf8(message)), FMessage(std::move(message)) {}

bool TSysUtils::PlaySoundFromStream(ISoundPlayer* player, const TMemoryStream& stream, bool loop) {
    if (player == nullptr) {
        return false;
    }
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
    if (self.empty() || !ShellOpen(shell, Utf8ToUtf16(self))) {
        return false;
    }
    if (terminate) {
        terminate();
    }
    return true;
}

std::u16string TSysUtils::GetTemporalDir() {
    // The rule of g_get_tmp_dir(), read afresh each time rather than cached for the process.
    std::string dir = EnvOrEmpty("TMPDIR");
    if (dir.empty()) {
        dir = "/tmp";
    }
    return FolderResult(dir);
}

std::u16string TSysUtils::GetUserDesktopDirPath() {
    if (const auto dir = XdgUserDir("DESKTOP")) {
        return FolderResult(*dir);
    }
    const std::string home = HomeDir();
    return FolderResult(home.empty() ? std::string() : home + "/Desktop");
}

std::u16string TSysUtils::GetUserDocumentsDirPath() {
    if (const auto dir = XdgUserDir("DOCUMENTS")) {
        return FolderResult(*dir);
    }
    // xdg-user-dir answers the home folder for a folder that is not configured.
    return FolderResult(HomeDir());
}

std::u16string TSysUtils::GetUserAppDataDirPath() {
    return FolderResult(XdgBaseDir("XDG_DATA_HOME", "/.local/share"));
}

std::u16string TSysUtils::GetProgramFilesDirPath() {
    return u"/opt/";
}

std::u16string TSysUtils::GetParentDirPath(std::u16string_view path) {
    return AbsoluteNormalised(std::u16string(path) + u"/..");
}

std::u16string TSysUtils::GetLnkFilePath(std::u16string_view LnkFilePath) {
    const auto link = NativePath(LnkFilePath);
    if (!link || link->empty()) {
        return {};
    }
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = readlink(link->c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return {};
    }
    std::string target(buffer.data(), std::size_t(length));
    if (target.front() != '/') {
        const std::size_t slash = link->rfind('/');
        target = (slash == std::string::npos ? std::string() : link->substr(0, slash + 1)) + target;
    }
    std::u16string result = AbsoluteNormalised(Utf8ToUtf16(target));
    if (result.size() > 1) {
        result.pop_back();
    }
    return result;
}

bool TSysUtils::IsValidFilePath(std::u16string_view FileName) {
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
    const auto path = NativePath(filePath);
    if (!path || path->empty()) {
        return -1;
    }
    const std::size_t slash = path->rfind('/');
    const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    if (!IsWildcardName(name)) {
        return EntrySize(*path);
    }
    const std::string dir = slash == std::string::npos ? std::string() : path->substr(0, slash + 1);
    DIR* stream = opendir(dir.empty() ? "." : dir.c_str());
    if (stream == nullptr) {
        return -1;
    }
    const std::string pattern = FnmatchPattern(name);
    std::int64_t result = -1;
    while (const dirent* entry = readdir(stream)) {
        const std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") {
            continue;
        }
        if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0) {
            result = EntrySize(dir + entry->d_name);
            break;
        }
    }
    closedir(stream);
    return result;
}

void TSysUtils::RemoveUTFBoomFromFile(std::u16string_view filePath) {
    const auto path = NativePath(filePath);
    const int fd = path ? open(path->c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        const int error = path ? errno : EINVAL;
        throw EStreamError(u"Cannot open file \"" + std::u16string(filePath) + u"\". " +
                           Utf8ToUtf16(SystemReason(error)));
    }
    const Platform::TFileDescriptor file(fd);
    std::vector<std::uint8_t> bytes;
    if (Platform::ReadAll(fd, bytes) != 0 || bytes.size() < 3) {
        throw EStreamError(u"Stream read error");
    }
    if (bytes[0] != 0xEF || bytes[1] != 0xBB || bytes[2] != 0xBF) {
        return;
    }
    const std::span<const std::uint8_t> rest(bytes.data() + 3, bytes.size() - 3);
    if (::lseek(fd, 0, SEEK_SET) != 0 || Platform::WriteAll(fd, rest) != 0 ||
        ftruncate(fd, off_t(rest.size())) != 0) {
        throw EStreamError(u"Stream write error");
    }
}

void TSysUtils::GetDirectoryFiles(std::u16string_view rootDir, bool includeDirs,
                                  std::vector<std::u16string>& fileList) {
    fileList.clear();
    const auto root = NativePath(rootDir);
    struct stat info {};
    if (!root || root->empty() || stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    DIR* stream = opendir(root->c_str());
    if (stream == nullptr) {
        return;
    }
    const std::string prefix = root->back() == '/' ? *root : *root + "/";
    std::vector<std::u16string> dirs;
    std::vector<std::u16string> files;
    while (const dirent* entry = readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string full = prefix + entry->d_name;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            // A link to a folder is a folder here, as a folder junction is on Windows.
            struct stat target {};
            isDir = stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        (isDir ? dirs : files).push_back(Utf8ToUtf16(full));
    }
    closedir(stream);
    if (includeDirs) {
        fileList = std::move(dirs);
    }
    fileList.insert(fileList.end(), files.begin(), files.end());
}

std::u16string TSysUtils::GetUserFromWindows() {
    const std::string name = OwnAccountField(&passwd::pw_name);
    return name.empty() ? std::u16string(u"Unknown") : Utf8ToUtf16(name);
}

std::u16string TSysUtils::GetComputerNetName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return {};
    }
    return Utf8ToUtf16(buffer.data());
}

std::u16string TSysUtils::FormatByteSize(std::int64_t bytes) {
    const char* radix = nl_langinfo(RADIXCHAR);
    const std::u16string separator =
        radix != nullptr && *radix != '\0' ? Utf8ToUtf16(radix) : std::u16string(u".");
    return FormatByteSizeWithSeparator(bytes, separator);
}

std::u16string TSysUtils::QuoteArgument(std::u16string_view text) {
    std::u16string result = u"'";
    for (const char16_t c : text) {
        if (c == u'\'') {
            result += u"'\\''";
        } else {
            result += c;
        }
    }
    result += u'\'';
    return result;
}

} // namespace Quillmark::Shared
