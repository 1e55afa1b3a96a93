/*
 * Implements the shared file-system calls on POSIX: each UTF-16 path is converted to UTF-8 by
 * Native and passed to the matching system call, and errno becomes a TOsError holding the code, an
 * already-exists flag and strerror's text. TFile keeps its descriptor in an integer handle that Fd
 * casts back, and Close sets it to kClosed so a second Close does nothing. Paths have the slash as
 * their only delimiter and one leading slash as their root.
 */
#include "shared/FileSystem.h"

#include "shared/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace Quillmark::Shared {

namespace {

// A name as the kernel takes it; nothing for text holding a NUL, which no path can.
std::optional<std::string> Native(std::u16string_view path) {
    // A NUL would cut the C string short and name a different file, so such text is refused before
    // the kernel sees it.
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    return Utf16ToUtf8(path);
}

TOsError ErrorOf(int code) {
    // The flag is set only for EEXIST, so a caller making an exclusive create can tell a taken
    // name from other failures.
    return {code, code == EEXIST, Utf8ToUtf16(std::strerror(code))};
}

TOsError LastError() {
    return ErrorOf(errno);
}

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

} // namespace

TEntryInfo QueryEntry(std::u16string_view path, bool followLinks) {
    const auto name = Native(path);
    struct stat info {};
    // Any failure gives a default TEntryInfo; with followLinks the link's target is reported, so
    // Link can only come from lstat.
    if (!name ||
        (followLinks ? ::stat(name->c_str(), &info) : ::lstat(name->c_str(), &info)) != 0) {
        return {};
    }
    TEntryInfo entry;
    entry.Size = static_cast<std::int64_t>(info.st_size);
    if (S_ISREG(info.st_mode)) {
        entry.Kind = TEntryKind::File;
    } else if (S_ISDIR(info.st_mode)) {
        entry.Kind = TEntryKind::Directory;
    } else if (S_ISLNK(info.st_mode)) {
        entry.Kind = TEntryKind::Link;
    } else {
        entry.Kind = TEntryKind::Other;
    }
    return entry;
}

TFile::TFile(std::u16string_view path, TOpenMode mode, TOsError& error) {
    error = {};
    const auto name = Native(path);
    if (!name) {
        // An empty path reports ENOENT and one holding a NUL reports EINVAL.
        error = ErrorOf(path.empty() ? ENOENT : EINVAL);
        return;
    }
    int flags = O_CLOEXEC;
    // The umask reduces these rights at creation; only the private modes set them again
    // afterwards.
    mode_t access = 0666;
    switch (mode) {
    case TOpenMode::Read:
        flags |= O_RDONLY;
        break;
    case TOpenMode::ReadWrite:
        flags |= O_RDWR;
        break;
    case TOpenMode::Truncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case TOpenMode::CreateNew:
        // Fails with EEXIST when anything already has the name, a link included.
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    case TOpenMode::CreatePrivate:
    case TOpenMode::CreatePrivateExecutable:
        // O_EXCL with O_NOFOLLOW: a file or link that someone put there first is never used.
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        access = mode == TOpenMode::CreatePrivate ? 0600 : 0700;
        break;
    }
    const int fd = ::open(name->c_str(), flags, access);
    if (fd < 0) {
        error = LastError();
        return;
    }
    FHandle = fd;
    if (mode == TOpenMode::CreatePrivate || mode == TOpenMode::CreatePrivateExecutable) {
        // The umask may have taken the owner's own rights away.
        if (::fchmod(fd, access) != 0) {
            error = LastError();
            // When the rights cannot be set, the new file is closed and removed and the error is
            // fchmod's, so a failed create leaves nothing behind.
            Close();
            ::unlink(name->c_str());
        }
    }
}

TOsError TFile::ReadAll(std::vector<std::uint8_t>& bytes) {
    struct stat info {};
    // The size only reserves room; reading goes on to end of file.
    if (::fstat(Fd(FHandle), &info) == 0 && info.st_size > 0) {
        bytes.reserve(bytes.size() + static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(Fd(FHandle), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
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
        const ssize_t written = ::write(Fd(FHandle), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A zero-length write would never finish the loop, so it is reported as EIO.
            return written < 0 ? LastError() : ErrorOf(EIO);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Seeks to the start, writes, then truncates to the new length: writing 4 bytes over 10 leaves a
// 4-byte file, not the old tail after them.
TOsError TFile::Rewrite(std::span<const std::uint8_t> bytes) {
    if (::lseek(Fd(FHandle), 0, SEEK_SET) != 0) {
        return LastError();
    }
    if (TOsError error = WriteAll(bytes)) {
        return error;
    }
    return ::ftruncate(Fd(FHandle), off_t(bytes.size())) == 0 ? TOsError{} : LastError();
}

TOsError TFile::Sync() {
    return ::fsync(Fd(FHandle)) == 0 ? TOsError{} : LastError();
}

TOsError TFile::TakeAccessFrom(std::u16string_view path) {
    const auto name = Native(path);
    struct stat old {};
    // Without a regular file at path there is nothing to copy, which is not an error.
    if (!name || ::stat(name->c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return {};
    }
    // The mask keeps the set-user, set-group and sticky bits along with the permissions.
    if (::fchmod(Fd(FHandle), old.st_mode & 07777) != 0) {
        return LastError();
    }
    // Only a privileged process can give the file back to its owner; others own it anyway.
    if (::fchown(Fd(FHandle), old.st_uid, old.st_gid) != 0) {
    }
    return {};
}

TOsError TFile::Close() {
    if (FHandle == kClosed) {
        return {};
    }
    const int fd = Fd(FHandle);
    FHandle = kClosed;
    return ::close(fd) == 0 ? TOsError{} : LastError();
}

TOsError RenameOver(std::u16string_view from, std::u16string_view to) {
    const auto source = Native(from);
    const auto target = Native(to);
    if (!source || !target) {
        return ErrorOf(EINVAL);
    }
    return ::rename(source->c_str(), target->c_str()) == 0 ? TOsError{} : LastError();
}

TOsError ReplaceKeepingAccess(std::u16string_view from, std::u16string_view to) {
    // rename keeps the moved file's own mode and owner, so nothing beyond RenameOver is done.
    return RenameOver(from, to);
}

TOsError CheckWritable(std::u16string_view path) {
    const auto name = Native(path);
    struct stat info {};
    // A missing or non-regular entry gives no error; only existing files are checked.
    if (!name || ::stat(name->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    // A file with no write bit at all counts as read-only even when access would grant writing, as
    // it can for a privileged process.
    if ((info.st_mode & 0222) == 0 || ::access(name->c_str(), W_OK) != 0) {
        return ErrorOf(EACCES);
    }
    return {};
}

TOsError CreateFolders(std::u16string_view path) {
    const auto name = Native(path);
    if (!name) {
        return ErrorOf(EINVAL);
    }
    std::error_code error;
    // A folder that already exists is not an error; the error code's value is passed on as an
    // errno.
    std::filesystem::create_directories(*name, error);
    return error ? ErrorOf(error.value()) : TOsError{};
}

TOsError RemoveFile(std::u16string_view path) {
    const auto name = Native(path);
    if (!name) {
        return ErrorOf(EINVAL);
    }
    return ::unlink(name->c_str()) == 0 ? TOsError{} : LastError();
}

void SyncFolder(std::u16string_view folder) {
    // An empty folder means the current directory; failures to open or fsync are ignored.
    const std::string name = folder.empty() ? std::string(".") : Utf16ToUtf8(folder);
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::u16string ResolveLinks(std::u16string_view path) {
    const auto name = Native(path);
    if (!name) {
        return {};
    }
    // realpath needs every part to exist and resolves all links; given no buffer it allocates one,
    // freed after conversion, and any failure gives empty text.
    char* resolved = ::realpath(name->c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::u16string result = Utf8ToUtf16(resolved);
    std::free(resolved);
    return result;
}

std::u16string ResolveExistingPart(std::u16string_view path) {
    const auto name = Native(path);
    if (!name) {
        return {};
    }
    std::error_code error;
    // Resolves the longest existing prefix and appends the rest normalised, so a path to a file
    // not yet created still resolves.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(*name, error);
    return error ? std::u16string() : Utf8ToUtf16(resolved.string());
}

std::u16string LinkTarget(std::u16string_view path) {
    const auto name = Native(path);
    if (!name) {
        return {};
    }
    std::string buffer(PATH_MAX, '\0');
    // readlink adds no terminating NUL; the string is cut to the returned length, and an error
    // gives empty text.
    const ssize_t length = ::readlink(name->c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return {};
    }
    buffer.resize(std::size_t(length));
    return Utf8ToUtf16(buffer);
}

std::u16string CurrentDirectory() {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return {};
    }
    // getcwd writes a NUL-terminated name; strlen cuts the string back to it.
    buffer.resize(std::strlen(buffer.c_str()));
    return Utf8ToUtf16(buffer);
}

bool ListDirectory(std::u16string_view path, std::vector<TDirectoryEntry>& entries) {
    // Cleared first, so a false result leaves entries empty.
    entries.clear();
    const auto root = Native(path);
    if (!root) {
        return false;
    }
    DIR* stream = ::opendir(root->c_str());
    if (stream == nullptr) {
        return false;
    }
    // Avoids a double slash when the folder already ends in one, as / does.
    const std::string prefix = root->back() == '/' ? *root : *root + "/";
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems give DT_UNKNOWN, so stat, which follows links, decides; a dangling
        // link fails stat and counts as no folder.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            // A link to a folder is a folder here, as a folder junction is on Windows.
            struct stat target {};
            isDir =
                ::stat((prefix + entry->d_name).c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        entries.push_back({Utf8ToUtf16(name), isDir});
    }
    ::closedir(stream);
    return true;
}

const char16_t kPathDelimiter = u'/';

bool IsPathDelimiter(char16_t c) {
    return c == u'/';
}

std::size_t PathRootLength(std::u16string_view path) {
    // /home has a root of length 1, a relative path 0.
    return !path.empty() && path.front() == u'/' ? 1 : 0;
}

bool NameFits(std::u16string_view name) {
    // Counted in UTF-8 bytes, as the kernel counts, so a name shorter than NAME_MAX in UTF-16
    // units can still be too long when its characters take several bytes.
    return Utf16ToUtf8(name).size() <= NAME_MAX;
}

} // namespace Quillmark::Shared
