// quillmark-pack: packs a publication folder into a program and reads programs back.
#include "tools/pack/Commands.h"
#include "tools/pack/ZipWriter.h"

#include <cstdio>
#include <exception>
#include <string_view>

using namespace Quillmark::Tools;

namespace {

// One entry per subcommand: the name matched against the first argument, the function that gets
// the remaining arguments, and the text printed in the usage list.
struct TCommand {
    std::string_view Name;
    int (*Run)(int argc, char** argv);
    std::string_view Usage;
};

// The order here is the order of the usage list, and dispatch takes the first entry whose name
// equals the argument.
constexpr TCommand kCommands[] = {
    {"build", RunBuildCommand,
     "build DIR -o PROGRAM [--icon FILE.png|svg] [--runtime PATH] [--sign KEY [--minisig]]"},
    {"check", RunCheckCommand, "check DIR"},
    {"preview", RunPreviewCommand, "preview DIR [--runtime PATH] [ARGUMENT...]"},
    {"deb", RunDebCommand,
     "deb PROGRAM -o FILE.deb [--name NAME] [--version V] [--maintainer 'NAME <MAIL>']\n"
     "      [--summary TEXT] [--icon FILE.png|svg] [--category CATEGORY]"},
    {"archive", RunArchiveCommand, "archive DIR -o FILE.zip"},
    {"attach", RunAttachCommand, "attach FILE.zip -o PROGRAM [--runtime PATH]"},
    {"list", RunListCommand, "list [-l] PROGRAM"},
    {"cat", RunCatCommand, "cat PROGRAM ENTRY"},
    {"get", RunGetCommand, "get PROGRAM URL"},
    {"keygen", RunKeygenCommand,
     "keygen -o KEY [--comment TEXT] [--no-password] [--password-file FILE] [-f]"},
    {"sign", RunSignCommand,
     "sign PROGRAM --key KEY [-o OUTPUT] [--comment TEXT] [--minisig] [--password-file FILE]"},
    {"verify", RunVerifyCommand,
     "verify PROGRAM [--key AUTHOR.pub]   (exit 0 intact, 3 differs, 4 unsealed, 5 other key)"},
};

void PrintUsage(std::FILE* out) {
    std::fputs("usage:\n", out);
    for (const auto& command : kCommands) {
        // Usage is a string_view and need not end in a nul, so its length goes through %.*s.
        std::fprintf(out, "  quillmark-pack %.*s\n", static_cast<int>(command.Usage.size()),
                     command.Usage.data());
    }
    std::fputs("The runtime defaults to quillmark-runtime beside quillmark-pack.\n", out);
    std::fputs("A key's password comes from --password-file, QUILLMARK_KEY_PASSWORD or the "
               "terminal.\n",
               out);
}

} // namespace

int main(int argc, char** argv) {
    // Status 2 marks a usage problem: no subcommand, an unknown one, or an EUsageError thrown by
    // one.
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        PrintUsage(stdout);
        return 0;
    }
    for (const auto& command : kCommands) {
        if (command.Name != name) {
            continue;
        }
        try {
            // The command sees its own name as argv[0]: for "quillmark-pack list -l X", Run gets
            // argc 3 and argv {"list", "-l", "X"}.
            return command.Run(argc - 1, argv + 1);
        } catch (const EUsageError& e) {
            std::fprintf(stderr, "quillmark-pack %s: %s\n", argv[1], e.what());
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillmark-pack: %s\n", e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "quillmark-pack: unknown command %s (try --help)\n", argv[1]);
    return 2;
}
