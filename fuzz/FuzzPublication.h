/*
 * Builds in memory the test publication that the fuzz targets read and that the seed writer
 * stores. It holds a fixed list of named files, an archive builder fed from such a list, a second
 * archive of stored media with a key index, and an opened view of the publication archive. Each
 * archive is built once per process behind a function-local static, so repeated calls return the
 * same object. BuildArchive is the one path into the project's zip writer; the other functions
 * call it with different file lists, passphrases or writer options.
 */
#pragma once

// The small publication that the fuzz targets serve content from, and that their seeds are
// made of: pages with template references of every kind the expansion handles.
#include "shared/Passphrase.h"
#include "shared/ZipFile.h"
#include "shared/ZipKeyIndex.h"
#include "tools/pack/ZipWriter.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Quillmark::Fuzz {

// Archive names paired with their contents, in a fixed order that callers rely on when they pick
// entries by position, as the seed writer does with files[0] to files[2]. The pages reference each
// other through template comments, including a page that includes itself, a pair that include each
// other, and a target that is absent.
inline const std::vector<std::pair<std::string, std::string>>& PublicationFiles() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"qm-config", "[Quillmark]\r\nAppTitle=Fuzz\r\nRootDirName=site\r\n"
                      "IndexPage=site/index.html\r\nAppWindowWidth=0x400\r\n"},
        {"site/index.html", "<html><!--template:header.htm--><p>body</p>"
                            "<!--TEMPLATE:footer.htm--><!--template:missing.htm--></html>\r\n"},
        {"site/header.htm", "<h1>Header</h1><!--template:menu.htm-->"},
        {"site/menu.htm", "<nav>menu</nav>"},
        {"site/footer.htm", "<footer>\xA9 \x80</footer>"},
        {"site/self.htm", "(<!--template:self.htm-->)"},
        {"site/grow.htm", "<!--template:grow.htm--><!--x-->"},
        {"site/ping.htm", "ping<!--template:pong.htm-->"},
        {"site/pong.htm", "pong<!--template:ping.htm-->"},
        {"site/lt.htm", "x<!"},
        {"site/dash.htm", "--template:menu.htm-->"},
        {"site/bom.htm", "\xEF\xBB\xBF"
                         "bom"},
        {"site/notes.txt", "plain notes"},
        {"site/a b.html", "blank in the name"},
        {"site/Caf\xC3\xA9.html", "caf\xE9 <!--template:menu.htm-->"},
        {"site/UPPER.HTM", "<!--template:menu.htm-->"},
        {"site/sub/page.html", "<!--template:sub/part.htm-->"},
        {"site/sub/part.htm", "part"},
        {"site/data.bin", std::string("\x00\x01\x02\xFF", 4)},
    };
    return files;
}

// Each file's text is captured by value in its Load callback, so the sources no longer depend on
// the caller's vector; the callback turns that text into bytes only when the writer asks for it.
inline std::vector<std::uint8_t>
BuildArchive(const std::vector<std::pair<std::string, std::string>>& files,
             std::string_view passphrase = Platform::ArchivePassphrase(),
             Tools::TZipWriterOptions options = {}) {
    std::vector<Tools::TZipSourceEntry> sources;
    for (const auto& [name, content] : files) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        entry.Load = [text = content] {
            return std::vector<std::uint8_t>(text.begin(), text.end());
        };
        sources.push_back(std::move(entry));
    }
    Tools::TVectorSink sink;
    // Overrides whatever thread count the caller put in options.
    options.Threads = 1;
    Tools::WriteZipArchive(sources, passphrase, sink, options);
    // The sink is local, so its byte vector is moved out rather than copied.
    return std::move(sink.Bytes);
}

// Stored media whose key states the writer keeps in its index, with the same bytes on every
// run: the seeds of the key index target are this archive's own index.
inline const std::vector<std::uint8_t>& MediaArchive() {
    // Runs once, at the first call; the fixed engine seed and the fixed fill rule make the bytes
    // the same on every run.
    static const std::vector<std::uint8_t> archive = [] {
        std::mt19937 random(7);
        const auto noise = [&random](std::size_t size) {
            std::string bytes(size, '\0');
            for (auto& b : bytes) {
                b = static_cast<char>(random());
            }
            return bytes;
        };
        Tools::TZipWriterOptions options;
        // Both media entries are at least this long: film.webm holds three checkpoint spacings
        // plus 100 bytes, and tune.ogg exactly two.
        options.KeyIndexFrom = 2 * Platform::kCheckpointSpacing;
        // Replaces the writer's random source with a fixed pattern, so whatever it would draw is
        // repeatable too.
        options.RandomFill = [](std::span<std::uint8_t> bytes) {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(i * 37);
            }
        };
        return BuildArchive({{"qm-config", "[Quillmark]\r\nRootDirName=site\r\n"},
                             {"site/film.webm", noise(3 * Platform::kCheckpointSpacing + 100)},
                             {"site/tune.ogg", noise(2 * Platform::kCheckpointSpacing)}},
                            Platform::ArchivePassphrase(), options);
    }();
    return archive;
}

// The publication's archive, opened once per fuzzing process.
inline const Platform::TZipFile& PublicationZip() {
    // The archive static is initialized before the zip that is opened over it.
    static const std::vector<std::uint8_t> archive = BuildArchive(PublicationFiles());
    static const Platform::TZipFile zip(archive, Platform::ArchivePassphrase());
    return zip;
}

// Reinterprets the bytes as text without copying; the view is valid only while data is.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace Quillmark::Fuzz
