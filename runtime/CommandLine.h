#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Runtime {

// The command line as pages see it (appParamStr, appParamCount): item 0 is the full path of
// the running program file, not the text typed for it; then the arguments. An empty argument
// is skipped, as an item of only a pair of double quotes is where the program splits its own
// command line. selfPath overrides the program file's path (tests).
std::vector<std::u16string> ProgramCommandLine(int argc, const char* const* argv,
                                               std::u16string_view selfPath = {});

// The folder of a file path, ending with "/"; "" for a name without a folder.
std::u16string FolderOfPath(std::u16string_view path);

// Where a book's page files go instead of its folder: userDataHome/quillmark/NAME/, NAME being
// the program file's name; empty when the program's folder is writable (a portable book keeps
// its files beside it) or when there is no data folder to use.
std::u16string PageFilesUserFolder(std::u16string_view programPath, bool programDirWritable,
                                   std::u16string_view userDataHome);

} // namespace Quillmark::Runtime
