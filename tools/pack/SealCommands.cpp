// keygen, sign and verify: an author's key pair, and the seal of a book.
#include "tools/pack/Commands.h"
#include "tools/pack/Files.h"
#include "tools/pack/Keys.h"
#include "tools/pack/PeResource.h"

#include "platform/posix/FileIo.h"
#include "shared/Seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace Quillmark::Tools {

namespace {

const TOptionSpelling kKeyOption{"key", {"--key", "-k"}};
const TOptionSpelling kPasswordFileOption{"password-file", {"--password-file"}};
const TOptionSpelling kCommentOption{"comment", {"--comment", "-c"}};
// ReadPassword reads this only when no --password-file is given, and only when it holds a
// non-empty value.
constexpr const char* kPasswordVariable = "QUILLMARK_KEY_PASSWORD";

std::string ReadText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return {bytes.begin(), bytes.end()};
}

// A line from the terminal with echo off; throws when there is no terminal to ask.
std::string AskPassword(const std::string& prompt) {
    // The controlling terminal is opened directly rather than standard input, so the question
    // still reaches the user when input or output are redirected; without one, the password must
    // come another way.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
        throw EPackError(std::string("no terminal to ask for the key's password: set ") +
                         kPasswordVariable + " or give --password-file FILE");
    }
    termios saved{};
    // When the opened device is not a terminal, echo is left alone and the line is still read; the
    // saved settings are restored only if they could be read.
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    // Reads one byte at a time up to a newline, end of input or a read error; the newline is not
    // kept.
    while (::read(tty, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    if (isTerminal) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    }
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    return line;
}

// From --password-file (its first line), the environment, or the terminal.
std::string ReadPassword(const TArguments& args, const std::string& prompt, bool confirm) {
    const std::string file = args.Value("password-file");
    if (!file.empty()) {
        std::string text = ReadText(file);
        // Only the first line counts, and a trailing carriage return is dropped: a file holding
        // "pw\r\nrest" gives "pw", and a file without a newline is taken whole.
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        return text;
    }
    if (const char* value = std::getenv(kPasswordVariable); value != nullptr && *value != '\0') {
        return value;
    }
    std::string password = AskPassword(prompt);
    if (confirm && AskPassword("Once more: ") != password) {
        throw EPackError("the two passwords differ");
    }
    return password;
}

// Written whole with mode 0600, never over an existing file unless force.
void WriteKeyFile(const std::string& path, const std::string& text, bool force, mode_t mode) {
    // Without force, O_EXCL makes open fail with EEXIST when the path exists, so an existing file
    // is not overwritten even if it appeared after keygen's own check.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), mode);
    if (fd < 0) {
        throw EPackError(path + ": " +
                         (errno == EEXIST ? std::string("exists; give -f to replace it")
                                          : std::string(std::strerror(errno))));
    }
    // A replaced file keeps its old mode through open: a secret key must not stay readable.
    int error = ::fchmod(fd, mode) != 0 ? errno : 0;
    // Keeps only the first error but still closes the descriptor: a failed fchmod skips the write,
    // a failed write skips fsync, and close's error counts only if nothing failed before.
    if (error == 0) {
        error = Platform::WriteAll(
            fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // The data reaches the disk before keygen reports the key as written.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        throw EPackError(path + ": " + std::strerror(error));
    }
}

// --key is required. The password is passed to ParseSecretKey as a callback rather than read up
// front, so it is asked for only if that call invokes it.
TSecretKey LoadSecretKey(const TArguments& args) {
    const std::string path = args.Value("key");
    if (path.empty()) {
        throw EUsageError("no secret key given (--key KEY)");
    }
    TSecretKey key = ParseSecretKey(ReadText(path), path, [&] {
        return ReadPassword(args, "Password of " + path + ": ", false);
    });
    // A non-empty --comment replaces the key's own comment for this run; the key file is not
    // changed.
    if (!args.Value("comment").empty()) {
        key.Comment = args.Value("comment");
    }
    return key;
}

// The book's parts through its footer; Windows programs carry no seal yet.
struct TBook {
    std::unique_ptr<Platform::TMappedFile> File;
    Shared::TBookParts Parts;
};

TBook OpenBook(const std::string& path) {
    TBook book;
    book.File = MapFile(path);
    const auto archive = Platform::FindAttachedArchive(book.File->Bytes());
    // When no archive is attached, the message tells a Windows program apart from a file that
    // holds no archive.
    if (!archive) {
        throw EPackError(path + (IsPortableExecutable(book.File->Bytes())
                                     ? ": a Windows program; seals are made for books with a "
                                       "footer (Linux programs) only"
                                     : ": no publication archive is attached"));
    }
    book.Parts = Shared::SplitBook(book.File->Bytes(), *archive);
    return book;
}

} // namespace

// The output is laid out as runtime, new seal, archive, then a footer giving the archive's size.
// The seal is made over the runtime and the archive with the current time.
void SealBook(const std::string& input, const std::string& output, const TSecretKey& key) {
    const TBook book = OpenBook(input);
    std::vector<std::uint8_t> seal;
    // Zip errors keep their own message; any other runtime error is reported as a book that cannot
    // be sealed.
    try {
        seal = Shared::MakeSeal(book.Parts.Runtime, book.Parts.Archive, key.Seed, key.Id,
                                key.Comment, static_cast<std::int64_t>(std::time(nullptr)));
    } catch (const Platform::EZipError& e) {
        throw EPackError(input + ": " + e.what());
    } catch (const std::runtime_error& e) {
        throw EPackError(input + ": cannot be sealed: " + e.what());
    }
    TOutputFile file(output);
    file.Write(book.Parts.Runtime);
    file.Write(seal);
    file.Write(book.Parts.Archive);
    file.Write(Platform::MakeFooter(book.Parts.Archive.size()));
    file.Commit(true);
}

void WriteMinisig(const std::string& program, const TSecretKey& key) {
    const auto file = MapFile(program);
    const std::string name = std::filesystem::path(program).filename().string();
    // The trusted comment names the file by its base name only, marks the signature as prehashed
    // and carries the signing time in seconds since the epoch.
    const std::string trusted =
        "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + name + "\tprehashed";
    const std::string text = MinisignSignature(key, file->Bytes(), trusted);
    TOutputFile out(program + ".minisig");
    out.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    out.Commit(false);
}

TSecretKey LoadSigningKey(const TArguments& args) {
    return LoadSecretKey(args);
}

// Checks each entry of at most 4096 bytes that has a Load function, and stops the packing at the
// first one that looks like a secret key. Larger entries and those without Load are not checked.
void RefuseSecretKeys(const TPublication& publication, const std::string& folder) {
    for (const TZipSourceEntry& entry : publication.Entries) {
        // Key files are a few hundred bytes; larger files are not read for this.
        if (entry.Size > 4096 || !entry.Load) {
            continue;
        }
        if (LooksLikeSecretKey(entry.Load())) {
            throw EPackError(folder + "/" + entry.Name +
                             ": a secret key; it is never packed into a book. Keep it outside "
                             "the book's folder");
        }
    }
}

int RunKeygenCommand(int argc, char** argv) {
    constexpr std::string_view usage =
        "keygen -o KEY [--comment TEXT] [--no-password] [--password-file FILE] [-f]";
    const TArguments args = ParseArguments(
        argc, argv, {{"output", {"-o", "--output"}}, kCommentOption, kPasswordFileOption},
        {{"force", {"-f", "--force"}}, {"no-password", {"--no-password"}}});
    if (!args.Positional.empty() || args.Value("output").empty()) {
        throw EUsageError("usage: quillmark-pack " + std::string(usage));
    }
    const std::string path = args.Value("output");
    const bool force = args.Flag("force");
    // Both files are checked before anything is generated, so a refusal leaves neither file
    // written and asks for no password; the O_EXCL open in WriteKeyFile still guards each file.
    if (!force) {
        for (const std::string& file : {path, path + ".pub"}) {
            if (::access(file.c_str(), F_OK) == 0) {
                throw EPackError(file + ": exists; give -f to replace it");
            }
        }
    }
    TSecretKey key;
    key.Comment = args.Value("comment");
    // Seals carry the key's comment unless --comment overrides it, so it must be one line of at
    // most kSealMaxComment bytes.
    if (key.Comment.find('\n') != std::string::npos ||
        key.Comment.size() > Shared::kSealMaxComment) {
        throw EUsageError("the comment must be one line of at most " +
                          std::to_string(Shared::kSealMaxComment) + " bytes");
    }
    if (!Shared::Crypto::RandomBytes(key.Seed) || !Shared::Crypto::RandomBytes(key.Id)) {
        throw EPackError("the system's random source failed");
    }
    const std::string password = args.Flag("no-password")
                                     ? std::string()
                                     : ReadPassword(args, "Password for the new key: ", true);
    // A password is required unless --no-password is given. An empty first line in the password
    // file, or an empty answer at the terminal, stops here before any file is written.
    if (!args.Flag("no-password") && password.empty()) {
        throw EPackError("an empty password; give --no-password for a key without one");
    }
    // The secret key is written first, with mode 0600. The public key follows with mode 0644; it
    // holds the id and the public half derived from the seed.
    WriteKeyFile(path, SecretKeyText(key, password), force, 0600);
    const Shared::TSealKey publicKey{key.Id, Shared::Crypto::Ed25519PublicKey(key.Seed)};
    WriteKeyFile(path + ".pub", PublicKeyText(publicKey), force, 0644);
    std::fprintf(stderr,
                 "quillmark-pack: key %s written: %s (secret%s) and %s (public: publish it)\n"
                 "Back up %s now and keep it out of every book folder: without it no later "
                 "edition can carry this seal, and a lost password cannot be recovered.\n",
                 Shared::KeyIdText(key.Id).c_str(), path.c_str(),
                 password.empty() ? ", not encrypted" : "", (path + ".pub").c_str(), path.c_str());
    return 0;
}

int RunSignCommand(int argc, char** argv) {
    constexpr std::string_view usage =
        "sign PROGRAM --key KEY [-o OUTPUT] [--comment TEXT] [--minisig] [--password-file FILE]";
    const TArguments args = ParseArguments(
        argc, argv,
        {kKeyOption, {"output", {"-o", "--output"}}, kCommentOption, kPasswordFileOption},
        {{"minisig", {"--minisig"}}});
    if (args.Positional.size() != 1) {
        throw EUsageError("usage: quillmark-pack " + std::string(usage));
    }
    const std::string input = args.Positional[0];
    // Without -o, the program is sealed in place.
    const std::string output = args.Value("output").empty() ? input : args.Value("output");
    const TSecretKey key = LoadSecretKey(args);
    SealBook(input, output, key);
    // The minisign signature is made over the sealed output, so it covers the seal as well.
    if (args.Flag("minisig")) {
        WriteMinisig(output, key);
    }
    return 0;
}

// Prints its finding on standard output and returns a distinct code for each outcome: unsealed,
// changed since sealing, sealed by a key other than the one given, or 0 for an intact seal.
int RunVerifyCommand(int argc, char** argv) {
    constexpr std::string_view usage = "verify PROGRAM [--key AUTHOR.pub]";
    const TArguments args = ParseArguments(argc, argv, {kKeyOption});
    if (args.Positional.size() != 1) {
        throw EUsageError("usage: quillmark-pack " + std::string(usage));
    }
    const std::string path = args.Positional[0];
    const TBook book = OpenBook(path);
    if (book.Parts.Seal.empty()) {
        std::printf("%s: not sealed\n", path.c_str());
        return kVerifyUnsealed;
    }
    std::string what;
    // Parse and CheckStart each leave a description of the first difference in what; an empty what
    // means the checks so far passed.
    const auto seal = Shared::TSealCheck::Parse(book.Parts, what);
    if (seal) {
        what = seal->CheckStart();
    }
    if (what.empty()) {
        // The directory checked out: its names say which entry differs.
        try {
            // The archive is opened with an empty passphrase and given the seal, and CheckEntries
            // then compares the entries; a zip error becomes the reported difference.
            Platform::TZipFile zip(book.Parts.Archive, "");
            zip.AttachSeal(*seal);
            what = seal->CheckEntries();
        } catch (const Platform::EZipError& e) {
            what = e.what();
        }
    }
    if (!what.empty()) {
        std::printf("%s: differs from what was sealed: %s\n", path.c_str(), what.c_str());
        return kVerifyDiffers;
    }
    const Shared::TSealInfo& info = seal->Info();
    const std::string keyPath = args.Value("key");
    if (!keyPath.empty()) {
        const Shared::TSealKey author = ParsePublicKey(ReadText(keyPath), keyPath);
        // The keys are compared by their public halves, not by their ids.
        if (author.PublicKey != info.Key.PublicKey) {
            std::printf("%s: intact, but sealed by key %s, not by %s's key %s\n", path.c_str(),
                        Shared::KeyIdText(info.Key.Id).c_str(), keyPath.c_str(),
                        Shared::KeyIdText(author.Id).c_str());
            return kVerifyOtherKey;
        }
    }
    std::printf("%s: intact, sealed by key %s (%s) on %s%s\n", path.c_str(),
                Shared::KeyIdText(info.Key.Id).c_str(), info.Comment.c_str(),
                Shared::UtcTimeText(info.Time).c_str(),
                keyPath.empty() ? "; without --key this proves only that nothing changed since "
                                  "someone sealed it"
                                : "");
    return 0;
}

} // namespace Quillmark::Tools
