#pragma once

#include <array>
#include <span>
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

// Where package managers put programs on POSIX systems.
inline constexpr std::array<std::u16string_view, 4> kPosixSystemFolders = {u"/usr", u"/opt",
                                                                           u"/bin", u"/sbin"};

// Whether a book keeps its page files beside itself: only where its folder is writable and
// lies in none of systemFolders. A book that a package installed keeps them in the per-user
// folder whoever runs it, root included, who could write into the package's folder.
bool KeepsPageFilesBeside(std::u16string_view programFolder, bool programDirWritable,
                          std::span<const std::u16string_view> systemFolders);

} // namespace Quillmark::Runtime
