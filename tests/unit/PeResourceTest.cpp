/*
 * Tests that an archive can be attached to a 64-bit PE image as a resource and read back. Each
 * test builds the image byte by byte with MinimalProgram, attaches data or damages header fields,
 * and reads fields back at fixed offsets. Put16, Put32 and Get32 read and write those fields in
 * little-endian order. Found turns a failed lookup into a test failure. Attaching returns a new
 * image, so the image it started from stays available for comparison.
 */
#include "tools/pack/PeResource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Quillmark::Tools;
using TBytes = std::vector<std::uint8_t>;

// Stores value low byte first, the order of every PE header field; at and at + 1 must lie inside
// bytes.
void Put16(TBytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = std::uint8_t(value);
    bytes[at + 1] = std::uint8_t(value >> 8);
}

void Put32(TBytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = std::uint8_t(value >> (8 * i));
    }
}

// Reads four bytes low byte first: bytes 00 20 00 00 at at give 0x2000.
std::uint32_t Get32(const TBytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= std::uint32_t(bytes[at + i]) << (8 * i);
    }
    return value;
}

// The field at 0x3C names 0x80 as the PE header. The optional header follows the 4-byte signature
// and the 20-byte file header. The section table follows a 240-byte optional header, the PE32+
// size with 16 data directories, so kSectionsAt is 0x188.
constexpr std::size_t kPeAt = 0x80;
constexpr std::size_t kOptionalAt = kPeAt + 24;
constexpr std::size_t kSectionsAt = kOptionalAt + 240;

// The smallest 64-bit program image the way a linker lays it out: headers in 0x400 bytes, one
// code section, no resources. trailing is put after the section (as a symbol table would be).
TBytes MinimalProgram(std::size_t trailing = 0) {
    // 0x400 bytes of headers plus one 0x200-byte code section at file offset 0x400 make 0x600.
    TBytes image(0x600 + trailing, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, kPeAt);
    // The PE signature, then machine AMD64, one section and the optional header's size at
    // file-header offset 16.
    Put32(image, kPeAt, 0x00004550);
    Put16(image, kPeAt + 4, 0x8664);
    Put16(image, kPeAt + 6, 1);
    Put16(image, kPeAt + 20, 240);
    // PE32+ magic, section alignment 0x1000, file alignment 0x200, image size 0x2000 (the header
    // page plus the code page), headers size 0x400 and 16 data directories. All directories are
    // left zero, so the image has no resources and no certificate.
    Put16(image, kOptionalAt, 0x20B);
    Put32(image, kOptionalAt + 32, 0x1000);
    Put32(image, kOptionalAt + 36, 0x200);
    Put32(image, kOptionalAt + 56, 0x2000);
    Put32(image, kOptionalAt + 60, 0x400);
    Put32(image, kOptionalAt + 108, 16);
    // The code section has virtual size 0x10 at address 0x1000 and 0x200 raw bytes at file offset
    // 0x400.
    std::memcpy(image.data() + kSectionsAt, ".text\0\0\0", 8);
    Put32(image, kSectionsAt + 8, 0x10);
    Put32(image, kSectionsAt + 12, 0x1000);
    Put32(image, kSectionsAt + 16, 0x200);
    Put32(image, kSectionsAt + 20, 0x400);
    // Non-zero code bytes make the check that the code is untouched compare real content.
    for (std::size_t i = 0x400; i < 0x410; ++i) {
        image[i] = 0xC3;
    }
    // Each trailing byte holds the low byte of its own offset, so a copy that shifts or drops
    // trailing data fails the comparison.
    for (std::size_t i = 0x600; i < image.size(); ++i) {
        image[i] = std::uint8_t(i);
    }
    return image;
}

TBytes Bytes(std::string_view text) {
    return TBytes(text.begin(), text.end());
}

// A miss gives an empty vector plus a recorded failure, so only that failure tells a missing
// resource from one of length 0.
TBytes Found(const TBytes& image, std::uint32_t type, std::u16string_view name) {
    const auto data = FindResourceData(image, type, name);
    if (!data) {
        ADD_FAILURE() << "no such resource";
        return {};
    }
    return TBytes(data->begin(), data->end());
}

TEST(PeResource, TheArchiveReadsBackFromTheResourceTree) {
    const TBytes program = MinimalProgram();
    ASSERT_TRUE(IsPortableExecutable(program));
    EXPECT_FALSE(FindResourceArchive(program));

    const TBytes packed = AttachResourceArchive(program, Bytes("PK archive bytes"));
    // The second lookup shows that names are matched regardless of letter case.
    EXPECT_EQ(Found(packed, kRcDataType, u"QMKDATA"), Bytes("PK archive bytes"));
    EXPECT_EQ(Found(packed, kRcDataType, u"qmkdata"), Bytes("PK archive bytes"));
    EXPECT_FALSE(FindResourceData(packed, 3, u"QMKDATA")); // another type

    // The loader's view of the image: one more section, the image size and the resource
    // directory pointing at it; the code is untouched.
    EXPECT_EQ(packed[kPeAt + 6], 2);
    // The second section header starts 40 bytes after the first. Its address 0x2000 is the first
    // page after the code. The resource directory (data directory 2, at offset 112 + 16) points
    // there, and the image size grows by one 0x1000 page to 0x3000.
    EXPECT_EQ(Get32(packed, kSectionsAt + 40 + 12), 0x2000u);
    EXPECT_EQ(Get32(packed, kOptionalAt + 112 + 16), 0x2000u);
    EXPECT_EQ(Get32(packed, kOptionalAt + 56), 0x3000u);
    EXPECT_TRUE(
        std::equal(program.begin() + 0x400, program.begin() + 0x600, packed.begin() + 0x400));
}

TEST(PeResource, APackedProgramTakesANewArchiveInPlaceOfItsOld) {
    // 5000 bytes take several 0x200 blocks, so a shorter result shows the first archive's section
    // was dropped, not only its entry.
    const TBytes once = AttachResourceArchive(MinimalProgram(), TBytes(5000, 'a'));
    const TBytes twice = AttachResourceArchive(once, Bytes("second"));
    EXPECT_EQ(Found(twice, kRcDataType, u"QMKDATA"), Bytes("second"));
    EXPECT_EQ(twice[kPeAt + 6], 2); // the earlier section went, not just its entry
    EXPECT_LT(twice.size(), once.size());
}

TEST(PeResource, OtherResourcesStayWhereverTheyWere) {
    TBytes image = AttachResourceData(MinimalProgram(), 3, u"ICON", Bytes("icon pixels"));
    image = AttachResourceData(image, kRcDataType, u"Other", Bytes("other data"));
    image = AttachResourceArchive(image, Bytes("archive"));
    // An empty archive still leaves an entry, of length 0, in place of the earlier archive.
    image = AttachResourceArchive(image, TBytes());
    EXPECT_EQ(Found(image, 3, u"ICON"), Bytes("icon pixels"));
    EXPECT_EQ(Found(image, kRcDataType, u"OTHER"), Bytes("other data"));
    EXPECT_EQ(Found(image, kRcDataType, u"QMKDATA"), TBytes()); // present, of length 0
}

TEST(PeResource, DataAfterTheLastSectionIsKept) {
    const TBytes program = MinimalProgram(300);
    const TBytes packed = AttachResourceArchive(program, Bytes("archive"));
    // The 300 trailing bytes stay at 0x600, so the new section's raw data must be placed after
    // them.
    EXPECT_TRUE(std::equal(program.begin() + 0x600, program.end(), packed.begin() + 0x600));
    EXPECT_EQ(Found(packed, kRcDataType, u"QMKDATA"), Bytes("archive"));
}

TEST(PeResource, ProgramsThatCannotTakeTheArchiveAreRefused) {
    // Each case damages one field of a fresh image, and attaching must then throw EPeError.
    // "signed" gives data directory 4, the certificate table, a non-zero size. "no room" sets the
    // headers size to end exactly after the one section header, leaving no space for a second
    // 40-byte header.
    struct TCase {
        const char* what;
        void (*damage)(TBytes&);
    };
    const TCase cases[] = {
        {"no MZ header", [](TBytes& image) { image[0] = 'X'; }},
        {"no PE header", [](TBytes& image) { image[kPeAt] = 'X'; }},
        {"header past the end", [](TBytes& image) { Put32(image, 0x3C, 0x7FFFFFF0); }},
        {"signed", [](TBytes& image) { Put32(image, kOptionalAt + 112 + 36, 0x100); }},
        {"no room for a section header",
         [](TBytes& image) { Put32(image, kOptionalAt + 60, kSectionsAt + 40); }},
        {"resource directory outside every section",
         [](TBytes& image) {
             // RVA 0x9000 lies past the image size 0x2000 and outside the only section.
             Put32(image, kOptionalAt + 112 + 16, 0x9000);
             Put32(image, kOptionalAt + 112 + 20, 0x100);
         }},
        {"resource tree past its end",
         [](TBytes& image) {
             // 0x1000 is inside the code section, but a size of 8 is shorter than the 16-byte
             // header of a resource directory.
             Put32(image, kOptionalAt + 112 + 16, 0x1000);
             Put32(image, kOptionalAt + 112 + 20, 8);
         }},
    };
    for (const TCase& c : cases) {
        TBytes image = MinimalProgram();
        c.damage(image);
        EXPECT_THROW(AttachResourceArchive(image, Bytes("archive")), EPeError) << c.what;
    }
    // Non-PE and empty input give false rather than an exception.
    EXPECT_FALSE(IsPortableExecutable(Bytes("#!/bin/sh\n")));
    EXPECT_FALSE(IsPortableExecutable(TBytes()));
}

TEST(PeResource, ATreeThatRefersToItselfEndsInAnError) {
    TBytes image = AttachResourceArchive(MinimalProgram(), Bytes("archive"));
    // The name directory of the only type points back at the root.
    const std::size_t rootAt = Get32(image, kSectionsAt + 40 + 20);
    // Entries follow the 16-byte directory header, and the second field of each entry is its
    // offset. The high bit marks a subdirectory, so offset 0 points the type's name directory back
    // at the root, and the walk must end in an error instead of looping.
    Put32(image, rootAt + 16 + 4, 0x80000000u);
    EXPECT_THROW(FindResourceArchive(image), EPeError);
}

} // namespace
