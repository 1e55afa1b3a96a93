#pragma once

#include "shared/Attachment.h"
#include "shared/ZipFile.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The packer's commands. Each runs as a small main of its own: argv[0] is the command's name,
// the rest its arguments; the result is the exit code. Failures are thrown as EPackError
// (exit code 1) or EUsageError (exit code 2) and reported by main as one line.
namespace Quillmark::Tools {

class EUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int RunBuildCommand(int argc, char** argv);
int RunArchiveCommand(int argc, char** argv);
int RunAttachCommand(int argc, char** argv);
int RunListCommand(int argc, char** argv);
int RunCatCommand(int argc, char** argv);
// `get PROGRAM URL`: answers a content request from a program's archive (GetCommand.cpp).
int RunGetCommand(int argc, char** argv);
// `check DIR` (CheckCommand.cpp), `deb PROGRAM -o FILE.deb` (DebCommand.cpp) and
// `preview DIR` (PreviewCommand.cpp).
int RunCheckCommand(int argc, char** argv);
int RunDebCommand(int argc, char** argv);
int RunPreviewCommand(int argc, char** argv);
// `keygen`, `sign` and `verify` (SealCommands.cpp).
int RunKeygenCommand(int argc, char** argv);
int RunSignCommand(int argc, char** argv);
int RunVerifyCommand(int argc, char** argv);

// Exit codes of `verify`: 0 intact (and sealed by the given key).
inline constexpr int kVerifyDiffers = 3;
inline constexpr int kVerifyUnsealed = 4;
inline constexpr int kVerifyOtherKey = 5;

// A command line split into positional arguments and options. valueOptions take a value
// ("-o PATH", "--output=PATH"); flagOptions take none. Throws EUsageError for anything else
// that starts with "-", or a value option without its value. "--" ends the options.
struct TArguments {
    std::vector<std::string> Positional;
    std::map<std::string, std::string> Values; // by the option's first spelling
    std::map<std::string, bool> Flags;

    std::string Value(const std::string& option) const {
        const auto it = Values.find(option);
        return it == Values.end() ? std::string() : it->second;
    }
    bool Flag(const std::string& option) const { return Flags.contains(option); }
};
struct TOptionSpelling {
    std::string Name; // the key in Values and Flags
    std::vector<std::string> Spellings;
};
TArguments ParseArguments(int argc, char** argv,
                          std::initializer_list<TOptionSpelling> valueOptions,
                          std::initializer_list<TOptionSpelling> flagOptions = {});

// A program's (or a plain ZIP file's) archive, open with the build's pass phrase through the
// runtime's own reader. Throws EPackError when there is no archive, it is empty or it cannot
// be read.
struct TProgramArchive {
    std::unique_ptr<Platform::TMappedFile> Image;
    std::unique_ptr<Platform::TZipFile> Zip;
};
TProgramArchive OpenProgramArchive(const std::string& path);

// Writes bytes to standard output; throws EPackError when they cannot be written.
void WriteStandardOutput(std::span<const std::uint8_t> bytes);

void PrintWarning(std::string_view message);

} // namespace Quillmark::Tools
