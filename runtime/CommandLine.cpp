#include "runtime/CommandLine.h"

#include "shared/Attachment.h"
#include "shared/Text.h"

namespace Quillmark::Runtime {

std::vector<std::u16string> ProgramCommandLine(int argc, const char* const* argv,
                                               std::u16string_view selfPath) {
    std::vector<std::u16string> items;
    items.push_back(selfPath.empty() ? Shared::Utf8ToUtf16(Platform::SelfExecutablePath())
                                     : std::u16string(selfPath));
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] != '\0') {
            items.push_back(Shared::Utf8ToUtf16(argv[i]));
        }
    }
    return items;
}

std::u16string FolderOfPath(std::u16string_view path) {
    const std::size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string()
                                              : std::u16string(path.substr(0, slash + 1));
}

std::u16string PageFilesUserFolder(std::u16string_view programPath, bool programDirWritable,
                                   std::u16string_view userDataHome) {
    const std::u16string_view name = programPath.substr(programPath.rfind(u'/') + 1);
    if (programDirWritable || userDataHome.empty() || name.empty()) {
        return {};
    }
    std::u16string folder(userDataHome);
    if (folder.back() != u'/') {
        folder += u'/';
    }
    return folder + u"quillmark/" + std::u16string(name) + u"/";
}

} // namespace Quillmark::Runtime
