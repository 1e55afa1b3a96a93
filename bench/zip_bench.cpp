// The publication archive reader on archives that Info-ZIP writes with traditional
// encryption: opening and looking names up in a 5,000-entry archive, and extracting 10 MiB
// entries, side by side with `unzip -p -P` on the same archive.
#include "platform/ZipCrypto.h"
#include "platform/ZipFile.h"
#include "shared/Streams.h"
#include "shared/Text.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Quillmark;

namespace {

constexpr const char* kPass = "Bench-pass-phrase-0123456789-abcdefg";
constexpr std::size_t kEntryCount = 5000;
constexpr std::size_t kBigSize = 10 << 20;

// Archives made once per run in a scratch folder, removed at exit.
class TArchives {
public:
    static TArchives& Get() {
        static TArchives archives;
        return archives;
    }
    bool Ready() const { return FReady; }
    const std::string& Error() const { return FError; }
    const std::string& Folder() const { return FFolder; }
    const std::vector<std::uint8_t>& Many() const { return FMany; }
    const std::vector<std::uint8_t>& Big() const { return FBig; }
    const std::vector<std::u16string>& Names() const { return FNames; }

    ~TArchives() {
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }

private:
    TArchives() {
        char pattern[] = "/tmp/qm-zip-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            FError = "cannot create a scratch folder";
            return;
        }
        FFolder = pattern;
        if (std::system("command -v zip >/dev/null 2>&1") != 0) {
            FError = "Info-ZIP zip is not installed";
            return;
        }
        namespace fs = std::filesystem;
        for (std::size_t i = 0; i < kEntryCount; ++i) {
            const std::string name =
                "site/section" + std::to_string(i % 50) + "/page" + std::to_string(i) + ".html";
            fs::create_directories(fs::path(FFolder + "/many/" + name).parent_path());
            std::ofstream(FFolder + "/many/" + name) << "<p>page " << i << "</p>\n";
            FNames.push_back(Shared::Utf8ToUtf16(name));
        }
        {
            fs::create_directories(FFolder + "/big/site");
            std::ofstream page(FFolder + "/big/site/page.html", std::ios::binary);
            for (std::size_t line = 0, written = 0; written < kBigSize; ++line) {
                std::string text = "<tr><td>" + std::to_string(line) + "</td><td>row " +
                                   std::to_string(line * 7919 % 100003) + "</td></tr>\r\n";
                text.resize(std::min(text.size(), kBigSize - written));
                page << text;
                written += text.size();
            }
            std::ofstream media(FFolder + "/big/site/media.bin", std::ios::binary);
            std::mt19937_64 random(1);
            for (std::size_t i = 0; i < kBigSize / 8; ++i) {
                const std::uint64_t v = random();
                media.write(reinterpret_cast<const char*>(&v), 8);
            }
        }
        const std::string zip = std::string("zip -q -r -D -9 -P '") + kPass + "' ";
        if (std::system(("cd '" + FFolder + "/many' && " + zip + "../many.zip site").c_str()) !=
                0 ||
            std::system(("cd '" + FFolder + "/big' && " + zip + "../big.zip site").c_str()) != 0) {
            FError = "zip failed";
            return;
        }
        FMany = ReadAll(FFolder + "/many.zip");
        FBig = ReadAll(FFolder + "/big.zip");
        FReady = true;
    }

    static std::vector<std::uint8_t> ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    bool FReady = false;
    std::string FError;
    std::string FFolder;
    std::vector<std::uint8_t> FMany;
    std::vector<std::uint8_t> FBig;
    std::vector<std::u16string> FNames;
};

bool Prepare(benchmark::State& state) {
    if (!TArchives::Get().Ready()) {
        state.SkipWithError(TArchives::Get().Error().c_str());
        return false;
    }
    return true;
}

void BM_Open5000Entries(benchmark::State& state) {
    if (!Prepare(state)) {
        return;
    }
    const auto& archive = TArchives::Get().Many();
    for (auto _ : state) {
        Platform::TZipFile zip(archive, kPass);
        benchmark::DoNotOptimize(zip.Count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntryCount));
}
BENCHMARK(BM_Open5000Entries)->Unit(benchmark::kMicrosecond);

// Lookups in another letter case than stored, as pages often write them, half of them misses.
void BM_FindFileIn5000Entries(benchmark::State& state) {
    if (!Prepare(state)) {
        return;
    }
    const Platform::TZipFile zip(TArchives::Get().Many(), kPass);
    std::vector<std::u16string> queries;
    for (const auto& name : TArchives::Get().Names()) {
        std::u16string upper = name;
        for (auto& c : upper) {
            c = Shared::AsciiUpper(c);
        }
        queries.push_back(upper);
        queries.push_back(name + u".missing");
    }
    std::size_t i = 0;
    int found = 0;
    for (auto _ : state) {
        found += zip.FindFile(queries[i]) >= 0 ? 1 : 0;
        i = i + 1 == queries.size() ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindFileIn5000Entries);

void Extract(benchmark::State& state, const char16_t* name) {
    if (!Prepare(state)) {
        return;
    }
    const Platform::TZipFile zip(TArchives::Get().Big(), kPass);
    for (auto _ : state) {
        Shared::TMemoryStream stream;
        if (zip.TryExtractToStream(name, stream) != Platform::TZipResult::Ok ||
            stream.Size() != static_cast<std::int64_t>(kBigSize)) {
            state.SkipWithError("extraction failed");
            return;
        }
        benchmark::DoNotOptimize(stream.Bytes().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}

// The same entry through Info-ZIP's unzip, process start included, for comparison.
void Unzip(benchmark::State& state, const char* name) {
    if (!Prepare(state)) {
        return;
    }
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
        state.SkipWithError("unzip is not installed");
        return;
    }
    const std::string command = std::string("unzip -p -P '") + kPass + "' '" +
                                TArchives::Get().Folder() + "/big.zip' " + name + " >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}

void BM_ExtractPage10MiB(benchmark::State& state) {
    Extract(state, u"site/page.html");
}
void BM_UnzipPage10MiB(benchmark::State& state) {
    Unzip(state, "site/page.html");
}
void BM_ExtractMedia10MiB(benchmark::State& state) {
    Extract(state, u"site/media.bin");
}
void BM_UnzipMedia10MiB(benchmark::State& state) {
    Unzip(state, "site/media.bin");
}
// Traditional decryption alone: every byte waits for the keys of the one before, so this
// bounds what any reader can do with incompressible media.
void BM_DecryptOnly10MiB(benchmark::State& state) {
    std::vector<std::uint8_t> data(kBigSize, 0x5A);
    for (auto _ : state) {
        Platform::TZipKeys keys(kPass);
        keys.Decrypt(data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_DecryptOnly10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractPage10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipPage10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractMedia10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipMedia10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
