/*
 * Tests TZipEntryReader, which streams one ZIP entry (stored or deflated, plain or encrypted) with
 * seeking, together with the checkpoint store and background walk that let a seek resume
 * mid-entry. Archives are built in memory with the ZipFixtures helpers and opened through TZipFile
 * with a passphrase. Readers come from OpenEntry, or from MakeDeflatedReader over a raw
 * TZipEntryData. Each reader's bytes are compared with slices of the source data, and Result() is
 * checked after the last read, since damage shows only as an error state and a short stream. The
 * last test builds a 1 GiB archive file by hand to measure the memory held while reading.
 */
#include "shared/ZipEntryReader.h"
#include "ZipFixtures.h"
#include "shared/Attachment.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <zlib.h>

using namespace Quillmark::Platform;
using namespace QmTest;

namespace {

// The passphrase every encrypted fixture entry is written with, and every TZipFile here opens with
// except the wrong-passphrase case.
constexpr std::string_view kPass = "Reader-test-pass-phrase-0123456789ab";
// Spacing between checkpoints, in bytes of entry data; the offsets below are built around its
// multiples.
constexpr std::uint64_t kStep = kCheckpointSpacing;

// Five checkpoint steps and a bit, so that the last step is a partial one.
TBytes EntryData() {
    // Seed 21 keeps the data the same on each run; the extra 1234 bytes make the last step
    // partial.
    TBytes data = RandomBytes(5 * kStep + 1234, 21);
    // Compressible stretches, so that deflate output and input positions drift apart.
    std::fill(data.begin() + 70000, data.begin() + 150000, 'a');
    return data;
}

TRawEntry Encrypted(std::string_view name, const TBytes& data, std::uint16_t method) {
    TRawEntry entry = Plain(name, "");
    entry.Data = data;
    entry.Method = method;
    // In ZIP general-purpose flags, bit 0 marks encryption and bit 3 a trailing data descriptor;
    // the deflated form also sets bit 1, a deflate option bit.
    entry.Flags = method == 8 ? 0x000B : 0x0009;
    entry.Passphrase = std::string(kPass);
    return entry;
}

// Fails the test if the seek is refused, then trims the buffer to what Read delivered, so a read
// near the end gives a shorter result.
TBytes ReadAt(TZipEntryReader& reader, std::uint64_t offset, std::size_t count) {
    EXPECT_TRUE(reader.Seek(offset)) << offset;
    TBytes got(count);
    got.resize(reader.Read(got.data(), count));
    return got;
}

// Clamps both the offset and the end to the data, matching what a reader returns past its end: an
// offset beyond the size gives an empty slice.
TBytes Slice(const TBytes& data, std::uint64_t offset, std::size_t count) {
    const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data.size()));
    return TBytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), from + count)));
}

std::unique_ptr<TZipEntryReader> Open(const TZipFile& zip, std::u16string_view name) {
    TZipResult result = TZipResult::Ok;
    // FindFile's index is passed straight on; a result other than Ok is reported, but the reader,
    // possibly null, is still returned.
    auto reader = zip.OpenEntry(zip.FindFile(name), result);
    EXPECT_EQ(result, TZipResult::Ok);
    return reader;
}

// A read shorter than piece is taken as the end; when the size is an exact multiple of piece, one
// more read that returns 0 ends it.
TBytes ReadToEnd(TZipEntryReader& reader, std::size_t piece) {
    TBytes all;
    TBytes buffer(piece);
    for (;;) {
        const std::size_t got = reader.Read(buffer.data(), piece);
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < piece) {
            return all;
        }
    }
}

// The parameter is the compression method: 0 for stored, 8 for deflated.
class ReaderRandomAccess : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ReaderRandomAccess, EveryOffsetOfTheTableReadsTheRightBytes) {
    const TBytes data = EntryData();
    const TBytes archive = BuildZip({Encrypted("media.webm", data, GetParam())});
    const TZipFile zip(archive, kPass);
    const std::uint64_t size = data.size();
    // The table has a duplicate (3*kStep twice), backward jumps (2*kStep after 3*kStep, 7 after
    // size), offsets one either side of step bounds, and size itself, where a read gives nothing.
    const std::vector<std::uint64_t> offsets = {
        0,         1,         kStep - 1, kStep, kStep + 1, 3 * kStep - 1, 3 * kStep, 3 * kStep,
        2 * kStep, 5 * kStep, size - 1,  size,  7,         4 * kStep + 9};
    // One reader goes through the table in its order, back and forth; a fresh reader per
    // offset starts from the checkpoints the others left.
    const auto shared = Open(zip, u"media.webm");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->Size(), size);
    for (const std::uint64_t offset : offsets) {
        // Unless the end comes first, kStep + 3 bytes from any offset crosses at least one
        // checkpoint bound.
        for (const std::size_t count :
             {std::size_t{1}, std::size_t{1000}, std::size_t{kStep + 3}}) {
            EXPECT_EQ(ReadAt(*shared, offset, count), Slice(data, offset, count))
                << offset << " " << count;
            // Position advances by the bytes read, capped at size: at size - 1, a 1000-byte read
            // leaves it at size.
            EXPECT_EQ(shared->Position(), std::min<std::uint64_t>(offset + count, size));
            // A new reader per case may find checkpoints left in the archive by earlier readers,
            // so resuming from them is checked too.
            const auto fresh = Open(zip, u"media.webm");
            EXPECT_EQ(ReadAt(*fresh, offset, count), Slice(data, offset, count))
                << offset << " " << count;
            EXPECT_EQ(fresh->Result(), TZipResult::Ok);
        }
    }
    EXPECT_EQ(shared->Result(), TZipResult::Ok);
    // Past the end: refused, the position stays.
    EXPECT_FALSE(shared->Seek(size + 1));
    // The last read was kStep + 3 bytes from 4*kStep + 9, ending at 5*kStep + 12. That is below
    // the size of 5*kStep + 1234, so the refused seek must leave the position there.
    EXPECT_EQ(shared->Position(), std::min<std::uint64_t>(4 * kStep + 9 + kStep + 3, size));
    // From a late checkpoint to the end, the CRC-32 is still checked.
    const auto late = Open(zip, u"media.webm");
    // Starting past the fourth checkpoint, the reader has to carry the CRC-32 of the earlier bytes
    // from a checkpoint to reach Ok at the end.
    ASSERT_TRUE(late->Seek(4 * kStep + 1));
    EXPECT_EQ(ReadToEnd(*late, 777), Slice(data, 4 * kStep + 1, size));
    EXPECT_EQ(late->Result(), TZipResult::Ok);
}

// The name generator gives each instance a readable suffix in place of gtest's default parameter
// index.
INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, ReaderRandomAccess, ::testing::Values(0, 8),
                         [](const ::testing::TestParamInfo<std::uint16_t>& param) {
                             return param.param == 0 ? "Stored" : "Deflated";
                         });

TEST(ZipEntryReader, ReadsInOrderInAnyPieceSize) {
    const TBytes data = EntryData();
    TRawEntry plainStored = Plain("plain.bin", "");
    plainStored.Data = data;
    // Plain copies of the same data, unencrypted, under both methods; the two empty entries check
    // that a zero-length entry opens and ends at once.
    TRawEntry plainDeflated = plainStored;
    plainDeflated.Name = Bytes("plain.z");
    plainDeflated.Method = 8;
    const TBytes archive =
        BuildZip({Encrypted("stored.bin", data, 0), Encrypted("deflated.bin", data, 8), plainStored,
                  plainDeflated, Encrypted("empty.bin", {}, 0), Encrypted("empty.z", {}, 8)});
    const TZipFile zip(archive, kPass);
    for (const auto* name : {u"stored.bin", u"deflated.bin", u"plain.bin", u"plain.z"}) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{4093}, std::size_t{kStep}, std::size_t{1} << 20}) {
            // Reading one byte at a time is slow over the whole entry, so only the encrypted
            // stored entry does it.
            if (piece == 1 && std::u16string_view(name) != u"stored.bin") {
                continue; // byte by byte once is enough
            }
            const auto reader = Open(zip, name);
            EXPECT_EQ(ReadToEnd(*reader, piece), data) << piece;
            EXPECT_EQ(reader->Result(), TZipResult::Ok);
            // Once the end is reached, another read gives nothing.
            std::uint8_t more = 0;
            EXPECT_EQ(reader->Read(&more, 1), 0u);
        }
    }
    for (const auto* name : {u"empty.bin", u"empty.z"}) {
        const auto reader = Open(zip, name);
        EXPECT_EQ(reader->Size(), 0u);
        EXPECT_EQ(ReadToEnd(*reader, 10), TBytes{});
        EXPECT_EQ(reader->Result(), TZipResult::Ok);
    }
}

// Damage shows as an error state: the piece that would end the entry is withheld, and
// nothing after it comes.
TEST(ZipEntryReader, DamagedEntriesEndInAnErrorState) {
    const TBytes data = EntryData();
    struct TCase {
        const char* Label;
        std::uint16_t Method;
        std::function<void(TRawEntry&)> Damage;
        TZipResult Expected;
    };
    // Each case breaks one header claim: the CRC-32, the uncompressed size set a little above or
    // below the real one, or the compressed size cut to half the deflated data.
    const std::vector<TCase> cases = {
        {"stored CRC", 0, [](TRawEntry& e) { e.ClaimedCrc = 1234; }, TZipResult::CrcMismatch},
        {"deflated CRC", 8, [](TRawEntry& e) { e.ClaimedCrc = 1234; }, TZipResult::CrcMismatch},
        {"claims more", 8,
         [&](TRawEntry& e) { e.ClaimedSize = static_cast<std::int64_t>(data.size()) + 10; },
         TZipResult::Damaged},
        {"claims less", 8,
         [&](TRawEntry& e) { e.ClaimedSize = static_cast<std::int64_t>(data.size()) - 10; },
         TZipResult::Damaged},
        {"data cut", 8,
         [&](TRawEntry& e) {
             e.ClaimedCompressedSize = static_cast<std::int64_t>(Deflate(data).size()) / 2;
         },
         TZipResult::Damaged},
    };
    for (const auto& c : cases) {
        TRawEntry entry = Encrypted("x", data, c.Method);
        c.Damage(entry);
        const TBytes archive = BuildZip({entry});
        const TZipFile zip(archive, kPass);
        TZipResult opened = TZipResult::Ok;
        // Opening succeeds despite the damage, which is found only while reading.
        const auto reader = zip.OpenEntry(0, opened);
        ASSERT_TRUE(reader) << c.Label;
        const TBytes got = ReadToEnd(*reader, 4096);
        EXPECT_EQ(reader->Result(), c.Expected) << c.Label;
        // The reader withholds the final piece, so it never reaches its claimed size; what it does
        // give is still a correct prefix of the data.
        EXPECT_LT(got.size(), reader->Size()) << c.Label;
        EXPECT_EQ(got, Slice(data, 0, got.size())) << c.Label;
        std::uint8_t more = 0;
        EXPECT_EQ(reader->Read(&more, 1), 0u) << c.Label;
        // Whole extraction by name fails on the same damage.
        EXPECT_NE(Extract(zip, u"x").Result, TZipResult::Ok) << c.Label;
    }

    // Deflate data changed in the middle: an error at some point, never a crash.
    TRawEntry flipped = Encrypted("x", data, 8);
    TBytes archive = BuildZip({flipped});
    // 30 bytes of local header, 1 byte for the name "x" and 12 bytes of encryption header put this
    // byte 2000 bytes into the deflate data.
    archive[30 + 1 + 12 + 2000] ^= 0x55;
    const TZipFile zip(archive, kPass);
    const auto reader = Open(zip, u"x");
    const TBytes got = ReadToEnd(*reader, 4096);
    EXPECT_NE(reader->Result(), TZipResult::Ok);
    EXPECT_LT(got.size(), data.size());

    TZipResult result = TZipResult::Ok;
    const TBytes stored = BuildZip({Encrypted("x", data, 0)});
    // The same archive under another passphrase fails at open, with WrongPassphrase and no reader.
    const TZipFile wrong(stored, "wrong pass phrase");
    EXPECT_FALSE(wrong.OpenEntry(0, result));
    EXPECT_EQ(result, TZipResult::WrongPassphrase);
    // Index 1 is past the archive's only entry.
    EXPECT_FALSE(wrong.OpenEntry(1, result));
    EXPECT_EQ(result, TZipResult::NotFound);
}

// A claimed size is a limit: the output grows as the data comes, and stops at the claim.
// Large encrypted deflate data is decrypted ahead on a second thread: the same bytes in any
// piece size, going back starts it again, damage still ends in an error, and a reader that
// goes mid-way stops it.
TEST(ZipEntryReader, LargeEncryptedDeflateDataReadsTheSameAheadOfInflate) {
    TBytes data = RandomBytes(3 << 20, 23);
    // 800000 compressible bytes inside 3 MiB of random data still leave over 1 MiB of deflate
    // data, which the assertion below requires.
    std::fill(data.begin() + 100000, data.begin() + 900000, 'q');
    ASSERT_GT(Deflate(data).size(), std::size_t{1} << 20) << "large enough to go ahead";
    const TBytes archive = BuildZip({Encrypted("big.z", data, 8)});
    const TZipFile zip(archive, kPass);
    for (const std::size_t piece : {std::size_t{4093}, std::size_t{1} << 20}) {
        const auto reader = Open(zip, u"big.z");
        EXPECT_EQ(ReadToEnd(*reader, piece), data) << piece;
        EXPECT_EQ(reader->Result(), TZipResult::Ok) << piece;
    }
    const auto reader = Open(zip, u"big.z");
    EXPECT_EQ(ReadAt(*reader, 2500000, 1000), Slice(data, 2500000, 1000));
    // Going back from 2500000 to 1000 restarts decryption and inflation from the start of the
    // entry.
    EXPECT_EQ(ReadAt(*reader, 1000, 5000), Slice(data, 1000, 5000)) << "back to the start";
    // Only 100 bytes remain after data.size() - 100, so the expected slice is 100 bytes long.
    EXPECT_EQ(ReadAt(*reader, data.size() - 100, 200), Slice(data, data.size() - 100, 200));
    EXPECT_EQ(reader->Result(), TZipResult::Ok);
    {
        // Destroyed at the end of this block after reading only 70000 bytes, while decryption
        // ahead may still be running.
        const auto left = Open(zip, u"big.z");
        EXPECT_EQ(ReadAt(*left, 0, 70000), Slice(data, 0, 70000));
    }

    // Both a cut compressed size and a wrong CRC-32 must end in their own error, after a correct
    // prefix.
    for (const bool cut : {false, true}) {
        TRawEntry entry = Encrypted("big.z", data, 8);
        if (cut) {
            entry.ClaimedCompressedSize = static_cast<std::int64_t>(Deflate(data).size()) / 2;
        } else {
            entry.ClaimedCrc = 1234;
        }
        const TBytes damaged = BuildZip({entry});
        const TZipFile broken(damaged, kPass);
        const auto damagedReader = Open(broken, u"big.z");
        const TBytes got = ReadToEnd(*damagedReader, 1 << 20);
        EXPECT_EQ(damagedReader->Result(), cut ? TZipResult::Damaged : TZipResult::CrcMismatch);
        EXPECT_LT(got.size(), data.size());
        EXPECT_EQ(got, Slice(data, 0, got.size()));
    }
}

// Both inflate engines over a table of entry sizes around their buffers' and the decrypt
// chunks' bounds (random bytes deflate to about their own size), plain and encrypted, in
// several piece sizes; and each cut short, claiming a byte less, and with a wrong CRC-32.
TEST(ZipEntryReader, BothInflateEnginesReadEverySizeAndCatchDamage) {
    // Sizes on both sides of 32 KiB, 48 KiB and 64 KiB, three times 48 KiB, and just above 1 MiB.
    const std::vector<std::size_t> sizes = {1,
                                            5000,
                                            32767,
                                            32769,
                                            48 * 1024 - 7,
                                            48 * 1024 + 7,
                                            64 * 1024 + 1,
                                            3 * 48 * 1024 + 5,
                                            (1 << 20) + 4097};
    // The key state derived from the passphrase alone. The data is encrypted from it directly,
    // with no 12-byte header, and the reader is given the same state.
    const TZipKeys::TState start = TZipKeys(kPass).State();
    for (const TInflateEngine engine : {TInflateEngine::Fastest, TInflateEngine::Zlib}) {
        for (const std::size_t size : sizes) {
            TBytes data = RandomBytes(size, static_cast<std::uint32_t>(size));
            // The first third is made compressible, so deflate output is shorter than the input.
            std::fill(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size / 3), 'z');
            const TBytes packed = Deflate(data);
            TBytes encrypted = packed;
            // The temporary TZipKeys is built from start, so start itself is left unchanged for
            // the entries below.
            TZipKeys(start).Encrypt(encrypted);
            for (const bool secret : {false, true}) {
                const std::string label = std::to_string(static_cast<int>(engine)) + " " +
                                          std::to_string(size) + (secret ? " encrypted" : "");
                TZipEntryData entry;
                // TZipEntryData only points at the bytes; packed and encrypted are kept for the
                // whole iteration in which readers use them.
                entry.Data = secret ? encrypted.data() : packed.data();
                entry.DataSize = packed.size();
                entry.Size = size;
                entry.Crc32 = Crc32(data);
                entry.Deflated = true;
                entry.Encrypted = secret;
                entry.Keys = start;
                for (const std::size_t piece :
                     {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
                    // Byte-by-byte reads are skipped for the large sizes to keep the run short.
                    if (piece == 1 && size > 70000) {
                        continue;
                    }
                    const auto reader = MakeDeflatedReader(entry, engine);
                    EXPECT_EQ(ReadToEnd(*reader, piece), data) << label << " " << piece;
                    EXPECT_EQ(reader->Result(), TZipResult::Ok) << label << " " << piece;
                }
                struct TDamage {
                    const char* Label;
                    std::function<void(TZipEntryData&)> Apply;
                    TZipResult Expected;
                };
                const std::vector<TDamage> damages = {
                    {"cut", [](TZipEntryData& e) { e.DataSize /= 2; }, TZipResult::Damaged},
                    {"claims less", [](TZipEntryData& e) { --e.Size; }, TZipResult::Damaged},
                    {"claims more", [](TZipEntryData& e) { ++e.Size; }, TZipResult::Damaged},
                    {"CRC", [](TZipEntryData& e) { e.Crc32 ^= 1; }, TZipResult::CrcMismatch},
                };
                for (const auto& damage : damages) {
                    TZipEntryData damaged = entry;
                    damage.Apply(damaged);
                    const auto reader = MakeDeflatedReader(damaged, engine);
                    const TBytes got = ReadToEnd(*reader, 4093);
                    EXPECT_EQ(reader->Result(), damage.Expected) << label << " " << damage.Label;
                    // For a 1-byte entry claiming one byte less, Size becomes 0. No result can be
                    // shorter than that, so only an empty result is allowed.
                    EXPECT_TRUE(got.size() < damaged.Size || got.empty())
                        << label << " " << damage.Label;
                    EXPECT_EQ(got, Slice(data, 0, got.size())) << label << " " << damage.Label;
                }
            }
        }
    }
}

TEST(ZipEntryReader, AClaimedSizeIsNeverAnAllocation) {
    const TBytes data = RandomBytes(4 << 20, 5);
    // A 4 MiB entry that claims 4000000000 bytes: neither extracting nor reading it may reserve
    // room for the claim.
    TRawEntry liar = Encrypted("qm-config", data, 8);
    liar.ClaimedSize = 4000000000;
    const TBytes archive = BuildZip({liar});
    const TZipFile zip(archive, kPass);
    Quillmark::Shared::TMemoryStream stream;
    EXPECT_EQ(zip.TryExtractToStream(u"qm-config", stream), TZipResult::Damaged);
    // Extraction writes nothing and keeps its capacity far below the claim.
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_LT(stream.Storage().capacity(), std::size_t{32} << 20);

    const auto reader = Open(zip, u"qm-config");
    // Size reports the claim as it stands, yet reading ends with Damaged when the data runs out,
    // after giving all 4 MiB.
    EXPECT_EQ(reader->Size(), 4000000000u);
    const TBytes got = ReadToEnd(*reader, 1 << 20);
    EXPECT_EQ(reader->Result(), TZipResult::Damaged);
    EXPECT_EQ(got, data);
    // The memory held stays under 1 MiB although the claim is near 4 GB.
    EXPECT_LT(reader->MemoryHeld(), std::size_t{1} << 20);
}

TEST(ZipEntryReader, ReadersOnSeveralThreadsShareTheArchive) {
    const TBytes data = EntryData();
    const TBytes archive = BuildZip({Encrypted("a.bin", data, 0), Encrypted("b.bin", data, 8)});
    const TZipFile zip(archive, kPass);
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeded by thread index, so each thread's offsets repeat from run to run.
            std::mt19937 random(static_cast<std::uint32_t>(t));
            for (int i = 0; i < 20; ++i) {
                TZipResult result = TZipResult::Ok;
                // Even-numbered threads read the stored entry and odd-numbered threads the
                // deflated one: four readers on one TZipFile at once.
                const auto reader = zip.OpenEntry(t % 2, result);
                const std::uint64_t offset = random() % data.size();
                if (!reader || ReadAt(*reader, offset, 5000) != Slice(data, offset, 5000)) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(ZipCheckpoints, PrefixesPerEntryWithinABoundedStore) {
    // Holds at most 4 checkpoints across all entries. Record takes an entry, a step index and a
    // checkpoint of keys and CRC. Nearest returns the index found for an offset, or 0 when there
    // is none.
    TZipCheckpointStore store(4);
    TZipCheckpoint point;
    EXPECT_EQ(store.Nearest(1, 10 * kStep, point), 0u);
    // Index 2 without index 1 would leave a gap, so it is refused.
    store.Record(1, 2, {{1, 2, 3}, 4}); // not after a known one
    EXPECT_EQ(store.Held(), 0u);
    store.Record(1, 1, {{1, 1, 1}, 1});
    store.Record(1, 2, {{2, 2, 2}, 2});
    // A repeated index keeps the first record, so Key0 below is still 2.
    store.Record(1, 2, {{9, 9, 9}, 9}); // known already
    EXPECT_EQ(store.Nearest(1, 10 * kStep, point), 2u);
    EXPECT_EQ(point.Keys.Key0, 2u);
    // 2*kStep - 1 lies in step 1, so the nearest is index 1, with its CRC of 1.
    EXPECT_EQ(store.Nearest(1, 2 * kStep - 1, point), 1u);
    EXPECT_EQ(point.Crc, 1u);
    EXPECT_EQ(store.Nearest(1, kStep - 1, point), 0u);

    store.Record(2, 1, {{5, 5, 5}, 5});
    store.Record(2, 2, {{6, 6, 6}, 6});
    // Entry 1's two checkpoints and entry 2's two fill the store.
    EXPECT_EQ(store.Held(), 4u);
    // Full: entry 1, used longest ago, makes room for entry 2.
    store.Record(2, 3, {{7, 7, 7}, 7});
    // Entry 1's two checkpoints are dropped together, leaving entry 2's three.
    EXPECT_EQ(store.Held(), 3u);
    EXPECT_EQ(store.Nearest(1, 10 * kStep, point), 0u);
    EXPECT_EQ(store.Nearest(2, 10 * kStep, point), 3u);
    // One entry alone stops at the bound.
    store.Record(2, 4, {{8, 8, 8}, 8});
    // Index 4 fills the store again. Index 5 is refused rather than evicting entry 2's own earlier
    // points, so Nearest stops at 4.
    store.Record(2, 5, {{9, 9, 9}, 9});
    EXPECT_EQ(store.Held(), 4u);
    EXPECT_EQ(store.Nearest(2, 10 * kStep, point), 4u);
}

// Waits, within a generous bound, for the background walk to keep want checkpoints.
bool WaitForCheckpoints(const TZipFile& zip, std::size_t want) {
    // Polls every 5 ms and gives up only after 60 seconds, to allow for a slow machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (zip.CheckpointsHeld() < want) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ZipCheckpointWalker, KeepsAStoredEntrysKeyStatesToItsEnd) {
    // 40 whole steps plus 777 bytes give one checkpoint per whole step, 40 for film.webm;
    // tune.ogg's 3 exact steps give 3.
    constexpr std::uint64_t kSteps = 40;
    const TBytes data = RandomBytes(kSteps * kStep + 777, 5);
    const TBytes other = RandomBytes(3 * kStep, 6);
    const TBytes archive = BuildZip({Encrypted("film.webm", data, 0), Encrypted("film.z", data, 8),
                                     Encrypted("tune.ogg", other, 0), Plain("page.html", "text")});
    const TZipFile zip(archive, kPass);
    // Deflated entries, and entries with nothing to walk, keep nothing.
    zip.PrepareSeeks(zip.FindFile(u"film.z"));
    // A plain entry, an index of -1 and an index one past the last entry are ignored; the exact
    // count of 43 below shows none of them added anything.
    zip.PrepareSeeks(zip.FindFile(u"page.html"));
    zip.PrepareSeeks(-1);
    zip.PrepareSeeks(zip.Count());
    zip.PrepareSeeks(zip.FindFile(u"film.webm"));
    ASSERT_TRUE(WaitForCheckpoints(zip, kSteps)) << zip.CheckpointsHeld();
    // The second entry's walk follows the first's.
    zip.PrepareSeeks(zip.FindFile(u"tune.ogg"));
    // The second walk waits its turn behind the first.
    ASSERT_TRUE(WaitForCheckpoints(zip, kSteps + 3)) << zip.CheckpointsHeld();
    EXPECT_EQ(zip.CheckpointsHeld(), kSteps + 3);
    // Readers resume from the walk's key states: a wrong state would give wrong bytes, and a
    // wrong CRC-32 a failure at the end.
    for (const std::uint64_t offset :
         {kSteps * kStep - 1, 17 * kStep, kStep + 5, std::uint64_t{0}}) {
        // Each reader starts fresh, so each seek has to resume from a checkpoint the walk left.
        const auto reader = Open(zip, u"film.webm");
        ASSERT_TRUE(reader);
        EXPECT_EQ(ReadAt(*reader, offset, 3000), Slice(data, offset, 3000)) << offset;
    }
    const auto late = Open(zip, u"film.webm");
    // Starting 100 bytes before the last checkpoint, reading to the end must still give the right
    // CRC-32.
    ASSERT_TRUE(late->Seek(kSteps * kStep - 100));
    EXPECT_EQ(ReadToEnd(*late, 4096), Slice(data, kSteps * kStep - 100, data.size()));
    EXPECT_EQ(late->Result(), TZipResult::Ok);
    const auto tune = Open(zip, u"tune.ogg");
    EXPECT_EQ(ReadAt(*tune, 2 * kStep + 1, 100), Slice(other, 2 * kStep + 1, 100));
}

// The walk's thread must not outlive the bytes it reads: they are freed right after the
// archive, while the walk of a long entry is still under way (the sanitizers see a late read).
TEST(ZipCheckpointWalker, StopsWhenTheArchiveGoes) {
    // 24 MiB is long enough that the walk is still under way when each round's archive goes, which
    // the check below asserts.
    const TBytes archive = BuildZip({Encrypted("long.webm", RandomBytes(24 << 20, 8), 0)});
    for (int round = 0; round < 3; ++round) {
        auto bytes = std::make_unique<TBytes>(archive);
        {
            const TZipFile zip(*bytes, kPass);
            zip.PrepareSeeks(0);
            // Rounds wait 0, 20 and 40 ms, so the archive goes at different points of the walk.
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
            // Confirms the walk has not finished, since otherwise stopping mid-way would not be
            // covered.
            EXPECT_LT(zip.CheckpointsHeld(), (24u << 20) / kStep) << "the walk ended too soon";
        }
        // Freed right after the archive's destructor, so a walk still reading would touch freed
        // memory.
        bytes.reset();
    }
}

#ifdef __linux__
// The resident size of the mapping that starts at address, from the kernel's own account.
std::uint64_t ResidentKiB(const void* address) {
    std::ifstream maps("/proc/self/smaps");
    std::ostringstream start;
    // Mapping lines in smaps begin with the start address in hex followed by a dash.
    start << std::hex << reinterpret_cast<std::uintptr_t>(address) << '-';
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        // rfind at position 0 matches only at the start of the line.
        if (line.rfind(start.str(), 0) == 0) {
            inside = true;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            // The first Rss line after the mapping's header belongs to that mapping; its value is
            // in kB.
            return std::stoull(line.substr(4));
        }
    }
    ADD_FAILURE() << "no mapping at " << address;
    return 0;
}
#endif

// 1 GiB of zeros deflated in pieces, without holding either whole.
TBytes DeflatedZeros(std::uint64_t size) {
    z_stream stream{};
    // Level 1 with negative window bits gives raw deflate without a zlib header, which is the form
    // ZIP entries hold.
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const TBytes zeros(1 << 20, 0);
    TBytes out;
    TBytes piece(1 << 20);
    for (std::uint64_t done = 0; done < size; done += zeros.size()) {
        // The last piece is flushed with Z_FINISH, so the stream gets its final block.
        const bool last = done + zeros.size() >= size;
        stream.next_in = const_cast<Bytef*>(zeros.data());
        // The final piece is shortened when size is not a multiple of 1 MiB.
        stream.avail_in = static_cast<uInt>(std::min<std::uint64_t>(zeros.size(), size - done));
        // Output is drained until a call leaves room in the out buffer, which shows deflate has
        // nothing more to give for this input.
        do {
            stream.next_out = piece.data();
            stream.avail_out = static_cast<uInt>(piece.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), piece.begin(),
                       piece.end() - static_cast<std::ptrdiff_t>(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// A stored entry of 1 GiB in a sparse file and an encrypted deflated one of 1 GiB, read in
// pieces: each reader holds the same few buffers from the first piece to the last, and the
// mapped archive does not stay resident behind them.
TEST(ZipEntryReader, AGibibyteEntryReadsInBoundedMemory) {
    constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
    const TBytes zeros(1 << 20, 0);
    // The CRC-32 of 1 GiB of zeros, built 1 MiB at a time; both entries claim it.
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < kSize; done += zeros.size()) {
        crc = libdeflate_crc32(crc, zeros.data(), zeros.size());
    }
    TRawEntry packed = Encrypted("film.z", {}, 8);
    packed.ClaimedCrc = crc;
    packed.ClaimedSize = static_cast<std::int64_t>(kSize);
    packed.Data = DeflatedZeros(kSize);
    // The flags from Encrypted still mark the entry as encrypted; the method byte is patched to 8
    // in both headers below.
    packed.Method = 0; // already deflated: written as it is, then marked deflated below
    TBytes tail = BuildZip({packed});

    // The stored entry's local header and its hole come first, then the deflated entry.
    TTempFolder folder;
    const std::string path = folder / "big.zip";
    TBytes head;
    // Local file header: signature, version 20, flags 0, method stored, time and date 0, CRC, both
    // sizes, and a name length of 8 with no extra field.
    Put32(head, 0x04034B50);
    Put16(head, 20);
    Put16(head, 0);
    Put16(head, 0);
    Put32(head, 0);
    Put32(head, crc);
    Put32(head, static_cast<std::uint32_t>(kSize));
    Put32(head, static_cast<std::uint32_t>(kSize));
    Put16(head, 8);
    Put16(head, 0);
    const TBytes name = Bytes("film.raw");
    head.insert(head.end(), name.begin(), name.end());
    // The tail archive is written at this offset, so everything after the hole moves by it; 1 GiB
    // plus the header still fits in 32 bits.
    const std::uint64_t shift = head.size() + kSize;
    {
        // Shift the small archive behind the hole: its directory offsets move with it.
        const std::size_t endRecord = tail.size() - 22;
        // The end record is taken as the last 22 bytes, its size with no comment. Its bytes 16 to
        // 19 hold the central directory's offset, little-endian.
        const std::uint32_t directoryOffset =
            static_cast<std::uint32_t>(tail[endRecord + 16] | (tail[endRecord + 17] << 8) |
                                       (tail[endRecord + 18] << 16) | (tail[endRecord + 19] << 24));
        TBytes directory(tail.begin() + directoryOffset, tail.begin() + endRecord);
        // Byte 10 of a central directory record is the compression method, and bytes 42 to 45 hold
        // the local header's offset.
        directory[10] = 8; // method: deflate
        const std::uint32_t movedOffset = static_cast<std::uint32_t>(shift);
        std::memcpy(directory.data() + 42, &movedOffset, 4);
        // Central directory record for the stored entry, whose local header is at offset 0.
        TBytes storedRecord;
        Put32(storedRecord, 0x02014B50);
        Put16(storedRecord, 20);
        Put16(storedRecord, 20);
        Put16(storedRecord, 0);
        Put16(storedRecord, 0);
        Put32(storedRecord, 0);
        Put32(storedRecord, crc);
        Put32(storedRecord, static_cast<std::uint32_t>(kSize));
        Put32(storedRecord, static_cast<std::uint32_t>(kSize));
        Put16(storedRecord, 8);
        // Extra field length, comment length, starting disk, internal attributes, and the two
        // halves of the external attributes.
        for (int i = 0; i < 6; ++i) {
            Put16(storedRecord, 0);
        }
        Put32(storedRecord, 0);
        storedRecord.insert(storedRecord.end(), name.begin(), name.end());
        TBytes local(tail.begin(), tail.begin() + directoryOffset);
        // Byte 8 of the local header is its compression method.
        local[8] = 8;
        TBytes end;
        Put32(end, 0x06054B50);
        Put32(end, 0);
        Put16(end, 2);
        Put16(end, 2);
        // The end record counts both entries and points past the moved local header to the two
        // directory records.
        Put32(end, static_cast<std::uint32_t>(storedRecord.size() + directory.size()));
        Put32(end, static_cast<std::uint32_t>(shift + local.size()));
        Put16(end, 0);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()),
                  static_cast<std::streamsize>(head.size()));
        // Seeking past the end leaves a hole that reads as zeros, so the stored entry's 1 GiB
        // matches the zero CRC without being written.
        out.seekp(static_cast<std::streamoff>(shift));
        for (const TBytes* part : {&local, &storedRecord, &directory, &end}) {
            out.write(reinterpret_cast<const char*>(part->data()),
                      static_cast<std::streamsize>(part->size()));
        }
    }
    std::string error;
    const auto mapped = TMappedFile::Open(path, error);
    ASSERT_TRUE(mapped) << error;
    // The callback lets the archive hand back mapped pages it has read through, so those pages
    // need not stay resident.
    const TZipFile zip(mapped->Bytes(), kPass, [&](const std::uint8_t* begin, std::size_t size) {
        mapped->Release(begin, size);
    });
    ASSERT_EQ(zip.Count(), 2);
    for (const auto* entryName : {u"film.raw", u"film.z"}) {
        const auto reader = Open(zip, entryName);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->Size(), kSize);
        TBytes piece(1 << 20);
        std::uint64_t total = 0;
        std::size_t mostHeld = 0;
        // Reads until a call returns nothing; total adds each count after its read, so the final 0
        // adds nothing.
        for (std::size_t got = 1; got > 0; total += got) {
            got = reader->Read(piece.data(), piece.size());
            mostHeld = std::max(mostHeld, reader->MemoryHeld());
        }
        EXPECT_EQ(total, kSize);
        EXPECT_EQ(reader->Result(), TZipResult::Ok) << "the CRC-32 over 1 GiB";
        // The peak held across every read stays within 256 KiB for both entries.
        EXPECT_LE(mostHeld, std::size_t{256} << 10);
#ifdef __linux__
        // The archive's pages read through do not stay counted against the process.
        EXPECT_LT(ResidentKiB(mapped->Bytes().data()), 16u << 10);
#endif
        // The last bytes again, from a late offset.
        EXPECT_EQ(ReadAt(*reader, kSize - 10, 100), TBytes(10, 0));
    }
}

} // namespace
