#include "runtime/PageFiles.h"

#include "platform/posix/FileIo.h"
#include "shared/GlobalMainForm.h"
#include "shared/StrUtils.h"
#include "shared/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Quillmark::Runtime {

namespace {

using Platform::TFileDescriptor;
using Platform::WriteAll;
using Shared::EScriptError;
using Shared::Utf16ToUtf8;
using Shared::Utf8ToUtf16;

// Enough draws that a collision is never the reason for a failure, few enough to end at once
// when something else keeps every name from being created.
constexpr int kNameAttempts = 100;

std::u16string SystemErrorText(int error) {
    return Utf8ToUtf16(std::strerror(error));
}

EScriptError CannotCreate(std::u16string_view path, int error) {
    return EScriptError(u"Cannot create file \"" + std::u16string(path) + u"\". " +
                        SystemErrorText(error));
}

EScriptError CannotOpen(std::u16string_view path, int error) {
    return EScriptError(u"Cannot open file \"" + std::u16string(path) + u"\". " +
                        SystemErrorText(error));
}

// A name holding NUL names no file: the system would see only the part before it.
bool HoldsNul(std::u16string_view path) {
    return path.find(u'\0') != std::u16string_view::npos;
}

bool StatPath(std::u16string_view path, struct stat& info) {
    const std::string name = Utf16ToUtf8(path);
    return !name.empty() && !HoldsNul(path) && ::stat(name.c_str(), &info) == 0;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SyncFolder(const std::string& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool IsRegularFile(std::u16string_view path) {
    struct stat info {};
    return StatPath(path, info) && S_ISREG(info.st_mode);
}

bool IsDirectory(std::u16string_view path) {
    struct stat info {};
    return StatPath(path, info) && S_ISDIR(info.st_mode);
}

bool PathExists(std::u16string_view path) {
    struct stat info {};
    return StatPath(path, info);
}

std::vector<std::uint8_t> ReadWholeFile(std::u16string_view path) {
    if (HoldsNul(path)) {
        throw CannotOpen(path, ENOENT);
    }
    const std::string name = Utf16ToUtf8(path);
    TFileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        throw CannotOpen(path, errno);
    }
    std::vector<std::uint8_t> bytes;
    if (const int error = Platform::ReadAll(file.Get(), bytes); error != 0) {
        throw CannotOpen(path, error);
    }
    return bytes;
}

void ReplaceFileAtomically(std::u16string_view path, std::span<const std::uint8_t> bytes) {
    if (HoldsNul(path)) {
        throw CannotCreate(path, ENOENT);
    }
    std::string target = Utf16ToUtf8(path);
    struct stat linkInfo {};
    if (::lstat(target.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        // Writing through a link changes the file it points to, not the link.
        if (char* resolved = ::realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    const std::string folder = FolderOf(target);
    // Renaming over a file would replace one that may not be written: a read-only file stays,
    // also for a user whom the system lets write anything.
    if (struct stat current{};
        ::stat(target.c_str(), &current) == 0 && S_ISREG(current.st_mode) &&
        ((current.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        throw CannotCreate(path, EACCES);
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temporary = folder + ".qm-" + Utf16ToUtf8(Shared::TStrUtils::RandomString(10)) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            throw CannotCreate(path, errno);
        }
    }
    if (fd < 0) {
        throw CannotCreate(path, EEXIST);
    }
    TFileDescriptor file(fd);
    auto fail = [&](int error) {
        file.Close();
        ::unlink(temporary.c_str());
        return CannotCreate(path, error);
    };

    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            throw fail(errno);
        }
        // Only a privileged process can give the file back to its owner; others own it anyway.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        }
    }
    if (const int error = WriteAll(fd, bytes); error != 0) {
        throw fail(error);
    }
    if (::fsync(fd) != 0) {
        throw fail(errno);
    }
    if (const int error = file.Close(); error != 0) {
        ::unlink(temporary.c_str());
        throw CannotCreate(path, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw CannotCreate(path, error);
    }
    SyncFolder(folder);
}

void WriteWholeFile(std::u16string_view path, std::span<const std::uint8_t> bytes) {
    const std::string name = Utf16ToUtf8(path);
    TFileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.Get() < 0) {
        throw CannotCreate(path, errno);
    }
    if (const int error = WriteAll(file.Get(), bytes); error != 0) {
        throw CannotCreate(path, error);
    }
    if (const int error = file.Close(); error != 0) {
        throw CannotCreate(path, error);
    }
}

std::u16string CreateTemporalCopy(std::u16string_view folder, std::u16string_view extension,
                                  std::span<const std::uint8_t> bytes, bool executable,
                                  const std::function<bool(std::u16string_view)>& nameTaken,
                                  const std::function<std::u16string()>& randomLetters) {
    const mode_t mode = executable ? 0700 : 0600;
    std::u16string path;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = std::u16string(folder) +
               (randomLetters ? randomLetters() : Shared::TStrUtils::RandomString(10)) +
               std::u16string(extension);
        if (nameTaken && nameTaken(path)) {
            continue;
        }
        const std::string name = Utf16ToUtf8(path);
        // O_EXCL with O_NOFOLLOW: a file or link that someone put there first is never used.
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw CannotCreate(path, errno);
        }
        TFileDescriptor file(fd);
        int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
        if (error == 0) {
            error = WriteAll(fd, bytes);
        }
        if (error == 0) {
            error = file.Close();
        }
        if (error != 0) {
            // A partial copy is nobody's file and would never be deleted.
            file.Close();
            ::unlink(name.c_str());
            throw CannotCreate(path, error);
        }
        return path;
    }
    throw CannotCreate(path, EEXIST);
}

bool LiesInFolder(std::u16string_view folder, std::u16string_view path) {
    if (HoldsNul(folder) || HoldsNul(path)) {
        return false;
    }
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::weakly_canonical(Utf16ToUtf8(folder), error);
    if (error) {
        return false;
    }
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(Utf16ToUtf8(path), error);
    if (error) {
        return false;
    }
    auto inside = resolved.begin();
    for (const auto& part : base) {
        // The trailing separator of the folder is an empty last part.
        if (part.empty()) {
            break;
        }
        if (inside == resolved.end() || *inside != part) {
            return false;
        }
        ++inside;
    }
    return true;
}

} // namespace Quillmark::Runtime
