// Writes the seed corpus of every fuzz target, made with the project's own writers, into
// OUT/<target>/:  qm-fuzz-seeds OUT SOURCE_DIR
#include "FuzzPublication.h"

#include "shared/Attachment.h"
#include "shared/Seal.h"
#include "shared/StyleDefinition.h"
#include "shared/StylesUtils.h"
#include "shared/Text.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using namespace Quillmark;

namespace {

using TBytes = std::vector<std::uint8_t>;

// Copies each char of the view as one byte; when called with a C string, the view ends at its
// first NUL.
TBytes Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Creates the folder first and truncates any earlier seed of the same name; a failed open or write
// throws, and main reports that as exit status 1.
void Write(const fs::path& folder, const std::string& name, const TBytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + (folder / name).string());
    }
}

// If the file cannot be opened, both iterators are at end at once and the result is empty.
TBytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the mark FF FE, then each UTF-16 unit low byte first; for example, 'A' (0x0041) gives 41
// 00.
TBytes Utf16WithMark(std::string_view utf8) {
    TBytes bytes = {0xFF, 0xFE};
    for (const char16_t c : Shared::Utf8ToUtf16(utf8)) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage, 1 means a failure while writing, and 0 means success.
    if (argc != 3) {
        std::fputs("usage: qm-fuzz-seeds OUT SOURCE_DIR\n", stderr);
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path source = argv[2];
    try {
        const auto& files = Fuzz::PublicationFiles();
        const TBytes archive = Fuzz::BuildArchive(files);
        // Holds files[0] and files[2], the settings and the header page.
        const TBytes small = Fuzz::BuildArchive({files[0], files[2]});
        Write(out / "zip", "publication.zip", archive);
        Write(out / "zip", "small.zip", small);
        // Holds only index.html, written under a passphrase other than the platform one.
        Write(out / "zip", "other-pass-phrase.zip",
              Fuzz::BuildArchive({files[1]}, "Some-other-pass-phrase-of-36-chars!!"));
        Write(out / "zip", "empty.zip", Fuzz::BuildArchive({}));
        Write(out / "zip", "media.zip", Fuzz::MediaArchive());

        // The media archive is reopened to pull out its key index entry; the keys target's seed is
        // exactly those bytes.
        const Platform::TZipFile media(Fuzz::MediaArchive(), Platform::ArchivePassphrase());
        Shared::TMemoryStream index;
        if (media.TryExtractToStream(Platform::kKeyIndexEntry, index) != Platform::TZipResult::Ok) {
            throw std::runtime_error("the media archive has no key index");
        }
        Write(out / "keys", "media-index", TBytes(index.Bytes().begin(), index.Bytes().end()));

        // Split in two literals because a hex escape runs on through any hex digits, and the E
        // would join it.
        const TBytes runtime = Bytes("\x7F"
                                     "ELF runtime image");
        // An attached program is the runtime, then the archive, then a footer carrying the
        // archive's size, which is the layout the attachment target checks.
        TBytes program = runtime;
        program.insert(program.end(), small.begin(), small.end());
        const auto footer = Platform::MakeFooter(small.size());
        program.insert(program.end(), footer.begin(), footer.end());
        Write(out / "attachment", "program", program);
        // A footer for a zero-length archive placed directly after the runtime.
        const auto empty = Platform::MakeFooter(0);
        TBytes emptyProgram = runtime;
        emptyProgram.insert(emptyProgram.end(), empty.begin(), empty.end());
        Write(out / "attachment", "empty-archive", emptyProgram);
        Write(out / "attachment", "no-footer", runtime);

        // Sealed books: a small publication and stored media in 64 KiB chunks.
        Shared::Crypto::TEd25519Seed seed{};
        seed.fill(3);
        // A sealed book puts the seal between the runtime and the archive and ends with the same
        // footer, whose size counts the archive alone; the signing seed and key id are fixed, so
        // the output repeats.
        const auto sealed = [&](const TBytes& zip) {
            TBytes book = runtime;
            const TBytes seal = Shared::MakeSeal(runtime, zip, seed, {1, 2, 3, 4, 5, 6, 7, 8},
                                                 "Fuzz author", 1700000000);
            book.insert(book.end(), seal.begin(), seal.end());
            book.insert(book.end(), zip.begin(), zip.end());
            const auto end = Platform::MakeFooter(zip.size());
            book.insert(book.end(), end.begin(), end.end());
            return book;
        };
        Write(out / "seal", "small", sealed(small));
        Write(out / "seal", "media", sealed(Fuzz::MediaArchive()));
        Write(out / "seal", "empty", sealed(Fuzz::BuildArchive({})));
        // Gives the seal target an input with an archive but no seal part.
        Write(out / "seal", "unsealed", program);

        // Read from the source tree given as the second argument; an unreadable file is written as
        // an empty seed.
        const TBytes sampleSettings = ReadFile(source / "examples/sample-book/qm-config");
        Write(out / "settings", "sample-book", sampleSettings);
        Write(out / "settings", "publication", Bytes(files[0].second));
        // The same settings text in UTF-16 with a byte order mark, so the settings target sees
        // both encodings.
        Write(out / "settings", "utf16", Utf16WithMark(files[0].second));
        // Mixes the case of section and key names and puts spaces around '='. It also has a
        // $-prefixed number, a quoted value holding '=', and lines starting with # and ;.
        Write(out / "settings", "utf8-mark",
              Bytes("\xEF\xBB\xBF[QUILLMARK]\nappwindowwidth = $400\nUseTrayIcon=-1\n"
                    "[Quillmark]\nAppTitle=\"x=y\"\n#Key=1\n;AppTitle=no\n"));

        const char* urls[] = {
            "qmp://site/index.html",       "QMP://site/index.html?lang=en#top",
            "qmp://site/a%20b.html",       "qmp://site/Caf%C3%A9.html",
            "qmp://site/Caf%E9.html",      "qmp://site/UPPER.HTM",
            "qmp://site/sub/page.html",    "qmp://site/data.bin",
            "qmp://site/index.html%3Fx=1", "qmp://",
            "qmp://site/a%zz.html",        "qmp://site/.quillmark-host/call/appReadFile",
        };
        // Seeds are numbered from 1 in list order, so url1 is the first URL.
        int n = 0;
        for (const char* url : urls) {
            Write(out / "content", "url" + std::to_string(++n), Bytes(url));
        }

        n = 0;
        for (const auto& [name, text] : files) {
            // ends_with is case-sensitive, so UPPER.HTM is left out along with notes.txt, data.bin
            // and the config.
            if (name.ends_with(".htm") || name.ends_with(".html")) {
                Write(out / "template", "page" + std::to_string(++n), Bytes(text));
            }
        }
        Write(out / "template", "growing",
              Bytes("<!--template:grow.htm--><!--template:grow.htm-->"));
        Write(out / "template", "unfinished", Bytes("<!--template:<!--template:<!--template:>"));
        Write(out / "template", "cycle", Bytes("<!--template:ping.htm--><!--Template:SELF.htm-->"));

        const char* calls[] = {
            "appReadFile\n[\"notes.txt\"]",
            "appReadFile\n[\"\"]",
            "appWriteFile\n[\"a.txt\",\"caf\\u00e9\"]",
            "appFileExists\n[\"a.txt\"]",
            "appParamStr\n[0]",
            "appParamCount\n[]",
            "appIsRuntime\n[]",
            "appPlayWav\n[\"chime.wav\",true]",
            "appStopWav\n[]",
            "appShellExec\n[\"x\",\"y\"]",
            "appOpenFileWith\n[\"a\",\"b\"]",
            "webFind\n[]",
            "SayHello\n[\"x\",1.5,null,false,[\"NaN\"]]",
            "appminimize\n[]",
            "unknown\n[1,2,3]",
        };
        n = 0;
        for (const char* call : calls) {
            Write(out / "bridge", "call" + std::to_string(++n), Bytes(call));
        }

        n = 0;
        // Writes only the first three stored styles, each under its resource name.
        for (const auto& style : Shared::StoredStyles()) {
            Write(out / "style", std::string(style.ResourceName),
                  TBytes(style.Bytes.begin(), style.Bytes.end()));
            // n is incremented before the test, so the break comes right after the third write.
            if (++n == 3) {
                break;
            }
        }
        // A small hand-made style, encoded by the project's own encoder, whose CSS refers to a
        // palette entry through @window.
        Shared::TStyleDefinition tiny;
        tiny.Name = u"Tiny";
        tiny.Palette = {{u"window", u"#fff"}, {u"radius", u"2"}};
        tiny.Css = u"window { color: @window; }";
        Write(out / "style", "tiny", Shared::EncodeStyleDefinition(tiny));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qm-fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
