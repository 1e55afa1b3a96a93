// `deb PROGRAM -o FILE.deb`: a Debian package of one book, built with dpkg-deb: the program, a
// desktop entry, the icon in the hicolor theme, a man page, the copyright and changelog files,
// and Depends on what the runtime inside needs.
#include "tools/pack/BuildSteps.h"
#include "tools/pack/Commands.h"
#include "tools/pack/Files.h"

#include "runtime/BookIdentity.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/IniFile.h"
#include "shared/Resources.h"
#include "shared/Streams.h"
#include "shared/Text.h"

#include <glib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace Quillmark::Tools {

namespace {

// Printed after "usage: quillmark-pack " when the command line is wrong; only PROGRAM and -o are
// required, and every other option falls back to a value derived in RunDebCommand.
constexpr std::string_view kUsage =
    "deb PROGRAM -o FILE.deb [--name NAME] [--version V] [--maintainer 'NAME <MAIL>'] "
    "[--summary TEXT] [--icon FILE] [--category CATEGORY]";

// Sizes the hicolor theme has folders for.
constexpr int kIconSizes[] = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};

// Elements of the sound player that no shared library names, so shlibdeps cannot see them.
constexpr std::string_view kPluginDepends = "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good";

// Lowercases ASCII letters and digits and turns each run of anything else into one '-', never at
// the start. For example "My Book: Vol 2" gives "my-book-vol-2", and "Über" gives "ber", because
// every byte of a non-ASCII letter counts as a separator.
std::string PackageNameFrom(std::string_view text) {
    std::string name;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) && u < 0x80) {
            name += static_cast<char>(std::tolower(u));
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    // A title ending in punctuation or spaces leaves dashes here, which a package name may not end
    // with.
    while (!name.empty() && name.back() == '-') {
        name.pop_back();
    }
    return name;
}

// Accepts at least two characters: a letter or digit first, then only small letters, digits, '+',
// '-' and '.'. A capital first letter passes the first test but fails in the loop.
bool IsPackageName(std::string_view name) {
    if (name.size() < 2 || !std::isalnum(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (const char c : name) {
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Accepts a version that starts with a digit and uses only letters, digits, '.', '+' and '~', such
// as "2.1+3". A '-' or ':' is refused, so the version has no revision or epoch part.
bool IsVersion(std::string_view version) {
    if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0]))) {
        return false;
    }
    for (const char c : version) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '~')) {
            return false;
        }
    }
    return true;
}

// One line, as control fields and desktop entries need: a line break would start a field of
// its own, and no control character belongs in one.
std::string OneLine(std::string text) {
    // Tabs, line breaks and DEL become spaces; bytes from 0x80 up are kept, so UTF-8 text passes
    // through unchanged.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

// Creates the missing parent folders first, so callers can write deep paths under the package root
// in any order.
void WriteFile(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is checked after close, so a failure while flushing is reported as well as one
    // while opening or writing.
    if (!out) {
        throw EPackError(path.string() + ": cannot be written");
    }
    // The mode is set explicitly, so the file ends up 0644 or 0755 whatever the umask was.
    fs::permissions(path, mode);
}

// gzip -9n: no name and no time in the header, so that the package is reproducible.
std::string Gzip(std::string_view bytes) {
    // windowBits 31 (15 + 16) makes zlib write a gzip wrapper instead of a raw zlib stream.
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw EPackError("gzip: cannot start");
    }
    // The whole input is compressed in one deflate call with Z_FINISH, so the buffer is sized from
    // deflateBound plus slack. Output that does not fit leaves the result short of Z_STREAM_END,
    // and the check below throws.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw EPackError("gzip: cannot compress");
    }
    return out;
}

// Runs a program; its standard output, or EPackError with its standard error.
std::string RunTool(const std::vector<std::string>& args, const std::string& folder = {}) {
    // argv points into the strings of args, which outlive the call; the trailing null is the end
    // marker g_spawn_sync needs.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // With no folder given, the child runs in the current folder; G_SPAWN_SEARCH_PATH finds the
    // tool on PATH.
    const bool started =
        g_spawn_sync(folder.empty() ? nullptr : folder.c_str(), argv.data(), nullptr,
                     G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    // Both captured outputs are copied and freed before either error path below, so neither throw
    // leaks them.
    std::string output = out != nullptr ? out : "";
    std::string errors = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    // The tool could not be started at all; for the two tools not installed everywhere, the
    // message names the package that provides them.
    if (!started) {
        const std::string reason = error->message;
        g_error_free(error);
        throw EPackError(args[0] + ": " + reason +
                         (args[0] == "dpkg-shlibdeps" ? " (install dpkg-dev)"
                          : args[0] == "strip"        ? " (install binutils)"
                                                      : ""));
    }
    // A non-zero exit or a signal counts as failure, and the child's standard error is folded into
    // the one-line message.
    if (!g_spawn_check_wait_status(status, nullptr)) {
        throw EPackError(args[0] + " failed: " + OneLine(errors));
    }
    return output;
}

// Reads e_machine, the little-endian 16-bit field at offset 18 of an ELF header. For example bytes
// 62 and 0 give 62, which maps to "amd64".
std::string Architecture(std::span<const std::uint8_t> image) {
    if (image.size() >= 20 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' &&
        image[3] == 'F') {
        switch (image[18] | (image[19] << 8)) {
        case 62:
            return "amd64";
        case 183:
            return "arm64";
        case 3:
            return "i386";
        default:
            break;
        }
    }
    // Any other machine, or an image that is not ELF, falls back to the architecture of the
    // building system, cut at its first line.
    const std::string printed = RunTool({"dpkg", "--print-architecture"});
    return printed.substr(0, printed.find('\n'));
}

// What the runtime inside the program links against, as dpkg-shlibdeps reads it.
std::string SharedLibraryDepends(const std::string& program, const fs::path& work) {
    // dpkg-shlibdeps needs a debian/control in its working folder, so a minimal one is written
    // into a folder of its own, outside the package root.
    WriteFile(work / "debian/control", "Source: book\n\nPackage: book\nArchitecture: any\n");
    // -O prints the substitution variables to standard output instead of a file, and the absolute
    // path keeps -e valid when the tool runs in the work folder.
    const std::string output =
        RunTool({"dpkg-shlibdeps", "-O", "-e" + fs::absolute(program).string()}, work.string());
    const std::string key = "shlibs:Depends=";
    const auto at = output.find(key);
    if (at == std::string::npos) {
        throw EPackError("dpkg-shlibdeps gave no dependencies for " + program);
    }
    const auto end = output.find('\n', at);
    // With no newline after the key, npos is passed as the length and the rest of the output is
    // taken; otherwise the length stops before the newline.
    return output.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
}

// The program with its runtime part stripped of symbols, as Debian's binaries are, and the
// archive attached again unchanged. Stripping the packed program itself would drop the archive,
// which no ELF section holds.
std::vector<std::uint8_t> StrippedProgram(const TProgramArchive& program, const fs::path& work) {
    // The archive is located before stripping; a plain ZIP has none, so it is refused here.
    const auto image = program.Image->Bytes();
    const auto archive = Platform::FindAttachedArchive(image);
    if (!archive) {
        throw EPackError("not a program with a publication (a plain ZIP file?)");
    }
    const auto runtime = Platform::StripAttachment(image);
    const fs::path path = work / "runtime";
    // The runtime part is written as an executable file, because strip works on files in place.
    WriteFile(path, std::string_view(reinterpret_cast<const char*>(runtime.data()), runtime.size()),
              fs::perms(0755));
    RunTool({"strip", "--strip-unneeded", "--remove-section=.comment", "--remove-section=.note",
             path.string()});
    // The stripped runtime is read back, and then the archive bytes and a footer made from the
    // archive's size are appended, so the result is laid out as runtime, archive, footer.
    std::vector<std::uint8_t> bytes = ReadWholeFile(path.string());
    bytes.insert(bytes.end(), archive->begin(), archive->end());
    const auto footer = Platform::MakeFooter(archive->size());
    bytes.insert(bytes.end(), footer.begin(), footer.end());
    return bytes;
}

// The icon picked for the package, with the format and the hicolor subfolder that decide where it
// is installed.
struct TIcon {
    std::vector<std::uint8_t> Bytes;
    std::string Format; // "png" or "svg"
    std::string Folder; // below usr/share/icons/hicolor
};

// The --icon file comes first, then the icon entry inside the program's archive, then the packer's
// built-in picture. If none is found, Bytes stays empty and goes to IconFormat like any other
// input.
TIcon ChooseIcon(const std::string& given, const Platform::TZipFile& zip) {
    TIcon icon;
    if (!given.empty()) {
        icon.Bytes = ReadWholeFile(given);
    } else {
        Shared::TMemoryStream entry;
        if (zip.TryExtractToStream(Runtime::kIconEntry, entry) == Platform::TZipResult::Ok) {
            icon.Bytes = std::move(entry.Storage());
        } else if (const auto builtIn = Shared::FindResource("icons/quillmark.png")) {
            icon.Bytes.assign(builtIn->begin(), builtIn->end());
        }
    }
    // A picture that is neither PNG nor SVG is refused; an SVG needs no size, as it goes to the
    // scalable folder.
    icon.Format = IconFormat(icon.Bytes);
    const std::string source = given.empty() ? "the program's icon" : given;
    if (icon.Format.empty()) {
        throw EPackError(source + ": the icon must be a PNG or SVG picture");
    }
    if (icon.Format == "svg") {
        icon.Folder = "scalable/apps";
        return icon;
    }
    // PNG stores the IHDR width and height as big-endian 32-bit values at offsets 16 and 20.
    auto be32 = [&icon](std::size_t at) {
        return (std::uint32_t{icon.Bytes[at]} << 24) | (std::uint32_t{icon.Bytes[at + 1]} << 16) |
               (std::uint32_t{icon.Bytes[at + 2]} << 8) | std::uint32_t{icon.Bytes[at + 3]};
    };
    // A file shorter than 24 bytes reads as 0x0, which is not a listed size, so it is refused
    // below.
    const std::uint32_t width = icon.Bytes.size() >= 24 ? be32(16) : 0;
    const std::uint32_t height = icon.Bytes.size() >= 24 ? be32(20) : 0;
    const bool listed = std::find(std::begin(kIconSizes), std::end(kIconSizes),
                                  static_cast<int>(width)) != std::end(kIconSizes);
    if (width != height || !listed) {
        throw EPackError(source +
                         ": a PNG icon must be square and 16, 22, 24, 32, 36, 48, 64, 72, "
                         "96, 128, 192, 256 or 512 pixels wide (it is " +
                         std::to_string(width) + "x" + std::to_string(height) +
                         "); or give an SVG");
    }
    // For example a 48x48 PNG goes to "48x48/apps".
    icon.Folder = std::to_string(width) + "x" + std::to_string(width) + "/apps";
    return icon;
}

// An SVG icon is drawn by the gdk-pixbuf loader of librsvg.
std::string Depends(const std::string& shlibs, const TIcon& icon) {
    // The shared-library list gets the GStreamer plugin packages appended, and librsvg2-common as
    // well when the icon is an SVG.
    std::string depends = shlibs + ", " + std::string(kPluginDepends);
    if (icon.Format == "svg") {
        depends += ", librsvg2-common";
    }
    return depends;
}

// Doubles each backslash, because a desktop entry value treats the backslash as an escape
// character.
std::string DesktopEscape(std::string text) {
    std::string out;
    for (const char c : OneLine(std::move(text))) {
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out;
}

// Turns '\' into \e and '-' into \- so roff prints them literally. A leading '.' or '\'' would
// start a request line, and \& in front keeps it text.
std::string RoffEscape(std::string text) {
    std::string out;
    for (const char c : OneLine(std::move(text))) {
        out += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

// The extended description: lines of at most 72 characters, each with its leading blank.
std::string DescriptionLines(std::string_view text) {
    // Greedy wrap on single spaces: a word goes onto the current line unless that would pass 72
    // characters. A longer word still gets a line of its own, and empty text gives an empty
    // string.
    std::string out;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > 72) {
            // The leading space marks the line as a continuation of the Description field.
            out += " " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        start = end + 1;
    }
    if (!line.empty()) {
        out += " " + line + "\n";
    }
    return out;
}

// Totals the regular files outside DEBIAN and rounds up to whole kilobytes: 1025 bytes gives 2.
std::uintmax_t InstalledKilobytes(const fs::path& root) {
    std::uintmax_t bytes = 0;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file() &&
            item.path().lexically_relative(root).begin()->string() != "DEBIAN") {
            bytes += item.file_size();
        }
    }
    return (bytes + 1023) / 1024;
}

// Each line is "MD5, two spaces, path relative to root", using '/' separators; files under DEBIAN
// are left out.
std::string Md5Sums(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const fs::path relative = item.path().lexically_relative(root);
        if (!item.is_regular_file() || relative.begin()->string() == "DEBIAN") {
            continue;
        }
        const auto bytes = ReadWholeFile(item.path().string());
        gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, bytes.data(), bytes.size());
        lines.push_back(std::string(sum) + "  " + relative.generic_string() + "\n");
        g_free(sum);
    }
    // Sorting makes the list independent of the order in which the folder iterator returns
    // entries.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    return text;
}

// A work folder removed with everything in it, however the command ends.
struct TWorkFolder {
    // mkdtemp replaces the Xs in place and creates the folder, so Path is the name it actually
    // made.
    TWorkFolder() {
        std::string pattern = (fs::temp_directory_path() / "quillmark-deb-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw EPackError("cannot make a work folder in " + fs::temp_directory_path().string());
        }
        Path = pattern;
    }
    // Removal errors are ignored, because a destructor must not throw while a command is already
    // failing.
    ~TWorkFolder() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
    // Copies are deleted so that exactly one object removes the folder.
    TWorkFolder(const TWorkFolder&) = delete;
    TWorkFolder& operator=(const TWorkFolder&) = delete;
    fs::path Path;
};

} // namespace

int RunDebCommand(int argc, char** argv) {
    const TArguments args = ParseArguments(argc, argv,
                                           {{"output", {"-o", "--output"}},
                                            {"name", {"--name"}},
                                            {"version", {"--version"}},
                                            {"maintainer", {"--maintainer"}},
                                            {"summary", {"--summary"}},
                                            {"icon", {"--icon"}},
                                            {"category", {"--category"}}});
    // Exactly one program path and an -o value are required; every other option is optional.
    if (args.Positional.size() != 1 || args.Value("output").empty()) {
        throw EUsageError("usage: quillmark-pack " + std::string(kUsage));
    }
    const std::string program = args.Positional[0];
    const std::string output = args.Value("output");
    // Throws if the file has no archive, so nothing below runs for a file that is not a program.
    const TProgramArchive archive = OpenProgramArchive(program);

    Platform::TMemIniFile settings;
    {
        Shared::TMemoryStream entry;
        archive.Zip->ExtractToStream(Runtime::kSettingsEntry, entry);
        settings.LoadFromBytes(entry.Bytes());
    }
    // The title from the book's settings, flattened to one line; it stays empty when AppTitle is
    // not set.
    const std::string title = OneLine(
        Shared::Utf16ToUtf8(settings.ReadString(Runtime::kSettingsSection, u"AppTitle", u"")));
    const std::string programName = fs::path(program).filename().string();

    // The name comes from --name if given, else from the title, else from the program's file name
    // when the title gives fewer than two characters.
    std::string name = args.Value("name");
    if (name.empty()) {
        name = PackageNameFrom(title);
        if (name.size() < 2) {
            name = PackageNameFrom(programName);
        }
    }
    // A name given with --name is checked too, and so is one derived from a file name, which can
    // still come out too short.
    if (!IsPackageName(name)) {
        throw EUsageError("package name \"" + name +
                          "\" is not valid: give --name with small letters, digits, +, - and .");
    }
    const std::string version = args.Value("version").empty() ? "1.0" : args.Value("version");
    if (!IsVersion(version)) {
        throw EUsageError("version \"" + version + "\" is not valid (e.g. 1.0 or 2.1+3)");
    }
    // A given maintainer is used as it stands. Otherwise DEBEMAIL is required, and the package
    // name stands in when DEBFULLNAME is unset or empty.
    std::string maintainer = OneLine(args.Value("maintainer"));
    if (maintainer.empty()) {
        const char* email = std::getenv("DEBEMAIL");
        const char* fullName = std::getenv("DEBFULLNAME");
        if (email == nullptr || *email == '\0') {
            throw EUsageError("give --maintainer 'NAME <MAIL>' (or set DEBEMAIL and DEBFULLNAME)");
        }
        maintainer = OneLine(std::string(fullName != nullptr && *fullName ? fullName : name) +
                             " <" + email + ">");
    }
    const std::string displayName = title.empty() ? name : title;
    // Debian wants a summary that says more than the package's name.
    const std::string summary =
        OneLine(args.Value("summary").empty() ? displayName + " - a Quillmark book"
                                              : args.Value("summary"));
    // The category is written into the desktop entry followed by ';', as the Categories list
    // requires.
    const std::string category =
        args.Value("category").empty() ? "Education" : OneLine(args.Value("category"));
    // The icon is chosen before the work folder is made, so a bad icon fails before anything is
    // written.
    const TIcon icon = ChooseIcon(args.Value("icon"), *archive.Zip);

    TWorkFolder work;
    const fs::path root = work.Path / "root";
    // The shlibs subfolder keeps the debian/control written for dpkg-shlibdeps out of the package
    // root.
    const std::string depends = Depends(SharedLibraryDepends(program, work.Path / "shlibs"), icon);

    const std::vector<std::uint8_t> image = StrippedProgram(archive, work.Path);
    // The program is installed under the package name, which the desktop entry's Exec line and the
    // man page also use.
    WriteFile(root / "usr/bin" / name,
              std::string_view(reinterpret_cast<const char*>(image.data()), image.size()),
              fs::perms(0755));
    // Icon= is the bare package name, so the lookup in the icon theme finds the file written below
    // whatever its size folder.
    WriteFile(root / "usr/share/applications" / (name + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + DesktopEscape(displayName) +
                  "\nComment=" + DesktopEscape(summary) + "\nExec=" + name + "\nIcon=" + name +
                  "\nTerminal=false\nCategories=" + category + ";\n");
    WriteFile(
        root / "usr/share/icons/hicolor" / icon.Folder / (name + "." + icon.Format),
        std::string_view(reinterpret_cast<const char*>(icon.Bytes.data()), icon.Bytes.size()));
    // Where the installed program keeps its pages' files: named by the book's identity, or by
    // the program's name for a book without one.
    const std::string pageFiles = Shared::Utf16ToUtf8(
        Runtime::ReaderDataFolders(Runtime::BookIdentity(*archive.Zip, Shared::Utf8ToUtf16(name)),
                                   u"$XDG_DATA_HOME", u"$XDG_CACHE_HOME")
            .PageFiles);
    // A minimal section-1 man page, gzipped in the same way as the changelog.
    WriteFile(root / "usr/share/man/man1" / (name + ".1.gz"),
              Gzip(".TH " + RoffEscape(name) + " 1\n.SH NAME\n" + RoffEscape(name) + " \\- " +
                   RoffEscape(summary) + "\n.SH SYNOPSIS\n.B " + RoffEscape(name) +
                   "\n.RI [ argument ...]\n.SH DESCRIPTION\nOpens the book \\(lq" +
                   RoffEscape(displayName) +
                   "\\(rq in its own window. Its arguments are handed to the book's pages.\n"
                   "Files that the pages keep are stored in\n.IR " +
                   RoffEscape(pageFiles) + " .\n"));
    // The RFC 2822 date that a changelog trailer line needs, in UTC to match the +0000 suffix.
    const std::string date = [] {
        char text[64];
        const std::time_t now = std::time(nullptr);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&now));
        return std::string(text);
    }();
    WriteFile(root / "usr/share/doc" / name / "changelog.gz",
              Gzip(name + " (" + version + ") unstable; urgency=medium\n\n  * " + displayName +
                   ", packed with quillmark-pack.\n\n -- " + maintainer + "  " + date + "\n"));
    WriteFile(root / "usr/share/doc" / name / "copyright",
              displayName + "\n\nThis package holds the book \"" + displayName +
                  "\", made into a program with Quillmark.\nThe book's pages are its author's; "
                  "the terms under which they may be copied\nare the author's to give: ask " +
                  maintainer + ".\n");
    // Folders as Debian wants them, whatever the umask.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // DEBIAN does not exist yet while this loop runs; it is set to 0755 on its own after the
        // control files are written.
        if (item.is_directory()) {
            fs::permissions(item.path(), fs::perms(0755));
        }
    }
    // md5sums is written before control, and both of them, like every file under DEBIAN, are left
    // out of the sums and of Installed-Size.
    WriteFile(root / "DEBIAN/md5sums", Md5Sums(root));
    // The architecture is read from the stripped image, whose ELF header is the runtime's own.
    WriteFile(root / "DEBIAN/control",
              "Package: " + name + "\nVersion: " + version +
                  "\nArchitecture: " + Architecture(image) + "\nMaintainer: " + maintainer +
                  "\nInstalled-Size: " + std::to_string(InstalledKilobytes(root)) +
                  "\nDepends: " + depends +
                  "\nRecommends: libgl1-mesa-dri\nSection: misc\nPriority: optional\n"
                  "Description: " +
                  summary + "\n" +
                  DescriptionLines("This package installs \"" + displayName +
                                   "\", a book made into a desktop program with Quillmark. It "
                                   "opens from the applications menu or as " +
                                   name + "."));
    fs::permissions(root / "DEBIAN", fs::perms(0755));

    // dpkg-deb writes to a side file that is renamed into place, so a failed build never leaves a
    // half-written package under the output name.
    const std::string temporary = output + ".part";
    // --root-owner-group makes every file owned by root in the package without fakeroot, and -Zxz
    // selects xz compression.
    RunTool({"dpkg-deb", "--root-owner-group", "-Zxz", "--build", root.string(), temporary});
    std::error_code ec;
    // If the rename fails, the side file is removed before reporting the error.
    fs::rename(temporary, output, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw EPackError(output + ": cannot be written");
    }
    // Reports the file, the package name and version, and the computed Depends line.
    std::printf("%s: %s %s\nDepends: %s\n", output.c_str(), name.c_str(), version.c_str(),
                depends.c_str());
    return 0;
}

} // namespace Quillmark::Tools
