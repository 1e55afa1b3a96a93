// What a seal costs the program, sealed beside unsealed in one run: the start (the seal, the
// runtime part, the directory, the settings and the start page checked before any window) of
// a book with a 20 MiB stand-in runtime part, and reading a stored 256 MiB film through the
// streaming reader from its start (the media route's work while a film plays), and the whole
// check of a 1 GiB archive as `verify` makes it.
#include "runtime/ExeHtmlSite.h"
#include "shared/Attachment.h"
#include "shared/Seal.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Quillmark;

namespace {

// The same pass phrase builds the archives and opens them through the start and the seal check, so
// the two must stay equal.
constexpr const char* kPass = "Bench-pass-phrase-0123456789-abcdefg";
using TBytes = std::vector<std::uint8_t>;

// Deterministic for a given seed. It fills 8 bytes at a time, so any size % 8 tail stays zero;
// every size used here is a multiple of 8.
TBytes Noise(std::size_t size, std::uint32_t seed) {
    TBytes bytes(size);
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

// Builds three entries: the settings, a film of filmSize random bytes, and a start page of 2,000
// paragraphs. Only qm-config is forced to deflate.
TBytes Archive(std::size_t filmSize) {
    std::vector<Tools::TZipSourceEntry> entries;
    const auto add = [&entries](std::string name, TBytes data) {
        Tools::TZipSourceEntry entry;
        entry.Name = std::move(name);
        // The bytes are held through a shared pointer, so copying the entry copies only the
        // pointer. Each Load call then returns its own copy of the data.
        auto shared = std::make_shared<TBytes>(std::move(data));
        entry.Load = [shared] { return *shared; };
        entry.AlwaysDeflate = entry.Name == "qm-config";
        entries.push_back(std::move(entry));
    };
    // IndexPage names site/index.html, the page added below, which the start checks before any
    // window.
    const std::string settings = "[Quillmark]\r\nAppTitle=Bench\r\nIndexPage=site/index.html\r\n";
    add("qm-config", TBytes(settings.begin(), settings.end()));
    add("site/film.webm", Noise(filmSize, 1));
    std::string page = "<html><body>";
    for (int i = 0; i < 2000; ++i) {
        page += "<p>A paragraph of the start page, number " + std::to_string(i) + ".</p>";
    }
    add("site/index.html", TBytes(page.begin(), page.end()));
    Tools::TZipWriterOptions options;
    options.StreamFrom = UINT64_MAX;
    Tools::TVectorSink sink;
    Tools::WriteZipArchive(entries, kPass, sink, options);
    return sink.Bytes;
}

struct TBooks {
    std::filesystem::path Folder;
    std::string Sealed;
    std::string Unsealed;
    TBytes Archive;
    ~TBooks() {
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
};

// Built once on first use. Both files hold the same runtime part, archive and footer, laid out as
// runtime, seal (sealed file only), archive, footer. They therefore differ only by the seal, and
// the footer depends only on the archive's size.
TBooks& Books() {
    static TBooks books = [] {
        TBooks made;
        made.Folder = std::filesystem::temp_directory_path() /
                      ("qm-seal-bench-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(made.Folder);
        const TBytes runtime = Noise(20 << 20, 2);
        made.Archive = Archive(256 << 20);
        // A fixed seed, so the sealed file is the same from run to run.
        Shared::Crypto::TEd25519Seed seed{};
        seed.fill(7);
        const auto seal = Shared::MakeSeal(runtime, made.Archive, seed, {}, "bench", 0);
        const auto footer = Platform::MakeFooter(made.Archive.size());
        const auto write = [&](const std::string& path, bool sealed) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(runtime.data()),
                      static_cast<std::streamsize>(runtime.size()));
            if (sealed) {
                out.write(reinterpret_cast<const char*>(seal.data()),
                          static_cast<std::streamsize>(seal.size()));
            }
            out.write(reinterpret_cast<const char*>(made.Archive.data()),
                      static_cast<std::streamsize>(made.Archive.size()));
            out.write(reinterpret_cast<const char*>(footer.data()),
                      static_cast<std::streamsize>(footer.size()));
        };
        made.Sealed = (made.Folder / "sealed").string();
        made.Unsealed = (made.Folder / "unsealed").string();
        write(made.Sealed, true);
        write(made.Unsealed, false);
        return made;
    }();
    return books;
}

void BM_Start(benchmark::State& state) {
    // A nonzero argument picks the sealed file, and the label reports which one was used.
    const std::string& path = state.range(0) != 0 ? Books().Sealed : Books().Unsealed;
    for (auto _ : state) {
        const auto start = Runtime::ExeHtmlSiteStartFromFile(path, kPass, {});
        // A failed start stops the benchmark with its message. Each successful start is ended
        // before the next one so that every iteration starts from nothing.
        if (!start.Started) {
            state.SkipWithError(start.Message.c_str());
            break;
        }
        Runtime::ExeHtmlSiteEnd();
    }
    state.SetLabel(state.range(0) != 0 ? "sealed" : "unsealed");
}
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlayFilm(benchmark::State& state) {
    const std::string& path = state.range(0) != 0 ? Books().Sealed : Books().Unsealed;
    std::vector<std::uint8_t> piece(256 * 1024);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // A fresh start each time: a seal remembers the chunks it has checked.
        state.PauseTiming();
        // The start and the opening of the film's reader are left out of the timing; only the
        // reading loop below is measured.
        Runtime::ExeHtmlSiteStartFromFile(path, kPass, {});
        const auto& zip = Runtime::AppHtmlSite->ZipFile();
        Platform::TZipResult result{};
        auto reader = zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
        state.ResumeTiming();
        // Reads 256 KiB pieces until Read returns 0, which is 1,024 reads for the 256 MiB film.
        // bytes adds up across iterations, so it gives the total processed.
        while (const std::size_t got = reader->Read(piece.data(), piece.size())) {
            bytes += got;
        }
        state.PauseTiming();
        // The reader comes from the site's archive, so it is released before the site ends.
        reader.reset();
        Runtime::ExeHtmlSiteEnd();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(state.range(0) != 0 ? "sealed" : "unsealed");
}
BENCHMARK(BM_PlayFilm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// verify's whole check of a 1 GiB archive: every digest, one after the other.
void BM_CheckAll1GiB(benchmark::State& state) {
    // Static, so the 1 GiB archive is built only once however often the benchmark runs.
    static const TBytes archive = Archive(std::size_t{1} << 30);
    const TBytes runtime = Noise(4 << 20, 3);
    Shared::Crypto::TEd25519Seed seed{};
    seed.fill(9);
    const auto seal = Shared::MakeSeal(runtime, archive, seed, {}, "bench", 0);
    TBytes image = runtime;
    image.insert(image.end(), seal.begin(), seal.end());
    // Marks where the archive begins inside the image, after the 4 MiB runtime part and the seal.
    // This image has no footer.
    const std::size_t archiveAt = image.size();
    image.insert(image.end(), archive.begin(), archive.end());
    for (auto _ : state) {
        std::string error;
        auto check = Shared::TSealCheck::Parse(
            Shared::SplitBook(image, std::span<const std::uint8_t>(image).subspan(archiveAt)),
            error);
        // The check fails when Parse gives nothing back or when CheckAll reports any entry.
        if (!check || !check->CheckAll().empty()) {
            state.SkipWithError("the seal does not check out");
            break;
        }
    }
    // Counts the whole image per iteration, runtime part and seal included, not only the 1 GiB
    // archive.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_CheckAll1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
