#include "shared/ZipKeyIndex.h"
#include "ZipFixtures.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"
#include "tools/pack/Files.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace Quillmark;
using namespace Quillmark::Platform;
using namespace QmTest;

namespace {

constexpr std::string_view kPass = "Key-index-test-pass-phrase-01234567";
constexpr std::uint64_t kStep = kCheckpointSpacing;

TRawEntry Stored(std::string_view name, const TBytes& data) {
    TRawEntry entry = Plain(name, "");
    entry.Data = data;
    entry.Flags = 0x0009;
    entry.Passphrase = std::string(kPass);
    return entry;
}

TRawEntry IndexEntry(const TBytes& bytes, bool encrypted = true) {
    TRawEntry entry = Plain("qm-keys", "");
    entry.Data = bytes;
    entry.Method = 8;
    if (encrypted) {
        entry.Flags = 0x0009;
        entry.Passphrase = std::string(kPass);
    }
    return entry;
}

// The key states of a stored entry that BuildZip encrypts, worked out here with the cipher
// alone: the fixture's encryption header (flag bit 3: the time's high byte last), then the
// data a checkpoint at a time.
TKeyTable TrueTable(std::uint32_t index, std::string name, const TBytes& data) {
    TKeyTable table{index, std::move(name), data.size(), Crc32(data)};
    TZipKeys keys(kPass);
    TBytes header = {1, 2, 3, 4,  5,  6,
                     7, 8, 9, 10, 11, static_cast<std::uint8_t>(TRawEntry{}.LocalTime >> 8)};
    keys.Encrypt(header);
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at + kStep <= data.size(); at += kStep) {
        TBytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + kStep));
        crc = libdeflate_crc32(crc, piece.data(), piece.size());
        keys.Encrypt(piece);
        table.Points.push_back({keys.State(), crc});
    }
    return table;
}

TBytes Slice(const TBytes& data, std::uint64_t offset, std::size_t count) {
    const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data.size()));
    return TBytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), from + count)));
}

// Reads count bytes at offset through a fresh reader of the entry.
TBytes ReadAt(const TZipFile& zip, std::u16string_view name, std::uint64_t offset,
              std::size_t count, TZipResult* result = nullptr) {
    TZipResult opened = TZipResult::Ok;
    const auto reader = zip.OpenEntry(zip.FindFile(name), opened);
    EXPECT_TRUE(reader);
    if (!reader || !reader->Seek(offset)) {
        return {};
    }
    TBytes got(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = reader->Read(got.data() + done, count - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    got.resize(done);
    if (result != nullptr) {
        *result = reader->Result();
    }
    return got;
}

// A publication with two stored media entries (the second a whole number of checkpoints
// long) and an index of the given bytes.
struct TBook {
    TBytes Film = RandomBytes(12 * kStep + 333, 31);
    TBytes Even = RandomBytes(8 * kStep, 32);

    TKeyTable FilmTable() const { return TrueTable(1, "site/film.webm", Film); }
    TKeyTable EvenTable() const { return TrueTable(2, "site/even.bin", Even); }
    TBytes TrueIndex() const { return EncodeKeyIndex({FilmTable(), EvenTable()}); }

    TBytes Archive(const TBytes& index, bool encrypted = true) const {
        return BuildZip({Plain("qm-config", "[Quillmark]\r\n"), Stored("site/film.webm", Film),
                         Stored("site/even.bin", Even), IndexEntry(index, encrypted)});
    }
};

TEST(ZipKeyIndex, SeededStatesReadEveryOffsetOfTheTable) {
    const TBook book;
    const TBytes archive = book.Archive(book.TrueIndex());
    const TZipFile zip(archive, kPass);
    EXPECT_EQ(zip.CheckpointsHeld(), 0u) << "the index is read when it is needed, not at once";
    TZipResult result = TZipResult::Ok;
    zip.OpenEntry(zip.FindFile(u"qm-config"), result);
    EXPECT_EQ(zip.CheckpointsHeld(), 0u);
    zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
    EXPECT_EQ(zip.CheckpointsHeld(), 12u) << "only the opened entry's states go to the store";

    const std::uint64_t size = book.Film.size();
    for (const std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{1}, kStep - 1, kStep, kStep + 1, 6 * kStep - 1, 6 * kStep,
          12 * kStep - 1, 12 * kStep, size - 1, size}) {
        for (const std::size_t count :
             {std::size_t{1}, std::size_t{1000}, std::size_t{kStep + 3}}) {
            EXPECT_EQ(ReadAt(zip, u"site/film.webm", offset, count),
                      Slice(book.Film, offset, count))
                << offset << " " << count;
        }
    }
    // Past the end: refused.
    TZipResult opened = TZipResult::Ok;
    const auto reader = zip.OpenEntry(zip.FindFile(u"site/film.webm"), opened);
    EXPECT_FALSE(reader->Seek(size + 1));
    // From a late state to the end, the CRC-32 it carries checks out.
    EXPECT_EQ(ReadAt(zip, u"site/film.webm", 11 * kStep + 5, size, &result),
              Slice(book.Film, 11 * kStep + 5, size));
    EXPECT_EQ(result, TZipResult::Ok);

    // The last state stands at the very end of an entry that fills its checkpoints.
    zip.PrepareSeeks(zip.FindFile(u"site/even.bin"));
    EXPECT_EQ(zip.CheckpointsHeld(), 20u);
    EXPECT_EQ(ReadAt(zip, u"site/even.bin", 8 * kStep - 10, 100, &result),
              Slice(book.Even, 8 * kStep - 10, 10));
    EXPECT_EQ(result, TZipResult::Ok);
    EXPECT_EQ(ReadAt(zip, u"site/even.bin", 8 * kStep, 100, &result), TBytes{});
    EXPECT_EQ(result, TZipResult::Ok);
}

// An index whose tables name their entries rightly but hold wrong states (a packer's mistake,
// or a crafted one): each seeded state is checked against the stretch before it before its
// first use, so a wrong one is caught, the entry's seed is dropped and its states are learnt by
// reading. Every range comes back right, and a read to the end checks out.
TEST(ZipKeyIndex, AWrongStateIsCaughtBeforeItsFirstUse) {
    const TBook book;
    struct TCase {
        const char* What;
        std::function<void(TKeyTable&)> Spoil;
    };
    const TCase cases[] = {
        {"a wrong key at checkpoint 6", [](TKeyTable& t) { t.Points[5].Keys.Key2 ^= 1; }},
        {"a wrong CRC-32 at checkpoint 6", [](TKeyTable& t) { t.Points[5].Crc ^= 1; }},
        {"a wrong first state", [](TKeyTable& t) { t.Points[0].Keys.Key0 ^= 0x100; }},
        {"a wrong last state", [](TKeyTable& t) { t.Points.back().Keys.Key1 ^= 1; }},
        {"every state a checkpoint late",
         [](TKeyTable& t) { std::rotate(t.Points.begin(), t.Points.begin() + 1, t.Points.end()); }},
    };
    const std::uint64_t size = book.Film.size();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TKeyTable film = book.FilmTable();
        c.Spoil(film);
        const TBytes archive = book.Archive(EncodeKeyIndex({film, book.EvenTable()}));
        const TZipFile zip(archive, kPass);
        for (const std::uint64_t offset : {6 * kStep + 10, 5 * kStep + 10, 11 * kStep + 5,
                                           kStep + 1, 12 * kStep + 1, 7 * kStep + 10}) {
            EXPECT_EQ(ReadAt(zip, u"site/film.webm", offset, 100), Slice(book.Film, offset, 100))
                << offset;
        }
        TZipResult result = TZipResult::Damaged;
        EXPECT_EQ(ReadAt(zip, u"site/film.webm", 6 * kStep, size, &result),
                  Slice(book.Film, 6 * kStep, size));
        EXPECT_EQ(result, TZipResult::Ok);
        // The route's way: the walk learns the states again; ranges stay right.
        zip.PrepareSeeks(zip.FindFile(u"site/film.webm"));
        EXPECT_EQ(ReadAt(zip, u"site/film.webm", 9 * kStep + 7, 50),
                  Slice(book.Film, 9 * kStep + 7, 50));
        EXPECT_EQ(Extract(zip, u"site/film.webm").Bytes, book.Film);
        EXPECT_EQ(ReadAt(zip, u"site/even.bin", 3 * kStep + 1, 50),
                  Slice(book.Even, 3 * kStep + 1, 50));
    }
}

// Long reads decrypt four lanes side by side, each from the state at its start: with a right
// index, a spoiled state anywhere, no index, and damaged data, the bytes are the film's, and
// damage still ends in its error.
TEST(ZipKeyIndex, LongReadsInLanesGiveTheRightBytes) {
    const TBook book;
    const std::uint64_t size = book.Film.size();
    // Reads from a checkpoint, a byte before and after one, and over the entry's end.
    const std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
        {0, static_cast<std::size_t>(size)},
        {0, 4 * kStep},
        {kStep + 1, 5 * kStep + 7},
        {7 * kStep, static_cast<std::size_t>(size)},
        {3 * kStep - 1, 6 * kStep}};
    std::vector<std::function<void(TKeyTable&)>> spoils = {[](TKeyTable&) {}};
    for (std::size_t at = 0; at < 12; ++at) {
        spoils.push_back([at](TKeyTable& t) { t.Points[at].Keys.Key1 ^= 1; });
        spoils.push_back([at](TKeyTable& t) { t.Points[at].Crc ^= 1; });
    }
    for (std::size_t s = 0; s < spoils.size(); ++s) {
        TKeyTable film = book.FilmTable();
        spoils[s](film);
        const TBytes archive = book.Archive(EncodeKeyIndex({film, book.EvenTable()}));
        const TZipFile zip(archive, kPass);
        for (const auto& [offset, count] : reads) {
            TZipResult result = TZipResult::Damaged;
            EXPECT_EQ(ReadAt(zip, u"site/film.webm", offset, count, &result),
                      Slice(book.Film, offset, count))
                << s << " " << offset << " " << count;
            EXPECT_EQ(result, TZipResult::Ok) << s << " " << offset << " " << count;
        }
        if (s == 0) {
            EXPECT_EQ(zip.CheckpointsHeld(), 12u) << "the right seed stays whole";
        }
    }

    // Without an index, the states learnt by one reader serve the next one's lanes.
    const TBytes bare = BuildZip({Stored("site/film.webm", book.Film)});
    const TZipFile learnt(bare, kPass);
    for (int round = 0; round < 2; ++round) {
        TZipResult result = TZipResult::Damaged;
        EXPECT_EQ(ReadAt(learnt, u"site/film.webm", 0, static_cast<std::size_t>(size), &result),
                  book.Film);
        EXPECT_EQ(result, TZipResult::Ok);
    }

    // A changed byte in the first lane and in the last, and a wrong CRC-32 in the directory.
    for (const std::uint64_t flip : {2 * kStep + 5, 10 * kStep + 5}) {
        TBytes archive = book.Archive(book.TrueIndex());
        // The data lies after the film's local header, its name and the encryption header.
        const std::size_t dataAt =
            static_cast<std::size_t>(TZipFile(archive, kPass).Entry(1).LocalHeaderOffset) + 30 +
            std::string("site/film.webm").size() + 12;
        archive[dataAt + flip] ^= 0x40;
        const TZipFile zip(archive, kPass);
        TZipResult result = TZipResult::Ok;
        const TBytes got =
            ReadAt(zip, u"site/film.webm", 0, static_cast<std::size_t>(size), &result);
        EXPECT_EQ(result, TZipResult::CrcMismatch) << flip;
        EXPECT_TRUE(got.empty()) << flip;
    }
    TRawEntry wrongCrc = Stored("site/film.webm", book.Film);
    wrongCrc.ClaimedCrc = 1234;
    const TBytes archive = BuildZip({wrongCrc});
    const TZipFile zip(archive, kPass);
    ReadAt(zip, u"site/film.webm", 0, static_cast<std::size_t>(size)); // learns the states
    TZipResult result = TZipResult::Ok;
    EXPECT_TRUE(ReadAt(zip, u"site/film.webm", 0, static_cast<std::size_t>(size), &result).empty());
    EXPECT_EQ(result, TZipResult::CrcMismatch);
}

// A right seed costs a seek one stretch of checking, once per state.
TEST(ZipKeyIndex, ARightStateIsCheckedOnceAndKept) {
    const TBook book;
    const TBytes archive = book.Archive(book.TrueIndex());
    const TZipFile zip(archive, kPass);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ReadAt(zip, u"site/film.webm", 6 * kStep + 10, 100),
                  Slice(book.Film, 6 * kStep + 10, 100));
    }
    EXPECT_EQ(zip.CheckpointsHeld(), 12u) << "the seed stays whole";
}

// Damaged indexes are ignored whole: the store learns the states by reading, as without one.
TEST(ZipKeyIndex, DamagedIndexesAreIgnored) {
    const TBook book;
    const TBytes good = book.TrueIndex();
    const std::size_t firstCount = 12 + 4 + 2 + std::string("site/film.webm").size() + 8 + 4 + 4;
    const std::size_t firstPoint = firstCount + 4;
    struct TCase {
        const char* what;
        std::function<void(TBytes&)> damage;
        bool encrypted = true;
    };
    const auto put32 = [](TBytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    const TCase cases[] = {
        {"empty", [](TBytes& b) { b.clear(); }},
        {"cut short", [](TBytes& b) { b.pop_back(); }},
        {"cut in its header", [](TBytes& b) { b.resize(10); }},
        {"another magic", [](TBytes& b) { b[0] = 'X'; }},
        {"version 2", [](TBytes& b) { b[4] = 2; }},
        {"unknown flags", [](TBytes& b) { b[6] = 1; }},
        {"tables past the bytes", [&](TBytes& b) { put32(b, 8, 0xFFFFFFFF); }},
        {"points past the bytes", [&](TBytes& b) { put32(b, firstCount, 0xFFFFFFFF); }},
        {"more points than the entry holds",
         [&](TBytes& b) {
             TKeyTable film = book.FilmTable();
             film.Points.push_back(film.Points.back());
             b = EncodeKeyIndex({film, book.EvenTable()});
         }},
        {"a misplaced offset", [&](TBytes& b) { b[firstPoint] += 1; }},
        {"a byte left over", [](TBytes& b) { b.push_back(0); }},
        {"two tables for one entry",
         [&](TBytes& b) {
             b = EncodeKeyIndex({book.FilmTable(), book.FilmTable()});
         }},
        {"larger than the runtime reads", [](TBytes& b) { b.resize(kMaxKeyIndexSize + 1); }},
        {"in the clear", [](TBytes&) {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TBytes index = good;
        c.damage(index);
        const TBytes archive = book.Archive(index, c.encrypted);
        const TZipFile zip(archive, kPass);
        TZipResult result = TZipResult::Ok;
        zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
        zip.OpenEntry(zip.FindFile(u"site/even.bin"), result);
        EXPECT_EQ(zip.CheckpointsHeld(), 0u);
        EXPECT_EQ(ReadAt(zip, u"site/film.webm", 12 * kStep + 7, 100, &result),
                  Slice(book.Film, 12 * kStep + 7, 100));
        EXPECT_EQ(result, TZipResult::Ok);
        EXPECT_EQ(zip.CheckpointsHeld(), 12u) << "learnt by reading";
    }
}

// A table whose entry is not the one the archive holds is left out; the others are used.
TEST(ZipKeyIndex, TablesOfOtherEntriesAreLeftOut) {
    const TBook book;
    struct TCase {
        const char* what;
        std::function<void(TKeyTable&)> change;
    };
    const TCase cases[] = {
        {"the settings entry's index", [](TKeyTable& t) { t.Index = 0; }},
        {"an index past the entries", [](TKeyTable& t) { t.Index = 99; }},
        {"another letter case", [](TKeyTable& t) { t.Name = "site/Film.webm"; }},
        {"another size", [](TKeyTable& t) { t.Size += 1; }},
        {"another CRC-32", [](TKeyTable& t) { t.Crc32 ^= 1; }},
        {"another interval", [](TKeyTable& t) { t.Interval = kStep / 2; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TKeyTable film = book.FilmTable();
        c.change(film);
        const TBytes archive = book.Archive(EncodeKeyIndex({film, book.EvenTable()}));
        const TZipFile zip(archive, kPass);
        TZipResult result = TZipResult::Ok;
        zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
        EXPECT_EQ(zip.CheckpointsHeld(), 0u);
        zip.OpenEntry(zip.FindFile(u"site/even.bin"), result);
        EXPECT_EQ(zip.CheckpointsHeld(), 8u);
        EXPECT_EQ(ReadAt(zip, u"site/film.webm", 9 * kStep + 3, 100),
                  Slice(book.Film, 9 * kStep + 3, 100));
    }
}

class TMemorySource final : public Tools::IByteSource {
public:
    explicit TMemorySource(const TBytes& data) : FData(data) {}
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
        count = std::min(count, FData.size() - FAt);
        std::copy_n(FData.begin() + static_cast<std::ptrdiff_t>(FAt), count, buffer);
        FAt += count;
        return count;
    }

private:
    const TBytes& FData;
    std::size_t FAt = 0;
};

// The packer keeps the states of stored entries from the threshold on as it encrypts them,
// whether an entry goes whole or in pieces, and writes them after the last entry.
TEST(ZipKeyIndex, ThePackerIndexesStoredEntriesAsItEncryptsThem) {
    const TBytes whole = RandomBytes(kKeyIndexFrom + 5, 41);
    const TBytes pieces = RandomBytes(3 * kKeyIndexFrom + 7, 42);
    const TBytes small = RandomBytes(kKeyIndexFrom - 1, 43);
    const TBytes page = CompressibleBytes(2 * kKeyIndexFrom);
    const std::vector<std::pair<std::string, const TBytes*>> files = {{"site/a.webm", &whole},
                                                                      {"site/b.webm", &pieces},
                                                                      {"site/c.bin", &small},
                                                                      {"site/page.html", &page}};
    std::vector<Tools::TZipSourceEntry> entries(1);
    entries[0].Name = "qm-config";
    entries[0].AlwaysDeflate = true;
    entries[0].ExternalAttributes = 0;
    entries[0].Load = [] { return Bytes("[Quillmark]\r\n"); };
    for (const auto& [name, data] : files) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        entry.Size = data->size();
        entry.Open = [data] { return std::make_unique<TMemorySource>(*data); };
        entries.push_back(std::move(entry));
    }
    Tools::TZipWriterOptions options;
    options.StreamFrom = 2 * kKeyIndexFrom; // b.webm and the page go in pieces

    Tools::TVectorSink sink;
    Tools::WriteZipArchive(entries, kPass, sink, options);
    const TZipFile zip(sink.Bytes, kPass);
    ASSERT_EQ(zip.Count(), 6);
    const TZipEntry& index = zip.Entry(5);
    EXPECT_EQ(index.Name, kKeyIndexEntry);
    EXPECT_EQ(index.Method, 8);
    EXPECT_TRUE(index.Encrypted());
    EXPECT_EQ(index.ExternalAttributes, 0u);
    const TExtracted bytes = Extract(zip, kKeyIndexEntry);
    ASSERT_EQ(bytes.Result, TZipResult::Ok);
    const TKeyIndex tables = ParseKeyIndex(bytes.Bytes, zip);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables.at(1).size(), whole.size() / kStep);
    EXPECT_EQ(tables.at(2).size(), pieces.size() / kStep);

    const std::pair<std::u16string_view, const TBytes*> indexed[] = {{u"site/a.webm", &whole},
                                                                     {u"site/b.webm", &pieces}};
    for (const auto& [name, data] : indexed) {
        SCOPED_TRACE(Shared::Utf16ToUtf8(name));
        const std::uint64_t size = data->size();
        for (const std::uint64_t offset :
             {kStep - 1, kStep, 9 * kStep + 1, (size / kStep) * kStep, size - 1}) {
            EXPECT_EQ(ReadAt(zip, name, offset, 3000), Slice(*data, offset, 3000)) << offset;
        }
        TZipResult result = TZipResult::Ok;
        EXPECT_EQ(ReadAt(zip, name, size - kStep - 9, size, &result),
                  Slice(*data, size - kStep - 9, size));
        EXPECT_EQ(result, TZipResult::Ok);
    }
    EXPECT_EQ(zip.CheckpointsHeld(), tables.at(1).size() + tables.at(2).size());

    // Turned off, or with nothing to index, the archive ends with its last file.
    options.KeyIndexFrom = 0;
    Tools::TVectorSink none;
    Tools::WriteZipArchive(entries, kPass, none, options);
    EXPECT_EQ(TZipFile(none.Bytes, kPass).Count(), 5);
    options.KeyIndexFrom = kKeyIndexFrom;
    entries.resize(1);
    Tools::TVectorSink settingsOnly;
    Tools::WriteZipArchive(entries, kPass, settingsOnly, options);
    EXPECT_EQ(TZipFile(settingsOnly.Bytes, kPass).Count(), 1);
}

// The name is the program's own: a folder's file of that name at the top is left out, one
// under the root folder is the publication's.
TEST(ZipKeyIndex, AFoldersOwnKeyIndexFileIsLeftOut) {
#ifdef _WIN32
    GTEST_SKIP() << "the packer collects folders on the build machine only";
#else
    TTempFolder folder;
    WriteFile(folder / "pub/qm-config", Bytes("[Quillmark]\n"));
    WriteFile(folder / "pub/QM-Keys", Bytes("not states"));
    WriteFile(folder / "pub/site/qm-keys", Bytes("a page's file"));
    const Tools::TPublication publication = Tools::CollectPublication(folder / "pub");
    std::vector<std::string> names;
    for (const auto& entry : publication.Entries) {
        names.push_back(entry.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"qm-config", "site/qm-keys"}));
    ASSERT_EQ(publication.Warnings.size(), 1u);
    EXPECT_EQ(publication.Warnings[0],
              "QM-Keys is a name of the program's own; the file is left out");
#endif
}

} // namespace
