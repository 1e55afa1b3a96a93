/*
 * Implements the pack tool's commands (build, archive, attach, list, cat) together with the
 * argument parsing and program opening they share. build loads the runtime without any publication
 * it already carries, prints the check findings as warnings, collects the folder, settles the
 * book's identity, asks for the signing key and adds the settings mark and icon. It then writes
 * the archive in one of two ways: a Windows runtime gets it as a resource, built in memory first,
 * while any other runtime is followed by the archive streamed to the file and a footer holding its
 * length. list and cat go through OpenProgramArchive, which accepts a footer archive, a Windows
 * resource archive or a plain ZIP.
 */
#include "tools/pack/Commands.h"

#include "platform/posix/FileIo.h"
#include "shared/Passphrase.h"
#include "shared/Streams.h"
#include "shared/Text.h"
#include "shared/ZipKeyIndex.h"
#include "tools/pack/BuildSteps.h"
#include "tools/pack/Files.h"
#include "tools/pack/Keys.h"
#include "tools/pack/PeResource.h"
#include "tools/pack/Progress.h"
#include "tools/pack/ZipWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace Quillmark::Tools {

namespace {

namespace fs = std::filesystem;

// The first field is the key under which ParseArguments stores the value or flag, whichever
// spelling was used.
const TOptionSpelling kOutputOption{"output", {"-o", "--output"}};
const TOptionSpelling kRuntimeOption{"runtime", {"--runtime"}};
const TOptionSpelling kLongOption{"long", {"-l", "--long"}};

void ExpectPositional(const TArguments& args, std::size_t count, std::string_view usage) {
    if (args.Positional.size() != count) {
        throw EUsageError(std::string(args.Positional.size() < count ? "missing" : "too many") +
                          " arguments; usage: quillmark-pack " + std::string(usage));
    }
}

// An option given with an empty value ("-o=") counts as no output.
std::string RequireOutput(const TArguments& args, std::string_view usage) {
    std::string output = args.Value("output");
    if (output.empty()) {
        throw EUsageError("no output given; usage: quillmark-pack " + std::string(usage));
    }
    return output;
}

// The runtime image without any publication it may already carry, so that a built program
// can serve as the runtime of another.
struct TRuntimeImage {
    // Bytes views memory owned by File, so it is valid only while File lives.
    std::unique_ptr<Platform::TMappedFile> File;
    std::span<const std::uint8_t> Bytes;
};

// The default path is used when --runtime is absent, and only then does a failure suggest giving
// it. The publication already attached to the runtime is cut off before use.
TRuntimeImage LoadRuntime(const TArguments& args) {
    const std::string given = args.Value("runtime");
    const std::string path = given.empty() ? DefaultRuntimePath() : given;
    TRuntimeImage runtime;
    try {
        runtime.File = MapFile(path);
    } catch (const EPackError& e) {
        throw EPackError(std::string(e.what()) +
                         (given.empty() ? " (give the runtime with --runtime PATH)" : ""));
    }
    runtime.Bytes = Platform::StripAttachment(runtime.File->Bytes());
    if (runtime.Bytes.empty()) {
        throw EPackError(path + ": empty runtime file");
    }
    return runtime;
}

// An output inside the publication folder would replace one of its files (`-o DIR/index.html`)
// or be packed into the next build; links are followed, so a link to such a place is one too.
void RefuseOutputInFolder(const std::string& folder, const std::string& output) {
    // canonical follows links in the folder, and weakly_canonical allows an output that does not
    // exist yet. A failure in either leaves the check to later steps.
    std::error_code error;
    const fs::path input = fs::canonical(folder, error);
    if (error) {
        return; // collecting the folder reports it
    }
    const fs::path target = fs::weakly_canonical(fs::absolute(output, error), error);
    if (error) {
        return; // a missing output folder is reported when the output is written
    }
    // Compares whole path components, so "/a/b/x" (or "/a/b" itself) lies inside "/a/b", while
    // "/a/bc" does not.
    if (std::mismatch(input.begin(), input.end(), target.begin(), target.end()).first ==
        input.end()) {
        throw EPackError(output + ": the output lies inside the publication folder " + folder +
                         "; write it elsewhere");
    }
}

// A Windows runtime carries the archive as its resource, where FindResourceW finds it.
void WriteWindowsProgram(const TRuntimeImage& runtime, std::span<const std::uint8_t> archive,
                         TOutputFile& file) {
    try {
        file.Write(AttachResourceArchive(runtime.Bytes, archive));
    } catch (const EPeError& e) {
        throw EPackError(std::string("Windows runtime: ") + e.what());
    }
}

// The output check runs before collecting, so an output inside the folder fails before any file is
// read.
TPublication CollectWithWarnings(const std::string& folder, const std::string& output) {
    RefuseOutputInFolder(folder, output);
    TPublication publication = CollectPublication(folder, output);
    for (const auto& warning : publication.Warnings) {
        PrintWarning(warning);
    }
    if (!publication.HasSettings) {
        PrintWarning(folder + " has no " + std::string(kSettingsName) +
                     "; the program will use the default of every setting");
    }
    return publication;
}

// Returns the archive's length, which the build command writes into the footer.
std::uint64_t WritePublication(const TPublication& publication, IByteSink& sink) {
    TProgressBar bar("packing", publication.TotalBytes, publication.Entries.size());
    TZipWriterOptions options;
    options.Progress = [&bar](std::size_t done, std::uint64_t bytes) { bar.Update(done, bytes); };
    return WriteZipArchive(publication.Entries, Platform::ArchivePassphrase(), sink, options);
}

// ZIP method numbers: 0 is stored and 8 is deflate; any other method shows its number.
std::string MethodName(std::uint16_t method) {
    switch (method) {
    case 0:
        return "stored";
    case 8:
        return "deflate";
    default:
        return "method" + std::to_string(method);
    }
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

} // namespace

// Arguments after "--", a lone "-" and anything not starting with "-" are positional. A value
// option takes "--name=value" or the next argument; flags match only their exact spelling, so
// "--minisig=1" is unknown. A repeated option keeps its last value. For example, "-o out DIR"
// gives Values["output"] = "out" and Positional = ["DIR"].
TArguments ParseArguments(int argc, char** argv,
                          std::initializer_list<TOptionSpelling> valueOptions,
                          std::initializer_list<TOptionSpelling> flagOptions) {
    TArguments args;
    auto match = [](std::initializer_list<TOptionSpelling> options,
                    std::string_view arg) -> const TOptionSpelling* {
        for (const auto& option : options) {
            for (const auto& spelling : option.Spellings) {
                if (arg == spelling) {
                    return &option;
                }
            }
        }
        return nullptr;
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            args.Positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (const TOptionSpelling* option = match(valueOptions, name)) {
            if (equals != std::string::npos) {
                args.Values[option->Name] = arg.substr(equals + 1);
            } else if (i + 1 < argc) {
                args.Values[option->Name] = argv[++i];
            } else {
                throw EUsageError(arg + " needs a value");
            }
            continue;
        }
        if (const TOptionSpelling* option = match(flagOptions, arg)) {
            args.Flags[option->Name] = true;
            continue;
        }
        throw EUsageError("unknown option " + arg);
    }
    return args;
}

TProgramArchive OpenProgramArchive(const std::string& path) {
    TProgramArchive result;
    result.Image = MapFile(path);
    const auto image = result.Image->Bytes();
    // Tried in order: a footer archive, then a Windows resource archive, then a file starting with
    // a ZIP local-header or end-of-central-directory signature.
    auto archive = Platform::FindAttachedArchive(image);
    if (!archive && IsPortableExecutable(image)) {
        try {
            archive = FindResourceArchive(image);
        } catch (const EPeError& e) {
            throw EPackError(path + ": " + e.what());
        }
    }
    // A plain ZIP file opens as well, so that `archive` output can be checked; anything else
    // without a footer is a program without a publication.
    if (!archive && (StartsWith(image, "PK\x03\x04") || StartsWith(image, "PK\x05\x06"))) {
        archive = image;
    }
    if (!archive) {
        throw EPackError(path + ": no publication archive is attached");
    }
    if (archive->empty()) {
        throw EPackError(path + ": the attached archive is empty");
    }
    try {
        // Pages read through stop counting against the process: a film read to its end
        // costs no more memory than a page.
        result.Zip = std::make_unique<Platform::TZipFile>(
            *archive, Platform::ArchivePassphrase(),
            [image = result.Image.get()](const std::uint8_t* begin, std::size_t size) {
                image->Release(begin, size);
            });
    } catch (const Platform::EZipError& e) {
        throw EPackError(path + ": " + e.what());
    }
    return result;
}

void WriteStandardOutput(std::span<const std::uint8_t> bytes) {
    // WriteAll returns an errno value, with 0 meaning success.
    if (const int error = Platform::WriteAll(STDOUT_FILENO, bytes); error != 0) {
        throw EPackError(std::string("standard output: ") + std::strerror(error));
    }
}

void PrintWarning(std::string_view message) {
    std::fprintf(stderr, "quillmark-pack: warning: %.*s\n", static_cast<int>(message.size()),
                 message.data());
}

// Order matters. The findings are printed before collecting, the identity is settled before the
// password is asked, and both happen before minutes of packing. A Windows runtime needs the whole
// archive in memory to place it as a resource; any other runtime has the archive streamed to the
// file after the runtime image, then a footer with its length.
int RunBuildCommand(int argc, char** argv) {
    constexpr std::string_view usage =
        "build DIR -o PROGRAM [--icon FILE] [--runtime PATH] [--sign KEY [--minisig]]";
    const TArguments args = ParseArguments(argc, argv,
                                           {kOutputOption,
                                            kRuntimeOption,
                                            {"icon", {"--icon"}},
                                            {"key", {"--sign"}},
                                            {"comment", {"--comment"}},
                                            {"password-file", {"--password-file"}}},
                                           {{"minisig", {"--minisig"}}});
    ExpectPositional(args, 1, usage);
    const std::string output = RequireOutput(args, usage);
    const TRuntimeImage runtime = LoadRuntime(args);
    const bool sign = !args.Value("key").empty();
    // Signing is refused before any work when the runtime is a Windows program.
    if (sign && IsPortableExecutable(runtime.Bytes)) {
        throw EPackError("--sign: seals are made for books with a footer (Linux programs) only");
    }
    WarnAboutFindings(args.Positional[0]);
    TPublication publication = CollectWithWarnings(args.Positional[0], output);
    RefuseSecretKeys(publication, args.Positional[0]);
    EnsureBookIdentity(publication, args.Positional[0]);
    // The password is asked before the packing, not after minutes of it.
    const std::optional<TSecretKey> key =
        sign ? std::optional<TSecretKey>(LoadSigningKey(args)) : std::nullopt;
    AddSettingsByteOrderMark(publication, args.Positional[0]);
    if (!args.Value("icon").empty()) {
        AddIcon(publication, args.Value("icon"));
    }

    TOutputFile file(output);
    if (IsPortableExecutable(runtime.Bytes)) {
        TVectorSink archive;
        WritePublication(publication, archive);
        WriteWindowsProgram(runtime, archive.Bytes, file);
    } else {
        file.Write(runtime.Bytes);
        const std::uint64_t length = WritePublication(publication, file);
        file.Write(Platform::MakeFooter(length));
    }
    file.Commit(true);
    if (key) {
        // The seal is made from the committed output file and written back into it.
        SealBook(output, output, *key);
        if (args.Flag("minisig")) {
            WriteMinisig(output, *key);
        }
    }
    return 0;
}

// Writes only the ZIP: no runtime, footer, settings mark or icon, but the book's identity is still
// settled and written into the folder when missing.
int RunArchiveCommand(int argc, char** argv) {
    constexpr std::string_view usage = "archive DIR -o FILE.zip";
    const TArguments args = ParseArguments(argc, argv, {kOutputOption});
    ExpectPositional(args, 1, usage);
    const std::string output = RequireOutput(args, usage);
    TPublication publication = CollectWithWarnings(args.Positional[0], output);
    RefuseSecretKeys(publication, args.Positional[0]);
    EnsureBookIdentity(publication, args.Positional[0]);

    TOutputFile file(output);
    WritePublication(publication, file);
    file.Commit(false);
    return 0;
}

int RunAttachCommand(int argc, char** argv) {
    constexpr std::string_view usage = "attach FILE.zip -o PROGRAM [--runtime PATH]";
    const TArguments args = ParseArguments(argc, argv, {kOutputOption, kRuntimeOption});
    ExpectPositional(args, 1, usage);
    const std::string output = RequireOutput(args, usage);
    const TRuntimeImage runtime = LoadRuntime(args);
    // The archive's bytes are attached unchanged, and the footer records their size.
    const auto archive = MapFile(args.Positional[0]);
    // Attached as it is, even when unreadable (an empty file is how the zero-length case is
    // made), but the author hears about it.
    if (!archive->Bytes().empty()) {
        try {
            Platform::TZipFile check(archive->Bytes(), Platform::ArchivePassphrase());
        } catch (const Platform::EZipError& e) {
            PrintWarning(args.Positional[0] + ": " + e.what() + "; attached as it is");
        }
    }

    TOutputFile file(output);
    if (IsPortableExecutable(runtime.Bytes)) {
        WriteWindowsProgram(runtime, archive->Bytes(), file);
    } else {
        file.Write(runtime.Bytes);
        file.Write(archive->Bytes());
        file.Write(Platform::MakeFooter(archive->Bytes().size()));
    }
    file.Commit(true);
    return 0;
}

int RunListCommand(int argc, char** argv) {
    constexpr std::string_view usage = "list [-l] PROGRAM";
    // The long form adds three columns before each name: uncompressed and compressed sizes
    // right-aligned in 10 characters, and the method left-aligned in 9.
    const TArguments args = ParseArguments(argc, argv, {}, {kLongOption});
    ExpectPositional(args, 1, usage);
    const TProgramArchive program = OpenProgramArchive(args.Positional[0]);
    const bool longForm = args.Flag("long");
    std::string text;
    for (int i = 0; i < program.Zip->Count(); ++i) {
        const Platform::TZipEntry& entry = program.Zip->Entry(i);
        // The key index is the program's own, no file of the publication; the long form,
        // which shows how entries are stored, shows it too.
        if (!longForm && entry.Name == Platform::kKeyIndexEntry) {
            continue;
        }
        if (longForm) {
            char line[96];
            std::snprintf(line, sizeof line, "%10llu %10llu  %-9s ",
                          static_cast<unsigned long long>(entry.UncompressedSize),
                          static_cast<unsigned long long>(entry.CompressedSize),
                          MethodName(entry.Method).c_str());
            text += line;
        }
        text += Shared::Utf16ToUtf8(entry.Name);
        text += '\n';
    }
    // The whole listing is built first and written in one call.
    WriteStandardOutput({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return 0;
}

int RunCatCommand(int argc, char** argv) {
    constexpr std::string_view usage = "cat PROGRAM ENTRY";
    const TArguments args = ParseArguments(argc, argv, {});
    ExpectPositional(args, 2, usage);
    const TProgramArchive program = OpenProgramArchive(args.Positional[0]);
    const auto fail = [&](Platform::TZipResult result) {
        return EPackError(args.Positional[0] + ": " + args.Positional[1] + ": " +
                          std::string(Platform::ZipResultText(result)));
    };
    const std::u16string name = Shared::Utf8ToUtf16(args.Positional[1]);
    // Key states decrypt whatever follows them: they stay inside the archive.
    if (Shared::AsciiEqualsIgnoreCase(name, Platform::kKeyIndexEntry)) {
        throw EPackError(args.Positional[0] + ": " + args.Positional[1] +
                         ": the archive's own key index, not a publication file");
    }
    const int index = program.Zip->FindFile(name);
    if (index < 0) {
        throw fail(Platform::TZipResult::NotFound);
    }
    Platform::TZipResult result = Platform::TZipResult::Ok;
    const std::unique_ptr<Platform::TZipEntryReader> reader = program.Zip->OpenEntry(index, result);
    if (!reader) {
        throw fail(result);
    }
    // In pieces, so that a film of gigabytes costs no more memory than a page. The reader keeps
    // back the last piece until the whole entry has checked out, so a damaged entry never ends
    // in output that looks complete.
    std::vector<std::uint8_t> piece(1 << 20);
    while (const std::size_t count = reader->Read(piece.data(), piece.size())) {
        WriteStandardOutput({piece.data(), count});
    }
    // The status is checked after the loop ends, since a read count of 0 means either the end of
    // the entry or a failure.
    if (reader->Result() != Platform::TZipResult::Ok) {
        throw fail(reader->Result());
    }
    return 0;
}

} // namespace Quillmark::Tools
