/*
 * Builds the argument list that pages read and decides where a book's page files go. Page files go
 * to a per-user folder when the book's own folder is read-only or belongs to a system install.
 */
#include "runtime/CommandLine.h"

#include "shared/Attachment.h"
#include "shared/FileSystem.h"
#include "shared/Text.h"

namespace Quillmark::Runtime {

std::vector<std::u16string> ProgramCommandLine(int argc, const char* const* argv,
                                               std::u16string_view selfPath) {
    std::vector<std::u16string> items;
    // Item 0 is the running program's path from the system, or the caller's override, never
    // argv[0].
    items.push_back(selfPath.empty() ? Shared::Utf8ToUtf16(Platform::SelfExecutablePath())
                                     : std::u16string(selfPath));
    for (int i = 1; i < argc; ++i) {
        // Null and empty arguments are dropped, so the remaining items shift up and counts exclude
        // them.
        if (argv[i] != nullptr && argv[i][0] != '\0') {
            items.push_back(Shared::Utf8ToUtf16(argv[i]));
        }
    }
    return items;
}

namespace {

// Where the last name of path begins: after its last delimiter, or at 0.
std::size_t NameStart(std::u16string_view path) {
    std::size_t start = path.size();
    while (start > 0 && !Shared::IsPathDelimiter(path[start - 1])) {
        --start;
    }
    return start;
}

} // namespace

std::u16string FolderOfPath(std::u16string_view path) {
    // "/a/b/book" gives "/a/b/" and "book" gives "", since the cut keeps the last delimiter.
    return std::u16string(path.substr(0, NameStart(path)));
}

std::u16string PageFilesUserFolder(std::u16string_view programPath, bool programDirWritable,
                                   std::u16string_view userDataHome) {
    const std::u16string_view name = programPath.substr(NameStart(programPath));
    // The name is what follows the last delimiter; a path ending in a delimiter has no name and
    // gets no folder.
    if (programDirWritable || userDataHome.empty() || name.empty()) {
        return {};
    }
    std::u16string folder(userDataHome);
    // back() is safe here because an empty userDataHome returned above.
    if (!Shared::IsPathDelimiter(folder.back())) {
        folder += Shared::kPathDelimiter;
    }
    // With userDataHome "/home/u/.local/share" and program "/opt/x/Book" the result is
    // "/home/u/.local/share/quillmark/Book/".
    return folder + u"quillmark" + Shared::kPathDelimiter + std::u16string(name) +
           Shared::kPathDelimiter;
}

bool KeepsPageFilesBeside(std::u16string_view programFolder, bool programDirWritable,
                          std::span<const std::u16string_view> systemFolders) {
    if (!programDirWritable) {
        return false;
    }
    for (std::u16string_view system : systemFolders) {
        // Trailing delimiters are stripped so that "/usr/" compares as "/usr"; a lone "/" is kept.
        while (system.size() > 1 && Shared::IsPathDelimiter(system.back())) {
            system.remove_suffix(1);
        }
        // Name by name: "/usr" holds "/usr/bin" but not "/usrdata".
        if (programFolder.starts_with(system) &&
            (programFolder.size() == system.size() ||
             Shared::IsPathDelimiter(programFolder[system.size()]))) {
            return false;
        }
    }
    return true;
}

} // namespace Quillmark::Runtime
