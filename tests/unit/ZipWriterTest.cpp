/*
 * Tests the packer's ZIP writer, its folder collection and its output file. Archives are written
 * into a TVectorSink with one pass phrase and opened again with the runtime TZipFile. They are
 * then checked entry by entry, and byte by byte at offsets taken from each entry's
 * LocalHeaderOffset. Source makes entries loaded whole from memory and StreamSource makes entries
 * read through a piecewise source, so both the whole and the streamed paths of WriteZipArchive are
 * covered. Where unzip is installed, written archives are also tested with it.
 */
#include "tools/pack/ZipWriter.h"
#include "ZipFixtures.h"
#include "shared/Text.h"
#include "shared/ZipCrypto.h"
#include "shared/ZipFile.h"
#include "tools/pack/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>

using namespace Quillmark;
using namespace Quillmark::Tools;
using namespace QmTest;

namespace {

// Passed to unzip inside single quotes, so it must not contain a single quote.
constexpr std::string_view kPass = "ZipWriter-test-pass-phrase-012345678";

// Little-endian reads at a byte offset; at plus the field's width must lie inside b.
std::uint16_t U16(const TBytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(const TBytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(U16(b, at)) |
           (static_cast<std::uint32_t>(U16(b, at + 2)) << 16);
}

// Every entry gets the same fixed DOS time and date, which later tests compare field by field;
// only the settings name is marked to deflate always.
TZipSourceEntry Source(std::string name, TBytes data,
                       std::uint32_t attributes = kArchiveAttribute) {
    TZipSourceEntry entry;
    entry.Name = std::move(name);
    entry.Modified = {0x8C21, 0x5D91}; // 2026-12-17 17:33:02
    entry.ExternalAttributes = attributes;
    entry.AlwaysDeflate = entry.Name == kSettingsName;
    // Load hands back a copy of the captured bytes on each call, so the same entries can be
    // written more than once.
    entry.Load = [data = std::move(data)] { return data; };
    return entry;
}

// The writer's returned length must match what reached the sink; the bytes are returned for
// further checks.
TBytes Write(const std::vector<TZipSourceEntry>& entries, TZipWriterOptions options = {}) {
    TVectorSink sink;
    const std::uint64_t length = WriteZipArchive(entries, kPass, sink, options);
    EXPECT_EQ(length, sink.Bytes.size());
    return sink.Bytes;
}

// Covers the settings entry, an empty file, a large compressible page, random bytes that do not
// shrink, and a name with non-ASCII UTF-8 in both folder and file. Tests index entries by
// position, so the writer is expected to keep this order.
std::vector<std::pair<std::string, TBytes>> SampleFiles() {
    return {
        {"qm-config", Bytes("[Quillmark]\r\nAppTitle=Round trip\r\n")},
        {"site/empty.txt", {}},
        {"site/index.html", CompressibleBytes(100000)},
        {"site/media/noise.bin", RandomBytes(70000, 11)},
        {"site/caf\xC3\xA9/men\xC3\xBC.html", Bytes("<p>men\xC3\xBC</p>")},
    };
}

std::vector<TZipSourceEntry> SampleSources() {
    std::vector<TZipSourceEntry> entries;
    for (const auto& [name, data] : SampleFiles()) {
        // The settings entry gets external attributes 0 and the rest the archive attribute,
        // checked below as 0x20.
        entries.push_back(Source(name, data, name == "qm-config" ? 0 : kArchiveAttribute));
    }
    return entries;
}

TEST(ZipWriter, TheRuntimeReaderReadsEveryEntryBack) {
    // The same sources are packed once with deflate asked for and once with storing.
    for (const std::uint16_t method : {8, 0}) {
        TZipWriterOptions options;
        options.Method = method;
        const TBytes archive = Write(SampleSources(), options);
        Platform::TZipFile zip(archive, kPass);
        const auto files = SampleFiles();
        ASSERT_EQ(zip.Count(), static_cast<int>(files.size()));
        for (int i = 0; i < zip.Count(); ++i) {
            const auto& [name, data] = files[static_cast<std::size_t>(i)];
            const Platform::TZipEntry& entry = zip.Entry(i);
            EXPECT_EQ(entry.Name, Shared::Utf8ToUtf16(name));
            // Random bytes and a tiny page do not shrink, so they are stored even where deflate
            // is asked for.
            const bool shrinks = name != "site/media/noise.bin" &&
                                 (name == "qm-config" || data.empty() || data.size() > 100);
            const std::uint16_t expected = shrinks ? method : 0;
            EXPECT_EQ(entry.Method, expected) << name;
            // 0x0009 holds the encryption and data descriptor bits; deflated entries add bit 1,
            // giving 0x000B.
            EXPECT_EQ(entry.Flags, expected == 8 ? 0x000B : 0x0009) << name;
            EXPECT_EQ(entry.VersionNeeded, 21);
            EXPECT_EQ(entry.ModTime, 0x8C21);
            EXPECT_EQ(entry.ModDate, 0x5D91);
            EXPECT_EQ(entry.ExternalAttributes, name == "qm-config" ? 0u : 0x20u);
            EXPECT_EQ(entry.UncompressedSize, data.size());
            const TExtracted got = Extract(zip, entry.Name);
            EXPECT_EQ(got.Result, Platform::TZipResult::Ok) << name;
            EXPECT_TRUE(got.Bytes == data) << name;
        }
    }
}

// The byte layout of the packaging side's entry format, field by field.
TEST(ZipWriter, EntriesFollowThePackagingSidesFormat) {
    // 5000 compressible bytes deflate, so entry 1 is method 8 and its data descriptors follow its
    // compressed data.
    const TBytes data = CompressibleBytes(5000);
    const TBytes archive =
        Write({Source("qm-config", Bytes("[Quillmark]\r\n"), 0), Source("site/index.html", data)});
    Platform::TZipFile zip(archive, kPass);
    const Platform::TZipEntry& entry = zip.Entry(1);
    const std::size_t local = entry.LocalHeaderOffset;
    const std::string name = "site/index.html";

    // Local header offsets are 4 version, 6 flags, 8 method, 10 time, 12 date, 14 CRC-32, 18
    // compressed size, 22 size, 26 name length and 28 extra length, with the name at 30. The CRC
    // and sizes are already the real values here.
    EXPECT_EQ(U32(archive, local), 0x04034B50u);
    EXPECT_EQ(U16(archive, local + 4), 21);
    EXPECT_EQ(U16(archive, local + 6), 0x000B);
    EXPECT_EQ(U16(archive, local + 8), 8);
    EXPECT_EQ(U16(archive, local + 10), 0x8C21);
    EXPECT_EQ(U16(archive, local + 12), 0x5D91);
    EXPECT_EQ(U32(archive, local + 14), Crc32(data));
    EXPECT_EQ(U32(archive, local + 18), entry.CompressedSize);
    EXPECT_EQ(U32(archive, local + 22), data.size());
    EXPECT_EQ(U16(archive, local + 26), name.size());
    EXPECT_EQ(U16(archive, local + 28), 0);
    EXPECT_EQ(std::string(archive.begin() + static_cast<std::ptrdiff_t>(local + 30),
                          archive.begin() + static_cast<std::ptrdiff_t>(local + 30 + name.size())),
              name);

    // The decrypted encryption header ends with the high byte of the time.
    const std::size_t dataStart = local + 30 + name.size();
    // The 12-byte encryption header follows the name directly, as the extra length is 0.
    TBytes header(archive.begin() + static_cast<std::ptrdiff_t>(dataStart),
                  archive.begin() + static_cast<std::ptrdiff_t>(dataStart + 12));
    // Fresh keys from the pass phrase decrypt the header, since it is the first thing encrypted in
    // the entry.
    Platform::TZipKeys keys(kPass);
    keys.Decrypt(header);
    // With flag bit 3 set, the check byte is the high byte of the time 0x8C21, so 0x8C.
    EXPECT_EQ(header[11], 0x8C);

    // Two identical data descriptors, then the next part of the archive.
    const std::size_t descriptor = dataStart + entry.CompressedSize;
    // The compressed size includes the 12-byte encryption header, so the descriptor starts right
    // after the data; each descriptor is 16 bytes with its signature, and both copies must agree.
    for (const std::size_t at : {descriptor, descriptor + 16}) {
        EXPECT_EQ(U32(archive, at), 0x08074B50u);
        EXPECT_EQ(U32(archive, at + 4), Crc32(data));
        EXPECT_EQ(U32(archive, at + 8), entry.CompressedSize);
        EXPECT_EQ(U32(archive, at + 12), data.size());
    }
    // Two 16-byte descriptors put the central directory 32 bytes after the first one.
    const std::size_t central = descriptor + 32;
    ASSERT_EQ(U32(archive, central), 0x02014B50u) << "the directory follows the last entry";

    // Central directory records.
    std::size_t record = central;
    // Central record offsets are 4 made by, 6 needed, 8 flags, 10 method, 28 name length, 30
    // extra, 32 comment, 34 disk, 36 internal, 38 external and 42 local offset, with 46 fixed
    // bytes before the name. 0x0015 is 21 with a zero high byte. Both entries are deflated here.
    for (int i = 0; i < 2; ++i) {
        const Platform::TZipEntry& e = zip.Entry(i);
        const std::size_t nameSize = U16(archive, record + 28);
        EXPECT_EQ(U16(archive, record + 4), 0x0015);
        EXPECT_EQ(U16(archive, record + 6), 21);
        EXPECT_EQ(U16(archive, record + 8), 0x000B);
        EXPECT_EQ(U16(archive, record + 10), 8);
        EXPECT_EQ(U16(archive, record + 30), 0) << "extra field";
        EXPECT_EQ(U16(archive, record + 32), 0) << "comment";
        EXPECT_EQ(U16(archive, record + 34), 0) << "disk";
        EXPECT_EQ(U16(archive, record + 36), 0) << "internal attributes";
        EXPECT_EQ(U32(archive, record + 38), i == 0 ? 0u : 0x20u);
        EXPECT_EQ(U32(archive, record + 42), e.LocalHeaderOffset);
        record += 46 + nameSize;
    }
    // The end record, with no comment, closes the archive.
    ASSERT_EQ(record + 22, archive.size());
    // End record offsets are 8 and 10 for the entry counts, 12 for the directory size, 16 for its
    // offset and 20 for the comment length; the size must equal the distance from the first
    // central record to this one.
    EXPECT_EQ(U32(archive, record), 0x06054B50u);
    EXPECT_EQ(U16(archive, record + 8), 2);
    EXPECT_EQ(U16(archive, record + 10), 2);
    EXPECT_EQ(U32(archive, record + 12), record - central);
    EXPECT_EQ(U32(archive, record + 16), central);
    EXPECT_EQ(U16(archive, record + 20), 0);
    // Nothing comes before the first local header.
    EXPECT_EQ(zip.Entry(0).LocalHeaderOffset, 0u);
}

// The same entries pack to the same bytes, whatever the threads and whether large entries
// go through in pieces; a changed file changes only its own entry and the directory after it.
TEST(ZipWriter, PackingIsReproducible) {
    // The same sources with one thread, three and the default must give identical bytes.
    TZipWriterOptions one;
    one.Threads = 1;
    const TBytes first = Write(SampleSources(), one);
    TZipWriterOptions three;
    three.Threads = 3;
    EXPECT_TRUE(Write(SampleSources(), three) == first);
    EXPECT_TRUE(Write(SampleSources()) == first);

    // One byte of one page changed: the entries before it are the same bytes, its own
    // entry differs (data and encryption header), and the entries after it are the same
    // bytes again, only further on when the size changed.
    std::vector<TZipSourceEntry> changed = SampleSources();
    // The same page as in SampleFiles with one byte flipped in the middle, so its deflated size
    // may change.
    TBytes page = CompressibleBytes(100000);
    page[50000] ^= 1;
    changed[2] = Source("site/index.html", page);
    const TBytes second = Write(changed, one);
    const Platform::TZipFile a(first, kPass);
    const Platform::TZipFile b(second, kPass);
    ASSERT_EQ(a.Count(), b.Count());
    // The last entry's span ends where the directory starts, read from the end record's offset
    // field 6 bytes before the end.
    const auto span = [](const TBytes& archive, const Platform::TZipFile& zip, int i) {
        const std::size_t from = zip.Entry(i).LocalHeaderOffset;
        const std::size_t to = i + 1 < zip.Count() ? zip.Entry(i + 1).LocalHeaderOffset
                                                   : U32(archive, archive.size() - 6);
        return TBytes(archive.begin() + static_cast<std::ptrdiff_t>(from),
                      archive.begin() + static_cast<std::ptrdiff_t>(to));
    };
    for (int i = 0; i < a.Count(); ++i) {
        // Only entry 2 may differ; every other span must match byte for byte, even when shifted.
        EXPECT_EQ(span(first, a, i) == span(second, b, i), i != 2) << i;
    }
    // Not even the encryption header repeats: it hangs on the content.
    const std::size_t header = a.Entry(2).LocalHeaderOffset + 30 + 15;
    // The header starts 30 + 15 bytes in, 15 being the length of site/index.html. Only its first
    // 11 bytes are compared, because the 12th is the time's high byte and the same in both.
    EXPECT_FALSE(std::equal(first.begin() + static_cast<std::ptrdiff_t>(header),
                            first.begin() + static_cast<std::ptrdiff_t>(header + 11),
                            second.begin() + static_cast<std::ptrdiff_t>(header)));

    // Twins in content under other names get headers of their own.
    const TBytes twins = Write({Source("site/a.txt", CompressibleBytes(5000)),
                                Source("site/b.txt", CompressibleBytes(5000))});
    const Platform::TZipFile zip(twins, kPass);
    // Both names are 10 bytes long, so each header sits 40 bytes after its local header; all 12
    // bytes are compared.
    const std::size_t headerA = zip.Entry(0).LocalHeaderOffset + 30 + 10;
    const std::size_t headerB = zip.Entry(1).LocalHeaderOffset + 30 + 10;
    EXPECT_FALSE(std::equal(twins.begin() + static_cast<std::ptrdiff_t>(headerA),
                            twins.begin() + static_cast<std::ptrdiff_t>(headerA + 12),
                            twins.begin() + static_cast<std::ptrdiff_t>(headerB)));
}

// -t tests every entry, -qq silences output and -P gives the pass phrase; a wrong pass phrase must
// make the test fail.
TEST(ZipWriter, InfoZipUnzipVerifiesEveryEntry) {
    if (!HaveProgram("unzip")) {
        GTEST_SKIP() << "unzip is not installed";
    }
    TTempFolder folder;
    WriteFile(folder / "out.zip", Write(SampleSources()));
    EXPECT_TRUE(RunIn(folder.Path(), "unzip -tqq -P '" + std::string(kPass) + "' out.zip"));
    EXPECT_FALSE(RunIn(folder.Path(), "unzip -tqq -P wrong out.zip"));
    EXPECT_TRUE(
        RunIn(folder.Path(), "unzip -qq -P '" + std::string(kPass) + "' out.zip site/index.html"));
    // The one extracted file lands under the folder at its archive path.
    EXPECT_TRUE(ReadFile(folder / "site/index.html") == CompressibleBytes(100000));
}

TEST(ZipWriter, AFailedLoadStopsTheArchive) {
    auto entries = SampleSources();
    // The third entry's load throws, and WriteZipArchive must pass the same error and message on.
    entries[2].Load = []() -> TBytes { throw EPackError("site/index.html: Permission denied"); };
    TVectorSink sink;
    try {
        WriteZipArchive(entries, kPass, sink);
        FAIL() << "no error";
    } catch (const EPackError& e) {
        EXPECT_STREQ(e.what(), "site/index.html: Permission denied");
    }
}

TEST(ZipWriter, LimitsOfTheFormatAreErrors) {
    TVectorSink sink;
    // A name of 65536 bytes does not fit the 16-bit name length field.
    EXPECT_THROW(WriteZipArchive({Source(std::string(65536, 'n'), {})}, kPass, sink), EPackError);

    TVectorSink empty;
    // No entries give only the 22-byte end record, which the reader opens as an empty archive.
    EXPECT_EQ(WriteZipArchive({}, kPass, empty), 22u);
    EXPECT_EQ(Platform::TZipFile(empty.Bytes, kPass).Count(), 0);
}

TEST(ZipWriter, DosTimesAreLocalAndClamped) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 17;
    local.tm_hour = 17;
    local.tm_min = 33;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    // tm_isdst of -1 lets mktime decide on daylight saving, so the result maps back to the same
    // local clock time in any zone.
    const TDosTime time = ToDosTime(std::mktime(&local));
    // DOS time packs hours, minutes and two-second units into 5, 6 and 5 bits, so 3 seconds
    // becomes 1. The date packs year offset, month and day into 7, 4 and 5 bits.
    EXPECT_EQ(time.Time, (17 << 11) | (33 << 5) | 1);
    EXPECT_EQ(time.Date, (46 << 9) | (12 << 5) | 17);

    // Times before the DOS range clamp to its first day: time 0, year offset 0, month 1, day 1.
    const TDosTime early = ToDosTime(0); // 1970
    EXPECT_EQ(early.Time, 0);
    EXPECT_EQ(early.Date, (1 << 5) | 1);
    // Times past the range clamp to the last day the fields hold: year offset 127, month 12, day
    // 31.
    const TDosTime late = ToDosTime(static_cast<std::time_t>(5000000000)); // 2128
    EXPECT_EQ(late.Date, (127 << 9) | (12 << 5) | 31);
}

TEST(PackFolder, EveryFileBecomesAnEntryNamedByItsRelativePath) {
    TTempFolder folder;
    // old-output is passed to CollectPublication as its second argument and must be left out; the
    // empty folder yields no entry.
    WriteFile(folder / "pub/qm-config", Bytes("[Quillmark]\n"));
    WriteFile(folder / "pub/site/index.html", Bytes("<p>index</p>"));
    WriteFile(folder / "pub/site/b/deep/x.css", Bytes("p{}"));
    WriteFile(folder / "pub/site/\xC3\xBC.html", Bytes("u"));
    // Index.HTML and index.html differ only in case, and both must be kept.
    WriteFile(folder / "pub/site/Index.HTML", Bytes("twin"));
    WriteFile(folder / "pub/old-output", Bytes("skip me"));
    std::filesystem::create_directories(folder / "pub/empty-folder");
    utimbuf times{};
    times.modtime = 400000000; // 1982
    ASSERT_EQ(::utime((folder / "pub/site/index.html").c_str(), &times), 0);

    const TPublication publication = CollectPublication(folder / "pub", folder / "pub/old-output");
    std::vector<std::string> names;
    for (const auto& entry : publication.Entries) {
        names.push_back(entry.Name);
        EXPECT_EQ(entry.ExternalAttributes, entry.Name == "qm-config" ? 0u : 0x20u);
    }
    // Names come out in bytewise order: upper case before lower case, and the UTF-8 lead byte 0xC3
    // after every ASCII name.
    EXPECT_EQ(names, (std::vector<std::string>{"qm-config", "site/Index.HTML", "site/b/deep/x.css",
                                               "site/index.html", "site/\xC3\xBC.html"}));
    EXPECT_TRUE(publication.HasSettings);
    // The sizes of the five collected files; the bytes of old-output are not counted.
    EXPECT_EQ(publication.TotalBytes, 12u + 12u + 3u + 1u + 4u);
    ASSERT_EQ(publication.Warnings.size(), 1u);
    // The one warning names the file that was given the old time.
    EXPECT_NE(publication.Warnings[0].find("site/index.html"), std::string::npos);
    // Entries[3] is site/index.html in sorted order; its date must be the DOS date of the time set
    // on it.
    EXPECT_EQ(publication.Entries[3].Modified.Date, ToDosTime(400000000).Date);
    EXPECT_EQ(publication.Entries[3].Load(), Bytes("<p>index</p>"));
}

TEST(PackFolder, ProblemsAreOneLineErrorsNamingThePath) {
    TTempFolder folder;
    // A missing path and a plain file are both refused as folders.
    EXPECT_THROW(CollectPublication(folder / "missing"), EPackError);
    WriteFile(folder / "file", Bytes("x"));
    EXPECT_THROW(CollectPublication(folder / "file"), EPackError);

    // 0xE9 alone is not valid UTF-8, so the name is refused with a message that says so.
    WriteFile(folder / "bad/caf\xE9.html", Bytes("latin-1 name"));
    try {
        CollectPublication(folder / "bad");
        FAIL() << "no error";
    } catch (const EPackError& e) {
        EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
    }

    std::filesystem::create_directories(folder / "loop/site");
    // A link back to the root makes a loop, which must end in an error instead of an endless walk.
    std::filesystem::create_directory_symlink(folder / "loop", folder / "loop/site/up");
    EXPECT_THROW(CollectPublication(folder / "loop"), EPackError);

    try {
        ReadWholeFile(folder / "missing.txt");
        FAIL() << "no error";
    } catch (const EPackError& e) {
        // The message is the path, a colon and the system's text for the error.
        EXPECT_EQ(std::string(e.what()), folder / "missing.txt" + ": No such file or directory");
    }
}

TEST(PackOutput, AppearsWholeOnCommitAndNotAtAllOtherwise) {
    TTempFolder folder;
    const std::string path = folder / "program";
    WriteFile(path, Bytes("previous"));
    {
        // Written but never committed, so the previous file must stay as it was once out is
        // destroyed.
        TOutputFile out(path);
        out.Write(Bytes("half"));
    }
    EXPECT_EQ(ReadFile(path), Bytes("previous"));
    {
        TOutputFile out(path);
        out.Write(Bytes("new program"));
        // Commit(true) replaces the file and leaves it executable.
        out.Commit(true);
    }
    EXPECT_EQ(ReadFile(path), Bytes("new program"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and restored at once; the file's
    // mode must be 0777 less the mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    // Only the program file may remain, so no temporary file is left after either the abandoned or
    // the committed write.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        ++files;
    }
    EXPECT_EQ(files, 1) << "no temporary file is left behind";
    // An output in a missing folder, or at a folder's own path, fails when it is constructed.
    EXPECT_THROW(TOutputFile(folder / "no/such/folder/out"), EPackError);
    EXPECT_THROW(TOutputFile(folder.Path()), EPackError);
}

// A source that hands out its bytes in small, uneven pieces, as pipes and slow disks do.
class TPiecewiseSource final : public IByteSource {
public:
    explicit TPiecewiseSource(TBytes bytes) : FBytes(std::move(bytes)) {}
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
        // Returns at most 70001 bytes per call, and 0 once all bytes are handed out.
        const std::size_t n = std::min({count, FBytes.size() - FAt, std::size_t{70001}});
        std::copy_n(FBytes.begin() + static_cast<std::ptrdiff_t>(FAt), n, buffer);
        FAt += n;
        return n;
    }

private:
    TBytes FBytes;
    std::size_t FAt = 0;
};

TZipSourceEntry StreamSource(std::string name, TBytes data, std::uint64_t listedSize) {
    // Load is cleared so the writer must go through Open, and each Open starts a new source at
    // byte 0. listedSize may differ from the data to stand for a file that changed after listing.
    TZipSourceEntry entry = Source(std::move(name), {});
    entry.Load = nullptr;
    entry.Size = listedSize;
    entry.Open = [data = std::move(data)] { return std::make_unique<TPiecewiseSource>(data); };
    return entry;
}

// Today's packer output for a small folder of compressible files, kept as a fixture: archives
// of this kind keep their form record for record and byte for byte.
TEST(ZipWriter, ASmallFolderPacksAsItAlwaysHas) {
    // Files are written and given one fixed modification time, so the collected DOS times match
    // the fixture.
    TTempFolder folder;
    const std::vector<std::pair<std::string, TBytes>> files = {
        {"qm-config",
         Bytes("[Quillmark]\r\nAppTitle=Byte for byte\r\nIndexPage=site/index.html\r\n")},
        {"site/index.html", CompressibleBytes(40000)},
        {"site/empty.txt", {}},
        {"site/pages/a.htm", CompressibleBytes(3000)},
        {"site/style.css", Bytes(std::string(200, 'p') + "{margin:0}\n")},
    };
    for (const auto& [name, data] : files) {
        WriteFile(folder / ("pub/" + name), data);
        utimbuf times{1800000000, 1800000000};
        ASSERT_EQ(::utime((folder / ("pub/" + name)).c_str(), &times), 0);
    }
    // DOS times are local: the fixture was made in UTC.
    const char* zone = std::getenv("TZ");
    // TZ is saved, forced to UTC for the collection, then restored or unset as before; tzset makes
    // each change take effect.
    const std::string savedZone = zone != nullptr ? zone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const TPublication publication = CollectPublication(folder / "pub");
    zone != nullptr ? ::setenv("TZ", savedZone.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    TZipWriterOptions options;
    // Whatever the writer would fill at random becomes the fixed run 0xA0, 0xA1 and on, so the
    // output can match stored bytes.
    options.RandomFill = [](std::span<std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
    };
    // The fixture's deflate data was made at the level packing used then; the level is a
    // choice of speed, not of form.
    options.Level = 12;
    // The stored file's size is checked first, then any differing byte fails the comparison.
    TVectorSink sink;
    WriteZipArchive(publication.Entries, "Fixture-pass-phrase-0123456789-abcde", sink, options);
    const TBytes expected = ReadFile(std::string(QM_TEST_DATA_DIR) + "/zip/small-folder.zip");
    ASSERT_EQ(expected.size(), 3116u);
    EXPECT_TRUE(sink.Bytes == expected);
}

// Files that deflate does not shrink are stored, so that media can be read from any offset;
// the settings entry and empty files keep the deflate form they always had.
TEST(ZipWriter, DataThatDoesNotShrinkIsStored) {
    // The expected methods: the settings entry and the empty file deflated, the random film and
    // two-byte text stored, and the compressible page deflated.
    const TBytes archive = Write(
        {Source("qm-config", Bytes("[Quillmark]\n"), 0), Source("site/empty.txt", {}),
         Source("site/film.webm", RandomBytes(90000, 4)), Source("site/tiny.txt", Bytes("ab")),
         Source("site/page.html", CompressibleBytes(90000))});
    const Platform::TZipFile zip(archive, kPass);
    const std::vector<std::uint16_t> methods = {8, 8, 0, 0, 8};
    for (int i = 0; i < zip.Count(); ++i) {
        EXPECT_EQ(zip.Entry(i).Method, methods[static_cast<std::size_t>(i)]) << i;
        // Stored entries carry 0x0009 and deflated ones 0x000B, as in the round-trip test.
        EXPECT_EQ(zip.Entry(i).Flags, methods[static_cast<std::size_t>(i)] == 8 ? 0x000B : 0x0009);
        EXPECT_EQ(Extract(zip, zip.Name(i)).Result, Platform::TZipResult::Ok);
    }
}

// Entries above the streaming bound go through in pieces; what comes out is the same archive
// form, with the local header's CRC-32 and sizes filled in once the data is out.
TEST(ZipWriter, LargeEntriesAreWrittenInPieces) {
    // With StreamFrom at 100000, the three large files go through in pieces and small.css, at 900
    // bytes, is written whole between them.
    const std::vector<std::pair<std::string, TBytes>> files = {
        {"site/a.html", CompressibleBytes(3 << 20)},     // deflated, several pieces
        {"site/b.webm", RandomBytes(1 << 20, 9)},        // stored, exactly one piece
        {"site/c.bin", RandomBytes((2 << 20) + 77, 10)}, // stored, a partial last piece
        {"site/small.css", CompressibleBytes(900)},      // whole, between them
    };
    std::vector<TZipSourceEntry> entries;
    for (const auto& [name, data] : files) {
        entries.push_back(StreamSource(name, data, data.size()));
    }
    TZipWriterOptions options;
    options.StreamFrom = 100000;
    std::vector<std::uint64_t> progress;
    // Progress reports running byte totals, which must never go back and must come more than twice
    // per file, so large entries report from within.
    options.Progress = [&](std::size_t, std::uint64_t bytes) { progress.push_back(bytes); };
    const TBytes archive = Write(entries, options);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.size(), 2 * files.size()) << "progress within large entries";
    options.Progress = nullptr;
    // Packing again with no progress callback must give the same bytes.
    EXPECT_TRUE(Write(entries, options) == archive) << "entries in pieces pack the same again";

    const Platform::TZipFile zip(archive, kPass);
    // The two stored media entries get their key states written into one more entry.
    ASSERT_EQ(zip.Count(), 5);
    // The key index is appended as the fifth entry, after the four files.
    EXPECT_EQ(zip.Name(4), Platform::kKeyIndexEntry);
    const std::vector<std::uint16_t> methods = {8, 0, 0, 8};
    for (int i = 0; i < 4; ++i) {
        const auto& [name, data] = files[static_cast<std::size_t>(i)];
        const Platform::TZipEntry& entry = zip.Entry(i);
        EXPECT_EQ(entry.Method, methods[static_cast<std::size_t>(i)]) << name;
        EXPECT_EQ(entry.VersionNeeded, 21) << name;
        const std::size_t local = entry.LocalHeaderOffset;
        EXPECT_EQ(U16(archive, local + 4), 21);
        // The local header holds the real CRC and sizes, written back after the data, and an extra
        // length of 0.
        EXPECT_EQ(U32(archive, local + 14), Crc32(data)) << name;
        EXPECT_EQ(U32(archive, local + 18), entry.CompressedSize) << name;
        EXPECT_EQ(U32(archive, local + 22), data.size()) << name;
        EXPECT_EQ(U16(archive, local + 28), 0) << name;
        const std::size_t descriptor = local + 30 + name.size() + entry.CompressedSize;
        // Two identical descriptors follow the data here too.
        for (const std::size_t at : {descriptor, descriptor + 16}) {
            EXPECT_EQ(U32(archive, at), 0x08074B50u) << name;
            EXPECT_EQ(U32(archive, at + 8), entry.CompressedSize) << name;
        }
        const TExtracted got = Extract(zip, entry.Name);
        EXPECT_EQ(got.Result, Platform::TZipResult::Ok) << name;
        EXPECT_TRUE(got.Bytes == data) << name;
    }
    // Checked with Info-ZIP only when it is installed.
    if (HaveProgram("unzip")) {
        TTempFolder folder;
        WriteFile(folder / "out.zip", archive);
        EXPECT_TRUE(RunIn(folder.Path(), "unzip -tqq -P '" + std::string(kPass) + "' out.zip"));
    }

    // A file that grows or shrinks between the listing and the reading is an error.
    for (const std::size_t listed : {std::size_t{300000}, std::size_t{200000}}) {
        // The data is 250000 bytes. A listed 300000 means the file shrank and 200000 that it grew,
        // and both must end in the same error.
        TVectorSink sink;
        try {
            WriteZipArchive({StreamSource("site/log.txt", CompressibleBytes(250000), listed)},
                            kPass, sink, options);
            ADD_FAILURE() << "no error for " << listed;
        } catch (const EPackError& e) {
            EXPECT_EQ(std::string(e.what()), "site/log.txt: changed while it was being packed");
        }
    }
}

// Two editions of a large file that differ only after its first MiB get encryption headers,
// and so key streams, of their own, whether the entry goes through whole or in pieces; and both
// ways give one file the same header.
TEST(ZipWriter, EncryptionHeadersHangOnAllOfTheData) {
    // Just over 3 MiB of random bytes; the copy differs at one byte past 2 MiB, so only data after
    // the first MiB tells the two apart.
    const TBytes first = RandomBytes((3 << 20) + 5, 21);
    TBytes second = first;
    second[(2 << 20) + 100] ^= 1;
    // The one entry's encryption header, as written.
    const auto header = [](const TBytes& archive) {
        // The only entry starts at 0, so its data begins after the 30-byte header, the name and
        // the extra field.
        const std::size_t at = 30 + U16(archive, 26) + U16(archive, 28);
        return TBytes(archive.begin() + static_cast<std::ptrdiff_t>(at),
                      archive.begin() + static_cast<std::ptrdiff_t>(at + 12));
    };
    TZipWriterOptions whole;
    // UINT64_MAX keeps the entry whole, and 100000 sends it through in pieces.
    whole.StreamFrom = UINT64_MAX;
    TZipWriterOptions pieces;
    pieces.StreamFrom = 100000;
    const auto pack = [](const TBytes& data, const TZipWriterOptions& options) {
        // Whole packing uses Source and piecewise packing uses StreamSource, so each option goes
        // with the kind of source it reads.
        return Write({options.StreamFrom == UINT64_MAX
                          ? Source("site/film.webm", data)
                          : StreamSource("site/film.webm", data, data.size())},
                     options);
    };
    for (const TZipWriterOptions& options : {whole, pieces}) {
        const TBytes a = pack(first, options);
        const TBytes b = pack(second, options);
        // Different data must give a different header and the same data the same header again, and
        // the changed file must still extract.
        EXPECT_FALSE(header(a) == header(b)) << options.StreamFrom;
        EXPECT_TRUE(header(a) == header(pack(first, options))) << options.StreamFrom;
        const TExtracted got = Extract(Platform::TZipFile(b, kPass), u"site/film.webm");
        EXPECT_EQ(got.Result, Platform::TZipResult::Ok);
        EXPECT_TRUE(got.Bytes == second);
    }
    // Whole and piecewise packing of one file must give the same header.
    EXPECT_TRUE(header(pack(first, whole)) == header(pack(first, pieces)));
    EXPECT_TRUE(header(pack(second, whole)) == header(pack(second, pieces)));
}

// With the bounds lowered, as no test can write 4 GiB: sizes, offsets and the count that
// pass them go to ZIP64 records, which this reader and Info-ZIP read back.
TEST(ZipWriter, Zip64RecordsOnlyWhereTheClassicOnesCannotHold) {
    // StreamFrom of 4000 sends big.bin through in pieces. Zip64From of 4500 is passed by big.bin's
    // 5012 compressed bytes (5000 plus the 12-byte encryption header) and by late.txt's offset.
    // Zip64CountFrom of 4 is reached by the four entries.
    const std::vector<std::pair<std::string, TBytes>> files = {
        {"qm-config", Bytes("[Quillmark]\r\n")},
        {"site/page.html", CompressibleBytes(4000)}, // whole, below every bound
        {"site/big.bin", RandomBytes(5000, 12)},     // streamed, ZIP64 sizes in both headers
        {"site/late.txt", Bytes("beyond the offset bound")},
    };
    std::vector<TZipSourceEntry> entries;
    for (const auto& [name, data] : files) {
        entries.push_back(StreamSource(name, data, data.size()));
    }
    TZipWriterOptions options;
    options.StreamFrom = 4000;
    options.Zip64From = 4500;
    options.Zip64CountFrom = 4;
    const TBytes archive = Write(entries, options);
    const Platform::TZipFile zip(archive, kPass);
    ASSERT_EQ(zip.Count(), 4);
    for (int i = 0; i < zip.Count(); ++i) {
        const auto& [name, data] = files[static_cast<std::size_t>(i)];
        const TExtracted got = Extract(zip, zip.Name(i));
        EXPECT_EQ(got.Result, Platform::TZipResult::Ok) << name;
        EXPECT_TRUE(got.Bytes == data) << name;
    }
    // The first entry and the page need nothing of ZIP64.
    EXPECT_EQ(zip.Entry(0).VersionNeeded, 21);
    EXPECT_EQ(zip.Entry(1).VersionNeeded, 21);
    const std::size_t big = zip.Entry(2).LocalHeaderOffset;
    // big.bin's local header needs version 45 and has a full compressed size field. Its extra
    // field is 20 bytes: 2 for the id, 2 for the size and two 8-byte sizes.
    EXPECT_EQ(U16(archive, big + 4), 45);
    EXPECT_EQ(U32(archive, big + 18), 0xFFFFFFFFu);
    EXPECT_EQ(U16(archive, big + 28), 20);
    EXPECT_EQ(zip.Entry(2).VersionNeeded, 45);
    EXPECT_EQ(zip.Entry(2).CompressedSize, 5012u);
    EXPECT_EQ(zip.Entry(3).VersionNeeded, 45) << "its offset is past the bound";
    // late.txt needs ZIP64 only for its offset.
    EXPECT_GE(zip.Entry(3).LocalHeaderOffset, 4500u);
    // The locator and the end record with full fields close the archive.
    EXPECT_EQ(U32(archive, archive.size() - 42), 0x07064B50u);
    // The 20-byte locator sits just before the 22-byte end record, 42 bytes from the end. The end
    // record's entry count, 12 bytes from the end, and its directory offset, 6 from the end, are
    // full.
    EXPECT_EQ(U16(archive, archive.size() - 12), 0xFFFF);
    EXPECT_EQ(U32(archive, archive.size() - 6), 0xFFFFFFFFu);
    if (HaveProgram("unzip")) {
        TTempFolder folder;
        WriteFile(folder / "out.zip", archive);
        EXPECT_TRUE(RunIn(folder.Path(), "unzip -tqq -P '" + std::string(kPass) + "' out.zip"));
    }
}

TEST(PackOutput, RewritesOnlyWhatWasWritten) {
    TTempFolder folder;
    const std::string path = folder / "out";
    // Rewrite may change only bytes already written: bytes 2 and 3 lie within the 10 written,
    // while a 2-byte rewrite at 9 would pass the end and throws.
    TOutputFile out(path);
    out.Write(Bytes("0123456789"));
    out.Rewrite(2, Bytes("ab"));
    EXPECT_THROW(out.Rewrite(9, Bytes("xy")), EPackError);
    EXPECT_EQ(out.Written(), 10u);
    // After the refused rewrite the file keeps its ten bytes, with only the first rewrite applied.
    out.Commit(false);
    EXPECT_EQ(ReadFile(path), Bytes("01ab456789"));
}

} // namespace
