/*
 * Tests key pinning for sealed books. CheckPin compares a book's current seal key with a TPins map
 * keyed by book name, and stores the first key seen for that name. ParsePins and FormatPins move
 * the map to and from text, PinWarningText explains a mismatch, and PinBookOf derives the book
 * name from an identity entry in the archive or else from the file name.
 */
#include "runtime/SealPin.h"
#include "ZipFixtures.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

using namespace Quillmark;
using namespace QmTest;

namespace {

// Every id byte is fill and every public key byte is fill+1, so Key(1) and Key(7) differ in both
// parts. Key(7)'s 8-byte id prints as the 16 digits "0707070707070707".
Shared::TSealKey Key(std::uint8_t fill) {
    Shared::TSealKey key;
    key.Id.fill(fill);
    key.PublicKey.fill(static_cast<std::uint8_t>(fill + 1));
    return key;
}

TEST(SealPin, TheFirstKeySeenIsTheOneExpected) {
    Runtime::TPins pins;
    // With no key and no pin the verdict is None, and nothing is stored.
    EXPECT_EQ(Runtime::CheckPin(pins, "id:a", std::nullopt), Runtime::TPinVerdict::None);
    EXPECT_TRUE(pins.empty());
    EXPECT_EQ(Runtime::CheckPin(pins, "id:a", Key(1)), Runtime::TPinVerdict::First);
    // The remembered key survives the file it is kept in.
    pins = Runtime::ParsePins(Runtime::FormatPins(pins));
    EXPECT_EQ(Runtime::CheckPin(pins, "id:a", Key(1)), Runtime::TPinVerdict::Same);
    EXPECT_EQ(Runtime::CheckPin(pins, "id:a", Key(7)), Runtime::TPinVerdict::OtherKey);
    EXPECT_EQ(Runtime::CheckPin(pins, "id:a", std::nullopt), Runtime::TPinVerdict::LostSeal);
    // Another key for another book is that book's first.
    EXPECT_EQ(Runtime::CheckPin(pins, "id:b", Key(7)), Runtime::TPinVerdict::First);
    // A refused copy does not replace what was remembered.
    EXPECT_EQ(Runtime::CheckPin(pins, "id:a", Key(1)), Runtime::TPinVerdict::Same);
    const std::u16string text =
        Runtime::PinWarningText(Runtime::TPinVerdict::OtherKey, pins, "id:a", Key(7));
    EXPECT_NE(text.find(u"0707070707070707"), std::u16string::npos);
    EXPECT_NE(text.find(u"0101010101010101"), std::u16string::npos);
}

TEST(SealPin, MalformedLinesAreDropped) {
    // A well-formed line is the book name, a tab, 64 hex digits, a space and 16 hex digits. The
    // lines that follow lack the tab, have an empty name, have a short key, or use the non-hex
    // digit g.
    const std::string good = "id:x\t" + std::string(64, 'a') + " 0123456789ABCDEF";
    const Runtime::TPins pins = Runtime::ParsePins(
        good + "\nno tab here\n\t" + std::string(64, 'a') +
        " 0123456789ABCDEF\nid:y\tshort 01\nid:z\t" + std::string(64, 'g') + " 0123456789ABCDEF\n");
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins.begin()->first, "id:x");
}

TEST(SealPin, ABookIsNamedByItsIdentityOrElseItsFileName) {
    // Builds a one-entry archive whose "qm-id" entry holds the given text.
    const auto archive = [](std::string id) {
        std::vector<Tools::TZipSourceEntry> entries(1);
        entries[0].Name = "qm-id";
        entries[0].Load = [id] { return Bytes(id); };
        Tools::TVectorSink sink;
        Tools::WriteZipArchive(entries, "pass", sink);
        return sink.Bytes;
    };
    // The identity has a UTF-8 byte order mark and a CRLF ending; the expected name strips both
    // and lowercases the hex after "id:".
    const TBytes withId = archive("\xEF\xBB\xBF"
                                  "0123456789ABCDEF0123456789abcdef\r\n");
    const Platform::TZipFile zip(withId, "pass");
    EXPECT_EQ(Runtime::PinBookOf(zip, u"/books/copy-of-book"),
              "id:0123456789abcdef0123456789abcdef");
    const TBytes notAnId = archive("not an identity");
    const Platform::TZipFile other(notAnId, "pass");
    // Without a valid identity, only the last path component is used, and its tab becomes a space.
    EXPECT_EQ(Runtime::PinBookOf(other, u"/books/my\tbook"), "file:my book");
}

} // namespace
