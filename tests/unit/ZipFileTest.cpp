/*
 * Checks the archive reader against encrypted and plain ZIP archives, both those written by the
 * external zip and 7z programs and those built byte by byte from raw entry descriptions whose
 * flags, sizes, offsets and extra fields can be set to lie. Each test opens a TZipFile over an
 * in-memory byte vector with a pass phrase and reads entries by name or index through Extract,
 * ExtractToStream, TryExtractToStream or an entry reader, then compares the bytes and the
 * TZipResult. The damage tests cut and change a sample archive everywhere. They require that
 * opening either throws EZipError or gives entries whose failed extraction writes nothing. Tests
 * that need an external program skip when it is absent.
 */
#include "shared/ZipFile.h"
#include "ZipFixtures.h"
#include "shared/Streams.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Quillmark::Platform;
using namespace Quillmark::Shared;
using namespace QmTest;

namespace {

// The pass phrase the tests open archives with; entries built or written as encrypted use it too.
constexpr std::string_view kPass = "Correct-Horse-Battery-Staple-0123456";

// Archives written now by other programs read back byte for byte. Info-ZIP sets flag bit 3
// (the check byte is the time's), 7-Zip does not (the check byte is the CRC's), so both
// header checks are met with real archives.
struct TWriterCase {
    // Becomes the instance's name suffix through the naming lambda of the instantiation.
    const char* Label;
    // Looked up with HaveProgram; when it is absent the case is skipped rather than failed.
    const char* Program;
    // Formatted into a 256-byte buffer with the pass phrase in place of %s, so the command must
    // fit there with it.
    const char* Command; // %s: pass phrase; run in the folder that holds the files
};

// Each instance runs the same round trip with a different program and compression level.
class OtherWriters : public ::testing::TestWithParam<TWriterCase> {};

// Covers an empty file, a one-byte file, large compressible and incompressible data and a
// non-ASCII name, packs them with the writer, then reads every file back by name.
TEST_P(OtherWriters, EveryEntryReadsBackByteForByte) {
    const TWriterCase& writer = GetParam();
    if (!HaveProgram(writer.Program)) {
        GTEST_SKIP() << writer.Program << " is not installed";
    }
    TTempFolder folder;
    const std::vector<std::pair<std::string, TBytes>> files = {
        {"empty.txt", {}},
        {"one.txt", Bytes("x")},
        {"site/index.html", CompressibleBytes(300000)},
        {"site/media/noise.bin", RandomBytes(200000, 7)},
        {"site/media/film.bin", RandomBytes(900000, 8)}, // inflated as a stream
        {"site/Caf\xC3\xA9 menu.htm", Bytes("caf\xC3\xA9")},
    };
    // Files go under in/ and the command runs there writing ../out.zip, so the archive holds only
    // these files and their folders.
    for (const auto& [name, data] : files) {
        WriteFile(folder / ("in/" + name), data);
    }
    char command[256];
    // The quotes around %s in each command keep the pass phrase one shell word.
    std::snprintf(command, sizeof command, writer.Command, std::string(kPass).c_str());
    ASSERT_TRUE(RunIn(folder / "in", command)) << command;

    const TBytes archive = ReadFile(folder / "out.zip");
    TZipFile zip(archive, kPass);
    int fileEntries = 0; // both writers add entries for the folders
    for (int i = 0; i < zip.Count(); ++i) {
        // Names ending in a slash are folder entries and are left out of the count.
        fileEntries += zip.Name(i).ends_with(u'/') ? 0 : 1;
    }
    EXPECT_EQ(fileEntries, static_cast<int>(files.size()));
    for (const auto& [name, data] : files) {
        // FindFile takes UTF-16 names, so the accented fixture name must match the name the reader
        // decoded from the archive.
        const std::u16string name16 = Quillmark::Shared::Utf8ToUtf16(name);
        ASSERT_GE(zip.FindFile(name16), 0) << name;
        // Every file entry, the empty one included, must carry the encryption flag the writer set.
        EXPECT_TRUE(zip.Entry(zip.FindFile(name16)).Encrypted()) << name;
        const TExtracted got = Extract(zip, name16);
        EXPECT_EQ(got.Result, TZipResult::Ok) << name;
        EXPECT_TRUE(got.Bytes == data) << name;
    }

    // A wrong pass phrase fails the header check and writes nothing. One time in 256 the check
    // byte matches by chance (the writers salt every entry anew); then the data fails instead and
    // what was written so far stays, and an empty entry has no data that could fail.
    TZipFile wrong(archive, "Correct-Horse-Battery-Staple-0123457");
    for (const auto& [name, data] : files) {
        const TExtracted got = Extract(wrong, Quillmark::Shared::Utf8ToUtf16(name));
        if (data.empty()) {
            EXPECT_TRUE(got.Bytes.empty()) << name;
        } else if (got.Result == TZipResult::WrongPassphrase) {
            EXPECT_TRUE(got.Bytes.empty()) << name;
        } else {
            // The check byte matched by chance: the decrypted data must then fail its CRC or
            // inflation and cannot equal the file.
            EXPECT_NE(got.Result, TZipResult::Ok) << name;
            EXPECT_NE(got.Bytes, data) << name;
        }
    }
}

// Four instances: each program once storing (-0, -mx=0) and once deflating at its highest level
// (-9, -mx=9); the lambda names each by its Label.
INSTANTIATE_TEST_SUITE_P(
    Zip, OtherWriters,
    ::testing::Values(TWriterCase{"InfoZipStored", "zip", "zip -q -r -0 -P '%s' ../out.zip ."},
                      TWriterCase{"InfoZipDeflate", "zip", "zip -q -r -9 -P '%s' ../out.zip ."},
                      TWriterCase{"SevenZipStored", "7z",
                                  "7z a -tzip -mem=ZipCrypto -mx=0 '-p%s' ../out.zip ."},
                      TWriterCase{"SevenZipDeflate", "7z",
                                  "7z a -tzip -mem=ZipCrypto -mx=9 '-p%s' ../out.zip ."}),
    [](const auto& test) { return std::string(test.param.Label); });

// Lookup compares whole names after folding only ASCII letters; a leading slash, a backslash,
// spaces and a shorter or longer name all stay significant, and the empty name matches nothing.
TEST(ZipFindFile, WholeNamesWithAsciiCaseFoldedAndTheLastEqualEntryWins) {
    const TBytes archive = BuildZip({
        Plain("site/Index.html", "first"),
        Plain("site/page.htm", "page"),
        Plain("SITE/INDEX.HTML", "second"),
        Plain("/abs.txt", "abs"),
        Plain("dir\\back.txt", "back"),
        Plain("\xC3\x84rger.txt", "upper umlaut"), // "Ärger.txt"
        Plain("site/index.html.bak", "bak"),
    });
    TZipFile zip(archive, kPass);
    // Expected index per query, -1 for no match; both spellings of site/index.html give 2, the
    // later of the two entries that fold alike.
    const struct {
        std::u16string Name;
        int Index;
    } cases[] = {
        {u"site/index.html", 2},   {u"Site/Index.Html", 2},
        {u"SITE/PAGE.HTM", 1},     {u"/abs.txt", 3},
        {u"abs.txt", -1},          {u"/site/page.htm", -1},
        {u"site\\page.htm", -1},   {u"dir\\back.txt", 4},
        {u"dir/back.txt", -1},     {u"\u00C4rger.txt", 5},
        {u"\u00E4rger.txt", -1}, // only A-Z and a-z fold
        {u"site/index.htm", -1},   {u"site/index.html ", -1},
        {u" site/index.html", -1}, {u"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zip.FindFile(c.Name), c.Index) << Quillmark::Shared::Utf16ToUtf8(c.Name);
    }
    // Extract goes through the same lookup, so the bytes come from index 2, not from the first
    // entry written.
    EXPECT_EQ(Extract(zip, u"site/INDEX.html").Bytes, Bytes("second"));
}

// Pairs each raw entry with the name the reader must decode: the UTF-8 flag, Unicode Path fields
// with good and bad CRCs, the UTF-16 field, both fields together and a truncated field, with code
// page 437 as the fallback.
TEST(ZipNames, DecodedByFlagUtf8ExtraFieldsAndCodePage437) {
    // Copies a plain entry and gives its central directory record the given extra field bytes.
    auto withExtra = [](std::string_view raw, TBytes extra) {
        TRawEntry entry = Plain(raw, "data");
        entry.CentralExtra = std::move(extra);
        return entry;
    };
    // Builds a Unicode Path field: tag 0x7075, length, version 1, the CRC-32 of the raw header
    // name plus crcAdjust, then the UTF-8 name; any nonzero crcAdjust makes the CRC disagree with
    // the name.
    auto unicodePath = [](std::string_view raw, std::string_view utf8,
                          std::uint32_t crcAdjust = 0) {
        TBytes field;
        Put16(field, 0x7075);
        // Version byte and CRC take 5 bytes; for the 7-byte UTF-8 name of the euro sign plus .txt
        // the length is 12.
        Put16(field, static_cast<std::uint16_t>(5 + utf8.size()));
        field.push_back(1);
        Put32(field, Crc32(Bytes(raw)) + crcAdjust);
        field.insert(field.end(), utf8.begin(), utf8.end());
        return field;
    };
    // Builds the UTF-16 name field: its tag, a length of 8 plus two bytes per unit, a fixed 32-bit
    // value, the unit count, a zero 16-bit field and the units; for u"nucx.txt" the length is 8 +
    // 16 = 24.
    auto xceed = [](std::u16string_view name) {
        TBytes field;
        Put16(field, 0x554E);
        Put16(field, static_cast<std::uint16_t>(8 + 2 * name.size()));
        Put32(field, 0x5843554E);
        Put16(field, static_cast<std::uint16_t>(name.size()));
        Put16(field, 0);
        for (const char16_t c : name) {
            Put16(field, c);
        }
        return field;
    };
    // Concatenates two fields in the order given, so one record can carry both.
    auto join = [](TBytes a, const TBytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    TRawEntry flagged = Plain("caf\xC3\xA9.txt", "data");
    // Flag bit 11 marks the raw name as UTF-8.
    flagged.Flags = 0x0800;
    // A matching Unicode Path field naming another file, to see which source is taken when the
    // flag is also set.
    TRawEntry flaggedButAscii = withExtra("plain.txt", unicodePath("plain.txt", "other.txt"));
    flaggedButAscii.Flags = 0x0800;
    // A Unicode Path field cut after its version byte; the reader must drop it and decode the raw
    // name with code page 437, as the last case expects.
    TBytes truncatedExtra;
    Put16(truncatedExtra, 0x7075);
    Put16(truncatedExtra, 40); // longer than what follows
    truncatedExtra.push_back(1);

    // A Unicode Path field with a bad CRC is passed over: alone the name falls back to code page
    // 437, next to the UTF-16 field that field is taken.
    const std::vector<std::pair<TRawEntry, std::u16string>> cases = {
        {flagged, u"caf\u00E9.txt"},
        {Plain("caf\xC3\xA9.txt", "data"), u"caf\u00E9.txt"}, // valid UTF-8 without the flag
        {Plain("caf\x82.txt", "data"), u"caf\u00E9.txt"},     // code page 437
        {Plain("\xE2\x82", "data"), u"\u0393\u00E9"},         // broken UTF-8: code page 437
        {Plain("plain.txt", "data"), u"plain.txt"},
        {withExtra("caf\x82.txt", unicodePath("caf\x82.txt", "\xE2\x82\xAC.txt")), u"\u20AC.txt"},
        // An ASCII name is not UTF-8 with non-ASCII bytes, so the field speaks for it.
        {withExtra("plain.txt", unicodePath("plain.txt", "\xE2\x82\xAC.txt")), u"\u20AC.txt"},
        // The flag wins over the field.
        {flaggedButAscii, u"plain.txt"},
        // A name changed after the field was written: the field no longer matches.
        {withExtra("caf\x82.txt", unicodePath("caf\x82.txt", "\xE2\x82\xAC.txt", 1)),
         u"caf\u00E9.txt"},
        {withExtra("caf\x82.txt", xceed(u"\u20AC\u00FC.txt")), u"\u20AC\u00FC.txt"},
        {withExtra("caf\x82.txt", join(unicodePath("caf\x82.txt", "x.txt", 1), xceed(u"nucx.txt"))),
         u"nucx.txt"},
        {withExtra("caf\x82.txt", join(xceed(u"nucx.txt"), unicodePath("caf\x82.txt", "utf8.txt"))),
         u"utf8.txt"}, // the Unicode Path field comes first whatever the order
        {withExtra("caf\x82.txt", truncatedExtra), u"caf\u00E9.txt"},
    };
    std::vector<TRawEntry> entries;
    for (const auto& c : cases) {
        entries.push_back(c.first);
    }
    // All cases go into one archive, so directory index i is case i.
    const TBytes archiveBytes = BuildZip(entries);
    TZipFile zip(archiveBytes, kPass);
    ASSERT_EQ(zip.Count(), static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(zip.Name(static_cast<int>(i)), cases[i].second) << "case " << i;
    }
}

// With flag bit 3 the encryption header's check byte must match the local header's time, without
// it the CRC; any other byte gives WrongPassphrase and nothing extracted.
TEST(ZipEncryption, TheHeaderCheckByteFollowsFlagBit3) {
    struct TCase {
        const char* Label;
        std::uint16_t Flags;
        int CheckByte; // -1: the right one
        TZipResult Expected;
    };
    // 0x0009 sets bits 0 and 3, 0x0001 bit 0 only; 0x77 is the high byte of the local time, 0xAB
    // that of the central time.
    const TCase cases[] = {
        {"descriptor, time byte", 0x0009, -1, TZipResult::Ok},
        {"descriptor, CRC byte", 0x0009, 0xAB, TZipResult::WrongPassphrase},
        {"no descriptor, CRC byte", 0x0001, -1, TZipResult::Ok},
        {"no descriptor, time byte", 0x0001, 0x77, TZipResult::WrongPassphrase},
    };
    for (const auto& c : cases) {
        TRawEntry entry = Plain("page.html", "<p>hello</p>");
        entry.Flags = c.Flags;
        entry.Passphrase = std::string(kPass);
        entry.CheckByte = c.CheckByte;
        // The local header's time decides; the central directory's differs on purpose.
        entry.LocalTime = 0x7700;
        entry.CentralTime = 0xAB00;
        entry.ClaimedCrc = -1;
        TBytes data = entry.Data;
        const std::uint32_t crc = Crc32(data);
        // The CRC's top byte must differ from both time bytes, or a wrong check byte in the table
        // could pass by chance.
        ASSERT_NE(crc >> 24, 0x77u);
        ASSERT_NE(crc >> 24, 0xABu);
        // Each case is run stored (0) and deflated (8) and must give the same result both ways.
        for (const std::uint16_t method : {0, 8}) {
            entry.Method = method;
            const TBytes archiveBytes = BuildZip({entry});
            TZipFile zip(archiveBytes, kPass);
            const TExtracted got = Extract(zip, u"page.html");
            EXPECT_EQ(got.Result, c.Expected) << c.Label << ", method " << method;
            EXPECT_EQ(got.Bytes, c.Expected == TZipResult::Ok ? data : TBytes()) << c.Label;
        }
    }
}

// Opened with a pass phrase, entries lacking flag bit 0 are still read unchanged, stored or
// deflated, beside one that is encrypted.
TEST(ZipEncryption, EntriesWithoutTheFlagAreReadAsTheyAre) {
    TRawEntry stored = Plain("stored.txt", "plain stored text");
    TRawEntry deflated = Plain("deflated.txt", "");
    deflated.Data = CompressibleBytes(5000);
    deflated.Method = 8;
    TRawEntry encrypted = Plain("secret.txt", "secret");
    encrypted.Flags = 0x0001;
    encrypted.Passphrase = std::string(kPass);
    const TBytes archiveBytes = BuildZip({stored, deflated, encrypted});
    TZipFile zip(archiveBytes, kPass);
    EXPECT_EQ(Extract(zip, u"stored.txt").Bytes, stored.Data);
    EXPECT_EQ(Extract(zip, u"deflated.txt").Bytes, deflated.Data);
    EXPECT_EQ(Extract(zip, u"secret.txt").Bytes, encrypted.Data);
}

// Records what reaches it, to see that nothing is written on failure.
class TRecordingStream final : public TStream {
public:
    // Reading is not needed here: Read reports nothing and SetSize does nothing.
    std::size_t Read(void*, std::size_t) override { return 0; }
    // Counts calls, so a failed extraction can be shown to have made none, and keeps every byte in
    // order.
    std::size_t Write(const void* buffer, std::size_t count) override {
        ++Writes;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        Data.insert(Data.end(), bytes, bytes + count);
        return count;
    }
    // Ignores the target and reports the end, since recorded data only grows.
    std::int64_t Seek(std::int64_t, TSeekOrigin) override {
        return static_cast<std::int64_t>(Data.size());
    }
    std::int64_t Size() const override { return static_cast<std::int64_t>(Data.size()); }
    void SetSize(std::int64_t) override {}
    int Writes = 0;
    TBytes Data;
};

TEST(ZipExtractToStream, WritesFromThePositionAndKeepsWhatIsThereOnFailure) {
    TRawEntry good = Plain("good.txt", "abc");
    TRawEntry badCrc = Plain("bad.txt", "damaged");
    badCrc.ClaimedCrc = 12345;
    TRawEntry badDeflate = Plain("bad.bin", "");
    badDeflate.Data = CompressibleBytes(2000);
    badDeflate.Method = 8;
    // One byte more than the 2000 the data inflates to, so inflation ends short of the claimed
    // size.
    badDeflate.ClaimedSize = 2001;
    const TBytes archiveBytes = BuildZip({good, badCrc, badDeflate});
    TZipFile zip(archiveBytes, kPass);

    TMemoryStream middle(Bytes("0123456789"));
    // From position 2 the three extracted bytes replace 234, the rest stays and the position ends
    // at 5.
    middle.SetPosition(2);
    zip.ExtractToStream(u"GOOD.TXT", middle);
    EXPECT_EQ(TBytes(middle.Bytes().begin(), middle.Bytes().end()), Bytes("01abc56789"));
    EXPECT_EQ(middle.Position(), 5);

    // Each failing name, one not in the archive included, must leave the stream with the same
    // bytes and position and cause no Write call, which needs CRC and size to be checked before
    // the first write.
    for (const char16_t* name : {u"bad.txt", u"bad.bin", u"missing.txt"}) {
        TMemoryStream stream(Bytes("kept"));
        stream.SetPosition(4);
        zip.ExtractToStream(name, stream);
        EXPECT_EQ(TBytes(stream.Bytes().begin(), stream.Bytes().end()), Bytes("kept"));
        EXPECT_EQ(stream.Position(), 4);

        TRecordingStream recorder;
        zip.ExtractToStream(name, recorder);
        EXPECT_EQ(recorder.Writes, 0);
    }
    // The reasons are checked through Extract: bad CRC, bad size and a missing name each have
    // their own result.
    EXPECT_EQ(Extract(zip, u"bad.txt").Result, TZipResult::CrcMismatch);
    EXPECT_EQ(Extract(zip, u"bad.bin").Result, TZipResult::Damaged);
    EXPECT_EQ(Extract(zip, u"missing.txt").Result, TZipResult::NotFound);

    TRecordingStream recorder;
    zip.ExtractToStream(u"good.txt", recorder);
    EXPECT_EQ(recorder.Data, Bytes("abc"));
}

// Version needed 64 and above, method 12 and flag bit 6 are refused as Unsupported, while version
// 63 is still read.
TEST(ZipExtractToStream, UnsupportedFormsAreRefused) {
    TRawEntry newVersion = Plain("v64.txt", "text");
    newVersion.VersionNeeded = 64;
    TRawEntry bzip2 = Plain("bzip2.txt", "text");
    bzip2.Method = 12;
    TRawEntry strong = Plain("strong.txt", "text");
    // 0x0041 sets bit 0 and bit 6.
    strong.Flags = 0x0041;
    strong.Passphrase = std::string(kPass);
    TRawEntry oldVersion = Plain("v63.txt", "text");
    oldVersion.VersionNeeded = 63;
    const TBytes archiveBytes = BuildZip({newVersion, bzip2, strong, oldVersion});
    TZipFile zip(archiveBytes, kPass);
    EXPECT_EQ(Extract(zip, u"v64.txt").Result, TZipResult::Unsupported);
    EXPECT_EQ(Extract(zip, u"bzip2.txt").Result, TZipResult::Unsupported);
    EXPECT_EQ(Extract(zip, u"strong.txt").Result, TZipResult::Unsupported);
    EXPECT_EQ(Extract(zip, u"v63.txt").Bytes, Bytes("text"));
}

// A small archive with an entry of each kind, the base of the damage table.
TBytes SampleArchive() {
    // Four entries: deflated encrypted settings and page with flags 0x000B (bits 0, 1 and 3), 200
    // random stored bytes encrypted without bit 3, and a deflated unencrypted entry.
    TRawEntry settings = Plain("qm-config", "[Quillmark]\r\nAppTitle=Damage\r\n");
    settings.Flags = 0x000B;
    settings.Method = 8;
    settings.Passphrase = std::string(kPass);
    TRawEntry page = Plain("site/index.html", "");
    page.Data = CompressibleBytes(3000);
    page.Flags = 0x000B;
    page.Method = 8;
    page.Passphrase = std::string(kPass);
    TRawEntry stored = Plain("site/a.bin", "");
    stored.Data = RandomBytes(200, 3);
    stored.Flags = 0x0001;
    stored.Passphrase = std::string(kPass);
    TRawEntry plain = Plain("site/plain.txt", "unencrypted");
    plain.Method = 8;
    return BuildZip({settings, page, stored, plain});
}

// Opens the archive and extracts every entry; whatever happens must be a clean outcome.
void OpenAndExtractAll(const TBytes& archive, std::string_view passphrase = kPass) {
    // Opening may throw EZipError, which ends the check for this archive; any other exception
    // fails the test.
    std::unique_ptr<TZipFile> zip;
    try {
        zip = std::make_unique<TZipFile>(archive, passphrase);
    } catch (const EZipError&) {
        return;
    }
    for (int i = 0; i < zip->Count(); ++i) {
        TMemoryStream stream;
        // A failed Extract must leave the fresh stream empty; a successful one must write exactly
        // the size the directory records.
        const TZipResult result = zip->Extract(i, stream);
        if (result != TZipResult::Ok) {
            EXPECT_EQ(stream.Size(), 0);
        } else {
            EXPECT_EQ(static_cast<std::uint32_t>(stream.Size()), zip->Entry(i).UncompressedSize);
        }
        // The by-name path must also return on every entry, and each decoded name must be found
        // again by FindFile.
        zip->ExtractToStream(zip->Name(i), stream);
        EXPECT_EQ(zip->FindFile(zip->Name(i)) >= 0, true);

        // A reader of the same entry, in order and after a jump back, ends in the same state.
        TZipResult opened = TZipResult::Ok;
        // OpenEntry gives a reader or reports why not; a refusal must give the same result Extract
        // gave.
        const auto reader = zip->OpenEntry(i, opened);
        if (!reader) {
            EXPECT_NE(opened, TZipResult::Ok);
            EXPECT_EQ(opened, result);
            continue;
        }
        TBytes read;
        // 97 bytes per Read, so reads stop at sizes other than powers of two.
        std::uint8_t piece[97];
        // got starts at 1 only to enter the loop; a Read of 0 ends it.
        for (std::size_t got = 1; got > 0;) {
            got = reader->Read(piece, sizeof piece);
            read.insert(read.end(), piece, piece + got);
        }
        // The reader must fail exactly where Extract failed.
        EXPECT_EQ(reader->Result() == TZipResult::Ok, result == TZipResult::Ok);
        if (result == TZipResult::Ok) {
            // The stream holds Extract's output first, so its prefix of the same length is
            // compared.
            EXPECT_TRUE(read ==
                        TBytes(stream.Bytes().begin(),
                               stream.Bytes().begin() + static_cast<std::ptrdiff_t>(read.size())));
        }
        // A jump to the middle and one more Read must also return on damaged data; nothing more is
        // checked.
        if (reader->Seek(reader->Size() / 2)) {
            reader->Read(piece, sizeof piece);
        }
    }
}

// Every prefix and every suffix of the sample archive must open and extract within the rules; cut
// 0 gives an empty prefix and the whole archive as suffix.
TEST(ZipDamage, TruncatedAnywhereFromEitherEnd) {
    const TBytes archive = SampleArchive();
    OpenAndExtractAll(archive);
    for (std::size_t cut = 0; cut < archive.size(); ++cut) {
        SCOPED_TRACE(cut);
        OpenAndExtractAll(
            TBytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut)));
        OpenAndExtractAll(
            TBytes(archive.begin() + static_cast<std::ptrdiff_t>(cut), archive.end()));
    }
}

TEST(ZipDamage, EveryByteChangedOneAtATime) {
    const TBytes archive = SampleArchive();
    for (std::size_t i = 0; i < archive.size(); ++i) {
        // Each byte is set to 0x00 and 0xFF and has its lowest and highest bit flipped, one change
        // per archive; a value equal to the original just repeats the good archive.
        for (const std::uint8_t value :
             {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(archive[i] ^ 0x01),
              static_cast<std::uint8_t>(archive[i] ^ 0x80)}) {
            TBytes damaged = archive;
            damaged[i] = value;
            SCOPED_TRACE(i);
            OpenAndExtractAll(damaged);
        }
    }
}

// Headers whose sizes, method or offsets are false must fail with the given result and write
// nothing.
TEST(ZipDamage, LyingHeadersAndBadOffsets) {
    // One deflated 4000-byte compressible entry with a single change applied before it is built.
    auto one = [](auto change) {
        TRawEntry entry = Plain("e.txt", "");
        entry.Data = CompressibleBytes(4000);
        entry.Method = 8;
        change(entry);
        return BuildZip({entry});
    };
    struct TCase {
        const char* Label;
        TBytes Archive;
        TZipResult Expected;
    };
    const TCase cases[] = {
        {"size far beyond any deflate ratio", one([](TRawEntry& e) { e.ClaimedSize = 0xFFFFFFFE; }),
         TZipResult::Damaged},
        {"size larger than the data inflates to", one([](TRawEntry& e) { e.ClaimedSize = 40000; }),
         TZipResult::Damaged},
        {"size smaller than the data inflates to", one([](TRawEntry& e) { e.ClaimedSize = 100; }),
         TZipResult::Damaged},
        {"compressed size beyond the archive",
         one([](TRawEntry& e) { e.ClaimedCompressedSize = 0x7FFFFFFF; }), TZipResult::Damaged},
        {"stored size that disagrees", one([](TRawEntry& e) {
             // 4000 stored bytes against a claimed 3999.
             e.Method = 0;
             e.ClaimedSize = 3999;
         }),
         TZipResult::Damaged},
        {"encrypted but shorter than its header", one([](TRawEntry& e) {
             e.Flags = 1;
             e.Passphrase = std::string(kPass);
             // 11 is one byte short of the 12-byte encryption header.
             e.ClaimedCompressedSize = 11;
         }),
         TZipResult::Damaged},
        {"bad method", one([](TRawEntry& e) { e.Method = 99; }), TZipResult::Unsupported},
    };
    for (const auto& c : cases) {
        TZipFile zip(c.Archive, kPass);
        const TExtracted got = Extract(zip, u"e.txt");
        EXPECT_EQ(got.Result, c.Expected) << c.Label;
        EXPECT_TRUE(got.Bytes.empty()) << c.Label;
    }

    // Offsets written into the directory and the end record.
    const TBytes good = BuildZip({Plain("a.txt", "aaaa"), Plain("b.txt", "bbbb")});
    // Without an archive comment the end record is the last 22 bytes.
    const std::size_t end = good.size() - 22;
    auto patched = [&](std::size_t at, std::uint32_t value) {
        TBytes bytes = good;
        std::memcpy(bytes.data() + at, &value, 4); // little-endian host
        return bytes;
    };
    // The second central record is 46 fixed bytes plus the 5 bytes of b.txt, right before the end
    // record; its byte 42 starts the local header offset.
    const std::size_t secondRecord = end - (46 + 5);
    {
        // An offset far past the archive damages only b.txt; a.txt still reads.
        const TBytes archiveBytes = patched(secondRecord + 42, 0xFFFFFF00);
        TZipFile zip(archiveBytes, kPass);
        EXPECT_EQ(Extract(zip, u"b.txt").Result, TZipResult::Damaged);
        EXPECT_EQ(Extract(zip, u"a.txt").Bytes, Bytes("aaaa"));
    }
    {
        // Points at the first entry's data instead of a local header.
        const TBytes archiveBytes = patched(secondRecord + 42, 30 + 5);
        TZipFile zip(archiveBytes, kPass);
        EXPECT_EQ(Extract(zip, u"b.txt").Result, TZipResult::Damaged);
    }
    // End record bytes 8, 12 and 16 hold the two entry counts, the directory size and its offset;
    // 0x00030003 claims 3 in both counts and 0x00010001 claims 1, against the 2 written.
    EXPECT_THROW(TZipFile(patched(end + 16, 0xFFFFFFF0), kPass), EZipError); // directory offset
    EXPECT_THROW(TZipFile(patched(end + 12, 0x00FFFFFF), kPass), EZipError); // directory size
    EXPECT_THROW(TZipFile(patched(end + 8, 0xFFFFFFFF), kPass), EZipError);  // entry counts
    EXPECT_THROW(TZipFile(patched(end + 8, 0x00030003), kPass), EZipError);  // one too many
    EXPECT_THROW(TZipFile(patched(end + 8, 0x00010001), kPass), EZipError);  // one too few
    // 21 bytes are one short of an end record, and the empty archive has none.
    EXPECT_THROW(TZipFile(TBytes(21, 0), kPass), EZipError);
    EXPECT_THROW(TZipFile(TBytes(), kPass), EZipError);
}

// Encrypted entries that barely compress are decrypted and inflated piece by piece; the
// same checks hold there.
TEST(ZipDamage, StreamedEntriesKeepTheRules) {
    // 700000 random bytes with the sample's encrypted, deflated flags; each case below changes one
    // thing about it.
    const TBytes media = RandomBytes(700000, 21);
    auto archiveWith = [&](auto change) {
        TRawEntry entry = Plain("film.bin", "");
        entry.Data = media;
        entry.Method = 8;
        entry.Flags = 0x000B;
        entry.Passphrase = std::string(kPass);
        change(entry);
        return BuildZip({entry});
    };
    const TBytes good = archiveWith([](TRawEntry&) {});
    // What remains after the 22-byte end record, the 46-byte central header and the 30-byte local
    // header, each of the last two followed by the 8-byte name film.bin.
    const std::size_t packed = good.size() - 22 - 46 - 8 - 30 - 8;
    {
        TZipFile zip(good, kPass);
        const TExtracted got = Extract(zip, u"film.bin");
        EXPECT_EQ(got.Result, TZipResult::Ok);
        EXPECT_TRUE(got.Bytes == media);
    }
    TBytes flipped = good;
    // Skips the local header and name (30 + 8) and the 12-byte encryption header, then flips a bit
    // 400000 bytes into the deflated data.
    flipped[30 + 8 + 12 + 400000] ^= 0x10;
    const struct {
        const char* Label;
        TBytes Archive;
    } cases[] = {
        {"size one short", archiveWith([](TRawEntry& e) { e.ClaimedSize = 699999; })},
        {"size one over", archiveWith([](TRawEntry& e) { e.ClaimedSize = 700001; })},
        {"data cut short", archiveWith([&](TRawEntry& e) {
             // 1000 bytes less than the packed length, so the data ends early.
             e.ClaimedCompressedSize = static_cast<std::int64_t>(packed) - 1000;
         })},
        {"a byte changed", flipped},
        {"wrong CRC", archiveWith([](TRawEntry& e) { e.ClaimedCrc = 1; })},
    };
    for (const auto& c : cases) {
        TZipFile zip(c.Archive, kPass);
        TMemoryStream stream(Bytes("kept"));
        stream.SetPosition(4);
        // The stream must still hold its four bytes and position, with nothing added.
        const TZipResult result = zip.TryExtractToStream(u"film.bin", stream);
        EXPECT_NE(result, TZipResult::Ok) << c.Label;
        EXPECT_EQ(TBytes(stream.Bytes().begin(), stream.Bytes().end()), Bytes("kept")) << c.Label;
    }
}

TEST(ZipOpen, FindsTheEndRecordBeforeAComment) {
    // The comment holds what looks like an end record, but its own comment length would run
    // past the end of the file.
    TBytes archive = BuildZip({Plain("a.txt", "aaaa")});
    // A fake end record: signature, 16 zero bytes, a comment length of 1000 at bytes 20 and 21,
    // then filler up to 40 bytes, so only 18 bytes follow the 22 it spans.
    TBytes comment = {'P', 'K', 5, 6};
    comment.resize(20, 0);
    Put16(comment, 1000);
    comment.resize(40, '!');
    // Sets the low byte of the real end record's comment length, its second-to-last byte, to 40 so
    // the appended bytes become its comment.
    archive[archive.size() - 2] = static_cast<std::uint8_t>(comment.size());
    archive.insert(archive.end(), comment.begin(), comment.end());
    TZipFile zip(archive, kPass);
    EXPECT_EQ(Extract(zip, u"a.txt").Bytes, Bytes("aaaa"));
}

// 65,537 entries written without ZIP64 records: the 16-bit count says 1.
TEST(ZipOpen, AnEntryCountThatWrappedIsRefused) {
    std::vector<TRawEntry> entries;
    // 0x10001 is 65537, which the 16-bit count holds as 1.
    for (int i = 0; i < 0x10001; ++i) {
        entries.push_back(Plain("site/" + std::to_string(i), ""));
    }
    const TBytes archive = BuildZip(entries);
    // 22 - 10: the low byte of the total entry count in the end record.
    ASSERT_EQ(archive[archive.size() - 12], 1); // the count as written
    try {
        TZipFile zip(archive, kPass);
        ADD_FAILURE() << "opened with " << zip.Count() << " entries";
    } catch (const EZipError& e) {
        // The error must name the count the end record gave.
        EXPECT_NE(std::string(e.what()).find("more entries than the 1 its end record counts"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ZipOpen, AnEmptyArchiveHasNoEntries) {
    const TBytes archiveBytes = BuildZip({});
    TZipFile zip(archiveBytes, kPass);
    EXPECT_EQ(zip.Count(), 0);
    EXPECT_EQ(zip.FindFile(u"qm-config"), -1);
}

// Info-ZIP writes ZIP64 end records, a locator and ZIP64 local fields whenever it packs from
// a pipe (the size is not known in advance), and for every entry with -fz.
TEST(ZipOpen, Zip64FromInfoZipReadsBack) {
    if (!HaveProgram("zip")) {
        GTEST_SKIP() << "zip is not installed";
    }
    TTempFolder folder;
    const TBytes data = CompressibleBytes(400000);
    const TBytes media = RandomBytes(300000, 17);
    WriteFile(folder / "in/page.html", data);
    WriteFile(folder / "in/media.bin", media);
    const std::string pass(kPass);
    // Packing from standard input gives one entry named -; -fz forces ZIP64 fields for each file.
    ASSERT_TRUE(RunIn(folder / "in", "zip -q -P '" + pass + "' ../pipe.zip - < page.html"));
    ASSERT_TRUE(
        RunIn(folder / "in", "zip -q -fz -P '" + pass + "' ../forced.zip media.bin page.html"));

    const TBytes piped = ReadFile(folder / "pipe.zip");
    // 98 = 56 for a ZIP64 end record, 20 for the locator and 22 for the classic end record.
    ASSERT_GT(piped.size(), 98u);
    // The locator right before the classic end record.
    EXPECT_EQ(piped[piped.size() - 42], 'P');
    // The locator starts 20 bytes before the 22-byte end record; its signature's bytes 2 and 3 are
    // 6 and 7.
    EXPECT_EQ(piped[piped.size() - 40], 0x06);
    EXPECT_EQ(piped[piped.size() - 39], 0x07);
    const TZipFile pipe(piped, kPass);
    ASSERT_EQ(pipe.Count(), 1);
    EXPECT_EQ(pipe.Name(0), u"-");
    // 45 is the version needed for ZIP64.
    EXPECT_EQ(pipe.Entry(0).VersionNeeded, 45);
    EXPECT_EQ(Extract(pipe, u"-").Bytes, data);

    const TBytes forcedBytes = ReadFile(folder / "forced.zip");
    const TZipFile forced(forcedBytes, kPass);
    EXPECT_EQ(Extract(forced, u"page.html").Bytes, data);
    EXPECT_EQ(Extract(forced, u"media.bin").Bytes, media);
}

// Full classic fields send the reader to the ZIP64 extra field and end record.
TEST(ZipOpen, Zip64FieldsStandInForFullClassicOnes) {
    TRawEntry first = Plain("a.txt", "first entry");
    first.Zip64 = true;
    TRawEntry second = Plain("b.txt", "second");
    second.Zip64 = true;
    second.Flags = 0x0001;
    second.Passphrase = std::string(kPass);
    TRawEntry classic = Plain("c.txt", "classic");
    // The second argument is also set for lost below, where the locator it brings is damaged.
    const TBytes archive = BuildZip({first, second, classic}, true);
    const TZipFile zip(archive, kPass);
    ASSERT_EQ(zip.Count(), 3);
    // 6 bytes of "second", and 18 compressed: those 6 plus the 12-byte encryption header.
    EXPECT_EQ(zip.Entry(1).UncompressedSize, 6u);
    EXPECT_EQ(zip.Entry(1).CompressedSize, 18u);
    // Nonzero because a.txt comes first.
    EXPECT_GT(zip.Entry(1).LocalHeaderOffset, 0u);
    EXPECT_EQ(Extract(zip, u"a.txt").Bytes, Bytes("first entry"));
    EXPECT_EQ(Extract(zip, u"b.txt").Bytes, Bytes("second"));
    EXPECT_EQ(Extract(zip, u"c.txt").Bytes, Bytes("classic"));

    // A ZIP64 field too short for what it must hold, and a locator pointing nowhere.
    TRawEntry shortExtra = Plain("d.txt", "x");
    shortExtra.Zip64 = true;
    TBytes broken = BuildZip({shortExtra});
    // The central record of d.txt: 46 fixed bytes, the 5-byte name and a 28-byte ZIP64 field, 4
    // header bytes and three 8-byte values.
    const std::size_t central = broken.size() - 22 - (46 + 5 + 28);
    broken[central + 46 + 5 + 2] = 8; // the ZIP64 field's own length: the size alone
    const TZipFile shortZip(broken, kPass);
    // Only the uncompressed size comes from the shortened field; the compressed size keeps its
    // full classic value and extraction fails as Damaged.
    EXPECT_EQ(shortZip.Entry(0).UncompressedSize, 1u);
    EXPECT_EQ(shortZip.Entry(0).CompressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(Extract(shortZip, u"d.txt").Result, TZipResult::Damaged);
    TBytes lost = BuildZip({first}, true);
    // The locator is the 20 bytes before the end record and its record offset starts at its byte
    // 8, so this flips bit 6 of the offset's low byte, moving it by 64.
    lost[lost.size() - 22 - 12] ^= 0x40; // the locator's record offset
    EXPECT_THROW(TZipFile(lost, kPass), EZipError);
}

} // namespace
