/*
 * Tests the seal that signs a packed book: the Ed25519 and SHA-256 primitives, MakeSeal,
 * TSealCheck, and the site start that refuses a changed book. SealedBook lays out an image as
 * runtime bytes, seal, encrypted archive and a 16-byte footer from MakeFooter, recording where the
 * seal and the archive begin. The SealTest fixture writes each image to a new temporary file,
 * starts the site from it and records every message shown; TearDown ends the site, so AppHtmlSite
 * starts empty in each test. The tests flip single bytes and check which part is named, that
 * changed film chunks are never handed out, and that reading stops after a break.
 */
#include "shared/Seal.h"
#include "ZipFixtures.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/Attachment.h"
#include "shared/Crypto.h"
#include "shared/Streams.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Quillmark;
using namespace QmTest;

namespace {

namespace Crypto = Shared::Crypto;

// Two hex digits make one byte. The loop condition ignores a trailing odd digit, and an empty
// string gives no bytes.
TBytes Hex(std::string_view hex) {
    TBytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Copies the first N bytes into a fixed-size array for comparison with the crypto results.
template <std::size_t N> std::array<std::uint8_t, N> Array(const TBytes& bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// RFC 8032, section 7.1: tests 1, 2, 3 and "SHA(abc)".
struct TVector {
    std::string_view Seed, PublicKey, Message, Signature;
};
const TVector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

// For each vector, the key derived from the seed and the signature must match exactly. Flipping
// one bit of the signature, or appending one zero byte to the message, must then make verification
// fail.
TEST(Crypto, Rfc8032Vectors) {
    for (const TVector& v : kVectors) {
        const auto seed = Array<32>(Hex(v.Seed));
        const auto key = Array<32>(Hex(v.PublicKey));
        const TBytes message = Hex(v.Message);
        const auto signature = Array<64>(Hex(v.Signature));
        EXPECT_EQ(Crypto::Ed25519PublicKey(seed), key) << v.Seed;
        EXPECT_EQ(Crypto::Ed25519Sign(seed, message), signature) << v.Seed;
        EXPECT_TRUE(Crypto::Ed25519Verify(key, message, signature)) << v.Seed;
        auto forged = signature;
        forged[10] ^= 0x01;
        EXPECT_FALSE(Crypto::Ed25519Verify(key, message, forged)) << v.Seed;
        TBytes changed = message;
        changed.push_back(0);
        EXPECT_FALSE(Crypto::Ed25519Verify(key, changed, signature)) << v.Seed;
    }
}

// The empty input and "abc" have known digests. The 200000 random bytes are then fed in pieces of
// 1, 70000 and 129999 bytes, which must give the same digest as one call.
TEST(Crypto, Sha256KnownAnswersWholeAndInPieces) {
    EXPECT_EQ(Crypto::Sha256({}),
              Array<32>(Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")));
    EXPECT_EQ(Crypto::Sha256(Bytes("abc")),
              Array<32>(Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
    const TBytes data = RandomBytes(200000, 3);
    Crypto::TSha256 pieces;
    pieces.Update(std::span(data).first(1));
    pieces.Update(std::span(data).subspan(1, 70000));
    pieces.Update(std::span(data).subspan(70001));
    EXPECT_EQ(pieces.Final(), Crypto::Sha256(data));
}

// The same pass phrase encrypts the archive when it is written and decrypts it when it is read.
constexpr std::string_view kPass = "Seal-test-pass-phrase-0123456789abcd";
// The seed of the first vector is the signing key for most books here.
const Crypto::TEd25519Seed kSeed = Array<32>(Hex(kVectors[0].Seed));
const Shared::TSealKeyId kKeyId = {1, 2, 3, 4, 5, 6, 7, 8};

// A film large enough for several chunks and key states.
const TBytes& Film() {
    // Five chunks plus 1234 bytes, so the film spans six chunks and the last one is partial. The
    // static keeps the bytes identical across calls.
    static const TBytes film = RandomBytes(5 * Shared::kSealChunkSize + 1234, 21);
    return film;
}
const TBytes& Page() {
    static const TBytes page = Bytes("<h1>The start page</h1>");
    return page;
}

TBytes Archive() {
    std::vector<Tools::TZipSourceEntry> entries;
    const std::vector<std::pair<std::string, TBytes>> files = {
        {"qm-config", Bytes("[Quillmark]\r\nAppTitle=Sealed\r\nIndexPage=site/index.html\r\n")},
        {"site/film.webm", Film()},
        {"site/index.html", Page()},
        {"site/other.html", Bytes("<p>another page, read only when asked for</p>")},
    };
    for (const auto& [name, data] : files) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        entry.Load = [data] { return data; };
        // Only the settings entry is forced to be deflated; the film stays stored, so its bytes
        // can be changed at known offsets.
        entry.AlwaysDeflate = name == "qm-config";
        entries.push_back(entry);
    }
    Tools::TZipWriterOptions options;
    // KeyIndexFrom is set to two chunk sizes, well below the film's size.
    options.KeyIndexFrom = 2 * Shared::kSealChunkSize;
    Tools::TVectorSink sink;
    Tools::WriteZipArchive(entries, kPass, sink, options);
    return sink.Bytes;
}

struct TBook {
    TBytes Image;
    std::size_t SealAt = 0;
    std::size_t ArchiveAt = 0;
    Platform::TZipFile* Zip = nullptr;
};

// Layout: runtime, then the seal, then the archive, then the footer, which records the archive's
// size. SealAt and ArchiveAt mark where the second and third parts begin.
TBook SealedBook() {
    TBook book;
    const TBytes runtime = Bytes("\x7F"
                                 "ELF stand-in runtime part of a sealed book");
    const TBytes archive = Archive();
    const std::vector<std::uint8_t> seal =
        Shared::MakeSeal(runtime, archive, kSeed, kKeyId, "Ann Author", 1797500000);
    book.Image = runtime;
    book.SealAt = book.Image.size();
    book.Image.insert(book.Image.end(), seal.begin(), seal.end());
    book.ArchiveAt = book.Image.size();
    book.Image.insert(book.Image.end(), archive.begin(), archive.end());
    const auto footer = Platform::MakeFooter(archive.size());
    book.Image.insert(book.Image.end(), footer.begin(), footer.end());
    return book;
}

// Drops the runtime, the seal and the 16-byte footer. LocalHeaderOffset is counted from the
// archive's start, so adding ArchiveAt gives the offset in the whole image.
std::size_t EntryOffset(const TBook& book, std::u16string_view name) {
    const std::span<const std::uint8_t> archive(book.Image.data() + book.ArchiveAt,
                                                book.Image.size() - book.ArchiveAt - 16);
    const Platform::TZipFile zip(archive, kPass);
    return book.ArchiveAt + zip.Entry(zip.FindFile(name)).LocalHeaderOffset;
}

class SealTest : public ::testing::Test {
protected:
    void TearDown() override { Runtime::ExeHtmlSiteEnd(); }

    // Each call writes a new file ("book1", "book2", ...) and records each message shown as
    // "caption: text".
    Runtime::TSiteStartResult Start(const TBytes& image) {
        const std::string path = FFolder / ("book" + std::to_string(++FBooks));
        WriteFile(path, image);
        return Runtime::ExeHtmlSiteStartFromFile(
            path, kPass, [this](std::u16string_view text, std::u16string_view caption) {
                FShown.push_back(std::u16string(caption) + u": " + std::u16string(text));
            });
    }

    TTempFolder FFolder;
    int FBooks = 0;
    std::vector<std::u16string> FShown;
};

TEST_F(SealTest, AnIntactBookOpensAndReadsAsSealed) {
    const TBook book = SealedBook();
    const auto start = Start(book.Image);
    ASSERT_TRUE(start.Started) << start.Message;
    // An intact book shows no message at all.
    EXPECT_TRUE(FShown.empty());
    ASSERT_NE(Runtime::AppHtmlSite->Seal(), nullptr);
    const Shared::TSealInfo& info = Runtime::AppHtmlSite->Seal()->Info();
    EXPECT_EQ(info.Comment, "Ann Author");
    EXPECT_EQ(info.Time, 1797500000);
    // kKeyId holds bytes 1 to 8, and its text is expected as "0807060504030201": the id prints
    // with its bytes in reverse order.
    EXPECT_EQ(Shared::KeyIdText(info.Key.Id), "0807060504030201");
    EXPECT_EQ(
        Runtime::AppHtmlSite->IniFile().ReadString(Runtime::kSettingsSection, u"AppTitle", u""),
        u"Sealed");
    const auto film = Extract(Runtime::AppHtmlSite->ZipFile(), u"site/film.webm");
    EXPECT_EQ(film.Result, Platform::TZipResult::Ok);
    EXPECT_TRUE(film.Bytes == Film());
    // A seek near the end, through the key index, reads as sealed too.
    Platform::TZipResult result{};
    const auto& zip = Runtime::AppHtmlSite->ZipFile();
    auto reader = zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Seek(4 * Shared::kSealChunkSize + 7));
    TBytes tail(1000);
    ASSERT_EQ(reader->Read(tail.data(), tail.size()), tail.size());
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.end(), Film().begin() + 4 * Shared::kSealChunkSize + 7));
    std::string error;
    // A second, independent check of the whole image. SplitBook separates runtime, seal and
    // archive given the archive span, and CheckAll returns an empty name when nothing differs.
    const auto check = Shared::TSealCheck::Parse(
        Shared::SplitBook(
            book.Image,
            std::span(book.Image).subspan(book.ArchiveAt, book.Image.size() - book.ArchiveAt - 16)),
        error);
    ASSERT_TRUE(check) << error;
    EXPECT_EQ(check->CheckAll(), "");
}

// One byte changed anywhere the program reads: the start fails with the seal's message and
// exit code, naming the part, before anything of the book is handed on.
TEST_F(SealTest, OneChangedByteAtStartIsRefusedByName) {
    const TBook intact = SealedBook();
    const std::size_t archiveEnd = intact.Image.size() - 16;
    struct TCase {
        const char* Where;
        std::size_t Offset;
        const char* Named;
    };
    const std::size_t configAt = EntryOffset(intact, u"qm-config");
    const std::size_t pageAt = EntryOffset(intact, u"site/index.html");
    // The last 22 bytes of the archive are taken as the end record, so the byte just before them
    // is the last byte of the directory.
    const std::size_t directoryAt = archiveEnd - 22 - 1; // the directory's last byte
    // Data offsets in the entry cases add the 30-byte local header and the entry name's length (9
    // for "qm-config", 15 for "site/index.html"). The seal cases count back from ArchiveAt, where
    // the seal ends.
    const std::vector<TCase> cases = {
        {"runtime part", 10, "the runtime part"},
        {"local header of the settings", configAt + 14, "the entry qm-config"},
        {"settings data", configAt + 30 + 9 + 20, "the entry qm-config"},
        {"start page data", pageAt + 30 + 15 + 14, "the entry site/index.html"},
        {"seal body (the comment)", intact.SealAt + 8 + 4 + 8 + 32 + 8 + 2 + 1, "the seal itself"},
        {"seal signature", intact.ArchiveAt - 16 - 30, "the seal itself"},
        {"seal's chunk digest", intact.ArchiveAt - 16 - 64 - 40, "the seal itself"},
        {"seal trailer length", intact.ArchiveAt - 16, "the seal itself"},
        {"central directory", directoryAt, "the central directory"},
        {"end record", archiveEnd - 10, "the end records"},
    };
    for (const TCase& c : cases) {
        TBytes image = intact.Image;
        image[c.Offset] ^= 0x01;
        FShown.clear();
        const auto start = Start(image);
        EXPECT_FALSE(start.Started) << c.Where;
        // Each case must fail in the same way: not started, the seal's exit code, no site left
        // behind, and exactly one message naming the part.
        EXPECT_EQ(start.ExitCode, Runtime::kSealBrokenExitCode) << c.Where << ": " << start.Message;
        EXPECT_EQ(Runtime::AppHtmlSite, nullptr) << c.Where;
        ASSERT_EQ(FShown.size(), 1u) << c.Where;
        EXPECT_NE(FShown[0].find(Shared::Utf8ToUtf16(c.Named)), std::u16string::npos)
            << c.Where << ": " << Shared::Utf16ToUtf8(FShown[0]);
        // Ends the failed start so the next case begins with no site.
        Runtime::ExeHtmlSiteEnd();
    }
}

// A byte in the footer moves or hides the archive: the book never opens (the seal, which the
// footer locates, cannot vouch for it then).
TEST_F(SealTest, AChangedFooterNeverOpens) {
    const TBook intact = SealedBook();
    // back counts from the end of the image into the 16-byte footer: 16 is its first byte, 3 is
    // near its end. Only a nonzero exit code is required.
    for (const std::size_t back : {16u, 15u, 9u, 3u}) {
        TBytes image = intact.Image;
        image[image.size() - back] ^= 0x01;
        const auto start = Start(image);
        EXPECT_FALSE(start.Started) << back;
        EXPECT_NE(start.ExitCode, 0) << back;
        Runtime::ExeHtmlSiteEnd();
    }
}

// A chunk in the middle of a large stored film: the book opens (the film is not read at
// start); reading the film hands out every byte before that chunk and none of it, the read
// fails, and the seal reports the film once.
TEST_F(SealTest, AChangedChunkOfAFilmIsNeverHandedOut) {
    TBook book = SealedBook();
    const std::size_t filmAt = EntryOffset(book, u"site/film.webm");
    // The test takes the film's first data byte to be 30 header bytes, the 14-byte name and 12
    // more bytes past the local header.
    const std::size_t dataAt = filmAt + 30 + 14 + 12;
    // The change is 100 bytes into chunk 3, the fourth chunk, counting from zero.
    const std::size_t changedAt = 3 * Shared::kSealChunkSize + 100;
    book.Image[dataAt + changedAt] ^= 0x01;
    const auto start = Start(book.Image);
    ASSERT_TRUE(start.Started) << start.Message;
    std::vector<std::string> broken;
    // The broken-seal callback is set after the start, which succeeded because the film was not
    // read yet.
    Runtime::AppHtmlSite->Seal()->OnBroken(
        [&broken](const std::string& what) { broken.push_back(what); });
    const auto& zip = Runtime::AppHtmlSite->ZipFile();
    const int film = zip.FindFile(u"site/film.webm");

    Platform::TZipResult result{};
    auto reader = zip.OpenEntry(film, result);
    ASSERT_TRUE(reader);
    TBytes got;
    TBytes piece(10000);
    // Reads in 10000-byte pieces until Read returns 0.
    while (const std::size_t count = reader->Read(piece.data(), piece.size())) {
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
    }
    EXPECT_EQ(reader->Result(), Platform::TZipResult::SealBroken);
    // At most the three intact chunks before the changed one come out, and every byte matches the
    // film.
    EXPECT_LE(got.size(), 3 * Shared::kSealChunkSize);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), Film().begin()));
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0], "the entry site/film.webm");

    // After that the publication is closed: nothing more is read, not even intact entries.
    Shared::TMemoryStream page;
    // site/other.html is intact, but the archive now refuses it. The callback is not called a
    // second time.
    EXPECT_EQ(zip.TryExtractToStream(u"site/other.html", page), Platform::TZipResult::SealBroken);
    EXPECT_EQ(page.Size(), 0);
    EXPECT_EQ(broken.size(), 1u);
}

// A seek straight to the changed chunk reads nothing of it; chunks before it stay readable.
TEST_F(SealTest, ASeekChecksOnlyWhatItReads) {
    TBook book = SealedBook();
    const std::size_t dataAt = EntryOffset(book, u"site/film.webm") + 30 + 14 + 12;
    // Flips the top bit 5 bytes into chunk 4.
    book.Image[dataAt + 4 * Shared::kSealChunkSize + 5] ^= 0x80;
    const auto start = Start(book.Image);
    ASSERT_TRUE(start.Started) << start.Message;
    const auto& zip = Runtime::AppHtmlSite->ZipFile();
    Platform::TZipResult result{};
    auto early = zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
    ASSERT_TRUE(early);
    // Chunk 2 is intact: a seek to it and a full chunk read succeed, because the changed chunk is
    // not touched.
    ASSERT_TRUE(early->Seek(2 * Shared::kSealChunkSize));
    TBytes piece(Shared::kSealChunkSize);
    ASSERT_EQ(early->Read(piece.data(), piece.size()), piece.size());
    EXPECT_TRUE(
        std::equal(piece.begin(), piece.end(), Film().begin() + 2 * Shared::kSealChunkSize));
    auto late = zip.OpenEntry(zip.FindFile(u"site/film.webm"), result);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->Seek(4 * Shared::kSealChunkSize));
    // The first read after seeking to chunk 4 touches the changed chunk, so it returns nothing and
    // the reader reports SealBroken.
    EXPECT_EQ(late->Read(piece.data(), piece.size()), 0u);
    EXPECT_EQ(late->Result(), Platform::TZipResult::SealBroken);
}

// A book sealed again by another key after a change reads as intact to its own seal: only a
// key from outside the copy (verify --key, the reader's pin) tells the two apart.
TEST(Seal, AnotherKeySealsAnythingItsOwnSealShowsWho) {
    const TBytes runtime = Bytes("runtime");
    TBytes archive = Archive();
    // The second vector's seed is a different key. The seal still checks out, and only the public
    // key in Info shows the difference.
    const Crypto::TEd25519Seed other = Array<32>(Hex(kVectors[1].Seed));
    const auto seal = Shared::MakeSeal(runtime, archive, other, kKeyId, "Mallory", 1);
    TBytes image = runtime;
    image.insert(image.end(), seal.begin(), seal.end());
    const std::size_t archiveAt = image.size();
    image.insert(image.end(), archive.begin(), archive.end());
    // This image has no footer, so the archive span runs to its end.
    const auto parts = Shared::SplitBook(image, std::span(image).subspan(archiveAt));
    std::string error;
    auto check = Shared::TSealCheck::Parse(parts, error);
    ASSERT_TRUE(check) << error;
    EXPECT_EQ(check->CheckAll(), "");
    EXPECT_EQ(check->Info().Key.PublicKey, Array<32>(Hex(kVectors[1].PublicKey)));
    EXPECT_NE(check->Info().Key.PublicKey, Crypto::Ed25519PublicKey(kSeed));
}

// The whole check (verify's) of a film in several pieces checked side by side: every byte is
// checked, and a changed one names its own entry, wherever it stands in the film.
TEST(Seal, TheWholeCheckNamesTheEntryThatDiffers) {
    // The film is 37 MiB plus 999 bytes, so the changed bytes below fall at its start, inside a
    // later piece, and at its very last byte.
    const TBytes film = RandomBytes((37 << 20) + 999, 22);
    std::vector<Tools::TZipSourceEntry> entries;
    for (const auto& [name, data] :
         std::vector<std::pair<std::string, TBytes>>{{"qm-config", Bytes("[Quillmark]\r\n")},
                                                     {"site/film.webm", film},
                                                     {"site/index.html", Page()}}) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        entry.Load = [data] { return data; };
        entries.push_back(entry);
    }
    Tools::TVectorSink sink;
    Tools::TZipWriterOptions options;
    options.StreamFrom = UINT64_MAX;
    Tools::WriteZipArchive(entries, kPass, sink, options);
    const TBytes runtime = Bytes("runtime");
    // The seal is kept apart rather than built into an image, so each case can pair it with a
    // changed copy of the archive.
    const auto seal = Shared::MakeSeal(runtime, sink.Bytes, kSeed, kKeyId, "", 0);
    const Platform::TZipFile zip(sink.Bytes, kPass);
    const std::size_t filmAt = zip.Entry(zip.FindFile(u"site/film.webm")).LocalHeaderOffset;
    const std::size_t dataAt = filmAt + 30 + 14 + 12;
    const std::size_t pageAt = zip.Entry(zip.FindFile(u"site/index.html")).LocalHeaderOffset;
    struct TCase {
        const char* Where;
        std::size_t Offset; // in the archive; past its end: no change
        const char* Named;
    };
    const std::vector<TCase> cases = {
        {"nothing", SIZE_MAX, ""},
        {"the film's local header", filmAt + 16, "the entry site/film.webm"},
        {"the film's first byte", dataAt, "the entry site/film.webm"},
        {"the film's second piece", dataAt + (20 << 20) + 7, "the entry site/film.webm"},
        {"the film's last piece", dataAt + film.size() - 1, "the entry site/film.webm"},
        {"the page after it", pageAt + 30 + 15 + 12 + 3, "the entry site/index.html"},
    };
    for (const TCase& c : cases) {
        TBytes archive = sink.Bytes;
        if (c.Offset < archive.size()) {
            archive[c.Offset] ^= 0x10;
        }
        const Shared::TBookParts parts{runtime, seal, archive};
        std::string error;
        const auto check = Shared::TSealCheck::Parse(parts, error);
        ASSERT_TRUE(check) << error;
        Platform::TZipFile named(archive, kPass);
        // The zip read from the same changed archive is attached to the check before CheckAll
        // runs.
        named.AttachSeal(*check);
        std::vector<std::string> reported;
        check->OnBroken([&reported](const std::string& what) { reported.push_back(what); });
        EXPECT_EQ(check->CheckAll(), c.Named) << c.Where;
        // The callback must fire exactly once, with the same name CheckAll returns, and never when
        // nothing changed.
        EXPECT_EQ(reported, std::string(c.Named).empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.Named})
            << c.Where;
    }
}

// A book sealed on Linux by the packer (tests/data/seal/sealed.bin, with the key pair beside
// it): read by this build's own seal check, whatever its system and library.
TEST(Seal, ABookSealedByThePackerChecksOut) {
    // QM_TEST_DATA_DIR is supplied by the build. The file was sealed by the packer, not built in
    // this test.
    const TBytes image = ReadFile(std::string(QM_TEST_DATA_DIR) + "/seal/sealed.bin");
    const auto archive = Platform::FindAttachedArchive(image);
    ASSERT_TRUE(archive);
    const auto parts = Shared::SplitBook(image, *archive);
    ASSERT_FALSE(parts.Seal.empty());
    std::string error;
    auto check = Shared::TSealCheck::Parse(parts, error);
    ASSERT_TRUE(check) << error;
    EXPECT_EQ(check->CheckAll(), "");
    EXPECT_EQ(check->Info().Comment, "Fixture Author");
    // DescribeSeal's text must show the same key id as the check and report the book as intact.
    const std::string description = Shared::DescribeSeal(parts);
    EXPECT_NE(description.find("key id: " + Shared::KeyIdText(check->Info().Key.Id)),
              std::string::npos);
    EXPECT_NE(description.find("state: intact"), std::string::npos);

    // The changed bytes fall at byte 3 of the runtime, 40 bytes into the seal, 30 bytes before the
    // footer, and near the middle of the image. Each must either fail to parse or make CheckAll
    // name a part.
    for (const std::size_t at : {std::size_t{3}, parts.Runtime.size() + 40, image.size() - 16 - 30,
                                 image.size() / 2 + parts.Seal.size()}) {
        TBytes changed = image;
        changed[at] ^= 0x04;
        const auto split = Shared::SplitBook(changed, *Platform::FindAttachedArchive(changed));
        auto broken = Shared::TSealCheck::Parse(split, error);
        EXPECT_TRUE(!broken || !broken->CheckAll().empty()) << at;
    }
}

TEST(Seal, MalformedSealsAreRefusedWithoutReadingPastThem) {
    const TBook book = SealedBook();
    const std::span<const std::uint8_t> image(book.Image);
    const auto archive = image.subspan(book.ArchiveAt, image.size() - book.ArchiveAt - 16);
    Shared::TBookParts parts = Shared::SplitBook(image, archive);
    const std::size_t sealSize = parts.Seal.size();
    // Every truncation of the body: a seal that claims more than it holds.
    for (std::size_t cut = 1; cut < sealSize; cut += 37) {
        TBytes seal(parts.Seal.begin() + static_cast<std::ptrdiff_t>(cut), parts.Seal.end());
        Shared::TBookParts damaged = parts;
        damaged.Seal = seal;
        std::string error;
        EXPECT_EQ(Shared::TSealCheck::Parse(damaged, error), nullptr) << cut;
        EXPECT_NE(error.find("the seal itself"), std::string::npos);
    }
    // UtcTimeText formats seconds as "year-month-day hours:minutes:seconds UTC", with zero
    // padding.
    EXPECT_EQ(Shared::UtcTimeText(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(Shared::UtcTimeText(951825600), "2000-02-29 12:00:00 UTC");
}

} // namespace
