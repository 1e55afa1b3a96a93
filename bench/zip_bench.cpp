// The publication archive reader on archives that Info-ZIP writes with traditional
// encryption: opening and looking names up in archives of 5,000 and 20,000 entries, and
// extracting 10 MiB and 64 MiB entries side by side with `unzip -p -P` on the same archive.
// Then a stored encrypted entry of 1 GiB, as the packer writes media, read through the
// streaming reader: its first piece, a late piece before any checkpoint is known, and late
// pieces once an earlier reader has left its checkpoints. Last, the same entry as the packer
// writes it, with and without its key index: the last 64 KiB read on first open.
#include "shared/Attachment.h"
#include "shared/Streams.h"
#include "shared/Text.h"
#include "shared/ZipCrypto.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Quillmark;

namespace {

constexpr const char* kPass = "Bench-pass-phrase-0123456789-abcdefg";

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TArchive {
    std::string Error; // not empty: the archive could not be made
    std::string Path;
    std::vector<std::uint8_t> Bytes;
    std::vector<std::u16string> Names;
};

// Archives made by Info-ZIP on first use, kept for the run in a scratch folder removed at exit.
class TArchives {
public:
    static TArchives& Get() {
        static TArchives archives;
        return archives;
    }
    ~TArchives() {
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }

    // count small pages in 50 folders.
    const TArchive& Many(std::size_t count) {
        auto [it, added] = FMany.try_emplace(count);
        if (added) {
            const std::string folder = "many" + std::to_string(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::string name =
                    "site/section" + std::to_string(i % 50) + "/page" + std::to_string(i) + ".html";
                WriteText(folder + "/" + name, "<p>page " + std::to_string(i) + "</p>\n");
                it->second.Names.push_back(Shared::Utf8ToUtf16(name));
            }
            Zip(folder, it->second);
        }
        return it->second;
    }

    // A page table and random media of mebibytes MiB each.
    const TArchive& Big(std::size_t mebibytes) {
        auto [it, added] = FBig.try_emplace(mebibytes);
        if (added) {
            const std::size_t size = mebibytes << 20;
            const std::string folder = "big" + std::to_string(mebibytes);
            std::string page;
            page.reserve(size);
            for (std::size_t line = 0; page.size() < size; ++line) {
                page += "<tr><td>" + std::to_string(line) + "</td><td>row " +
                        std::to_string(line * 7919 % 100003) + "</td></tr>\r\n";
            }
            page.resize(size);
            WriteText(folder + "/site/page.html", page);
            std::string media(size, '\0');
            std::mt19937_64 random(1);
            for (std::size_t i = 0; i + 8 <= size; i += 8) {
                const std::uint64_t v = random();
                std::memcpy(media.data() + i, &v, 8);
            }
            WriteText(folder + "/site/media.bin", media);
            Zip(folder, it->second);
        }
        return it->second;
    }

    // One stored encrypted entry of size bytes, made here in pieces and mapped as the runtime
    // maps its program.
    const Platform::TMappedFile* Stored(std::uint64_t size, std::string& error) {
        if (FStored) {
            return FStored.get();
        }
        const std::string path = FFolder + "/stored.zip";
        std::ofstream out(path, std::ios::binary);
        std::vector<std::uint8_t> header = LocalHeader(0, size);
        out.write(reinterpret_cast<const char*>(header.data()),
                  static_cast<std::streamsize>(header.size()));
        Platform::TZipKeys keys(kPass);
        std::uint8_t check[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x60};
        keys.Encrypt(check);
        out.write(reinterpret_cast<const char*>(check), sizeof check);
        std::vector<std::uint8_t> piece(1 << 20);
        std::mt19937_64 random(3);
        std::uint32_t crc = 0;
        for (std::uint64_t done = 0; done < size; done += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); i += 8) {
                const std::uint64_t v = random();
                std::memcpy(piece.data() + i, &v, 8);
            }
            crc = static_cast<std::uint32_t>(
                ::crc32(crc, piece.data(), static_cast<uInt>(piece.size())));
            keys.Encrypt(piece);
            out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(piece.size()));
        }
        header = LocalHeader(crc, size);
        const std::uint64_t directoryOffset = header.size() + 12 + size;
        std::vector<std::uint8_t> directory = {0x50, 0x4B, 0x01, 0x02, 20, 0, 20, 0};
        directory.insert(directory.end(), header.begin() + 6, header.begin() + 30);
        directory.resize(directory.size() + 14, 0); // comment to attributes, offset 0
        directory.insert(directory.end(), header.begin() + 30, header.end());
        std::vector<std::uint8_t> end = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0};
        Append32(end, static_cast<std::uint32_t>(directory.size()));
        Append32(end, static_cast<std::uint32_t>(directoryOffset));
        end.resize(end.size() + 2, 0);
        out.write(reinterpret_cast<const char*>(directory.data()),
                  static_cast<std::streamsize>(directory.size()));
        out.write(reinterpret_cast<const char*>(end.data()),
                  static_cast<std::streamsize>(end.size()));
        out.seekp(0);
        out.write(reinterpret_cast<const char*>(header.data()),
                  static_cast<std::streamsize>(header.size()));
        out.close();
        if (!out) {
            error = "cannot write " + path;
            return nullptr;
        }
        FStored = Platform::TMappedFile::Open(path, error);
        return FStored.get();
    }

    // One stored entry of size random bytes written by the packer's writer, with its key
    // index or without.
    const Platform::TMappedFile* Packed(std::uint64_t size, bool index, std::string& error) {
        std::unique_ptr<Platform::TMappedFile>& file = FPacked[index ? 1 : 0];
        if (file) {
            return file.get();
        }
        const std::string path = FFolder + (index ? "/packed-index.zip" : "/packed.zip");
        {
            TFileSink sink(path);
            Tools::TZipSourceEntry entry;
            entry.Name = "site/film.webm";
            entry.Size = size;
            entry.Open = [size] { return std::make_unique<TRandomSource>(size); };
            Tools::TZipWriterOptions options;
            options.KeyIndexFrom = index ? Platform::kKeyIndexFrom : 0;
            try {
                Tools::WriteZipArchive({entry}, kPass, sink, options);
            } catch (const Tools::EPackError& e) {
                error = e.what();
                return nullptr;
            }
        }
        file = Platform::TMappedFile::Open(path, error);
        return file.get();
    }

private:
    class TRandomSource final : public Tools::IByteSource {
    public:
        explicit TRandomSource(std::uint64_t size) : FLeft(size) {}
        std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
            count =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, FLeft)) & ~std::size_t{7};
            for (std::size_t i = 0; i < count; i += 8) {
                const std::uint64_t v = FRandom();
                std::memcpy(buffer + i, &v, 8);
            }
            FLeft -= count;
            return count;
        }

    private:
        std::uint64_t FLeft;
        std::mt19937_64 FRandom{4};
    };

    class TFileSink final : public Tools::IByteSink {
    public:
        explicit TFileSink(const std::string& path)
            : FOut(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) {}
        void Write(std::span<const std::uint8_t> bytes) override {
            FOut.seekp(0, std::ios::end);
            FOut.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            FWritten += bytes.size();
        }
        std::uint64_t Written() const override { return FWritten; }
        void Rewrite(std::uint64_t position, std::span<const std::uint8_t> bytes) override {
            FOut.seekp(static_cast<std::streamoff>(position));
            FOut.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }

    private:
        std::fstream FOut;
        std::uint64_t FWritten = 0;
    };

    static void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }

    static std::vector<std::uint8_t> LocalHeader(std::uint32_t crc, std::uint64_t size) {
        std::vector<std::uint8_t> header = {0x50, 0x4B, 0x03, 0x04, 20,   0,    0x09,
                                            0,    0,    0,    0,    0x60, 0x21, 0x5A};
        Append32(header, crc);
        Append32(header, static_cast<std::uint32_t>(size + 12));
        Append32(header, static_cast<std::uint32_t>(size));
        const std::string name = "site/film.webm";
        header.push_back(static_cast<std::uint8_t>(name.size()));
        header.insert(header.end(), {0, 0, 0});
        header.insert(header.end(), name.begin(), name.end());
        return header;
    }

    TArchives() {
        char pattern[] = "/tmp/qm-zip-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            FFolder = pattern;
        }
    }

    void WriteText(const std::string& name, const std::string& text) {
        const std::filesystem::path path(FFolder + "/" + name);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    void Zip(const std::string& folder, TArchive& archive) {
        if (FFolder.empty()) {
            archive.Error = "cannot create a scratch folder";
            return;
        }
        if (std::system("command -v zip >/dev/null 2>&1") != 0) {
            archive.Error = "Info-ZIP zip is not installed";
            return;
        }
        archive.Path = FFolder + "/" + folder + ".zip";
        const std::string command = "cd '" + FFolder + "/" + folder + "' && zip -q -r -D -9 -P '" +
                                    kPass + "' '" + archive.Path + "' site";
        if (std::system(command.c_str()) != 0) {
            archive.Error = "zip failed";
            return;
        }
        archive.Bytes = ReadAll(archive.Path);
    }

    std::string FFolder;
    std::unique_ptr<Platform::TMappedFile> FStored;
    std::unique_ptr<Platform::TMappedFile> FPacked[2];
    std::map<std::size_t, TArchive> FMany;
    std::map<std::size_t, TArchive> FBig;
};

const TArchive* Prepare(benchmark::State& state, const TArchive& archive) {
    if (!archive.Error.empty()) {
        state.SkipWithError(archive.Error.c_str());
        return nullptr;
    }
    return &archive;
}

void BM_OpenArchive(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const TArchive* archive = Prepare(state, TArchives::Get().Many(count));
    if (archive == nullptr) {
        return;
    }
    for (auto _ : state) {
        Platform::TZipFile zip(archive->Bytes, kPass);
        benchmark::DoNotOptimize(zip.Count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_OpenArchive)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Lookups in another letter case than stored, as pages often write them, half of them misses.
void BM_FindFile(benchmark::State& state) {
    const TArchive* archive =
        Prepare(state, TArchives::Get().Many(static_cast<std::size_t>(state.range(0))));
    if (archive == nullptr) {
        return;
    }
    const Platform::TZipFile zip(archive->Bytes, kPass);
    std::vector<std::u16string> queries;
    for (const auto& name : archive->Names) {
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
BENCHMARK(BM_FindFile)->Arg(5000)->Arg(20000);

// Traditional decryption alone: every byte waits for the keys of the one before, so this
// bounds what any reader can do with incompressible media.
void BM_DecryptOnly(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    std::vector<std::uint8_t> data(size, 0x5A);
    for (auto _ : state) {
        Platform::TZipKeys keys(kPass);
        keys.Decrypt(data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void Extract(benchmark::State& state, const char16_t* name) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const TArchive* archive =
        Prepare(state, TArchives::Get().Big(static_cast<std::size_t>(state.range(0))));
    if (archive == nullptr) {
        return;
    }
    const Platform::TZipFile zip(archive->Bytes, kPass);
    for (auto _ : state) {
        Shared::TMemoryStream stream;
        if (zip.TryExtractToStream(name, stream) != Platform::TZipResult::Ok ||
            stream.Size() != static_cast<std::int64_t>(size)) {
            state.SkipWithError("extraction failed");
            return;
        }
        benchmark::DoNotOptimize(stream.Bytes().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same entry through Info-ZIP's unzip, process start included, for comparison.
void Unzip(benchmark::State& state, const char* name) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const TArchive* archive =
        Prepare(state, TArchives::Get().Big(static_cast<std::size_t>(state.range(0))));
    if (archive == nullptr) {
        return;
    }
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
        state.SkipWithError("unzip is not installed");
        return;
    }
    const std::string command =
        std::string("unzip -p -P '") + kPass + "' '" + archive->Path + "' " + name + " >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ExtractPage(benchmark::State& state) {
    Extract(state, u"site/page.html");
}
void BM_UnzipPage(benchmark::State& state) {
    Unzip(state, "site/page.html");
}
void BM_ExtractMedia(benchmark::State& state) {
    Extract(state, u"site/media.bin");
}
void BM_UnzipMedia(benchmark::State& state) {
    Unzip(state, "site/media.bin");
}
constexpr std::uint64_t kStoredSize = std::uint64_t{1} << 30;
constexpr std::size_t kPiece = 64 * 1024;

const Platform::TMappedFile* PrepareStored(benchmark::State& state) {
    std::string error;
    const Platform::TMappedFile* file = TArchives::Get().Stored(kStoredSize, error);
    if (file == nullptr) {
        state.SkipWithError(error.c_str());
    }
    return file;
}

// Reads kPiece bytes at offset through a fresh reader of the entry.
bool ReadPiece(const Platform::TZipFile& zip, std::uint64_t offset,
               std::vector<std::uint8_t>& piece) {
    Platform::TZipResult result = Platform::TZipResult::Ok;
    const auto reader = zip.OpenEntry(0, result);
    return reader && reader->Seek(offset) &&
           reader->Read(piece.data(), piece.size()) ==
               std::min<std::uint64_t>(kPiece, kStoredSize - offset);
}

// What a media player waits for before its first frame: the archive opened, the entry's
// reader made and its first piece read.
void BM_StoredFirstPiece(benchmark::State& state) {
    const Platform::TMappedFile* file = PrepareStored(state);
    if (file == nullptr) {
        return;
    }
    std::vector<std::uint8_t> piece(kPiece);
    for (auto _ : state) {
        const Platform::TZipFile zip(file->Bytes(), kPass);
        if (!ReadPiece(zip, 0, piece)) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(piece.data());
    }
}

// A seek near the end before anything of the entry was read: the serial decryption runs
// through all that lies before it, keeping checkpoints on the way.
void BM_StoredLateSeekFirstTime(benchmark::State& state) {
    const Platform::TMappedFile* file = PrepareStored(state);
    if (file == nullptr) {
        return;
    }
    std::vector<std::uint8_t> piece(kPiece);
    for (auto _ : state) {
        const Platform::TZipFile zip(file->Bytes(), kPass);
        if (!ReadPiece(zip, kStoredSize - 1000000, piece)) {
            state.SkipWithError("read failed");
            return;
        }
    }
}

// Late seeks once the entry has been read through once: every reader resumes from the
// nearest checkpoint, at most 64 KiB before its offset.
void BM_StoredLateSeekWithCheckpoints(benchmark::State& state) {
    const Platform::TMappedFile* file = PrepareStored(state);
    if (file == nullptr) {
        return;
    }
    const Platform::TZipFile zip(file->Bytes(), kPass);
    std::vector<std::uint8_t> piece(kPiece);
    if (!ReadPiece(zip, kStoredSize - 1, piece)) {
        state.SkipWithError("read failed");
        return;
    }
    std::mt19937_64 random(5);
    for (auto _ : state) {
        const std::uint64_t offset = kStoredSize / 2 + random() % (kStoredSize / 2 - kPiece);
        if (!ReadPiece(zip, offset, piece)) {
            state.SkipWithError("read failed");
            return;
        }
    }
}

// What a WebM player waits for before its first frame: the seek index in the last bytes of the
// file, read through a fresh archive (nothing learnt yet), as the packer writes the entry
// without its key index (0: the whole entry is decrypted first) and with it (1).
void BM_StoredLastPieceFirstOpen(benchmark::State& state) {
    std::string error;
    const Platform::TMappedFile* file =
        TArchives::Get().Packed(kStoredSize, state.range(0) != 0, error);
    if (file == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::uint8_t> piece(kPiece);
    for (auto _ : state) {
        const Platform::TZipFile zip(file->Bytes(), kPass);
        if (!ReadPiece(zip, kStoredSize - kPiece, piece)) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(piece.data());
    }
}
BENCHMARK(BM_StoredLastPieceFirstOpen)
    ->ArgName("index")
    ->Arg(0)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StoredLastPieceFirstOpen)
    ->ArgName("index")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_StoredFirstPiece)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoredLateSeekFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StoredLateSeekWithCheckpoints)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sizes in MiB.
BENCHMARK(BM_DecryptOnly)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractPage)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipPage)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractMedia)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipMedia)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
