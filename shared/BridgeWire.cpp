/*
 * Packs and unpacks the fixed-size headers of the socket messages byte by byte in little-endian
 * order, so the layout does not depend on the host's byte order or struct padding. The decoders
 * read from a raw pointer, so the caller must supply at least the full header size. The request
 * and answer decoders reject values the program does not accept.
 */
#include "shared/BridgeWire.h"

namespace Quillmark::Shared {

namespace {

void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void Put64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    // Builds from the most significant byte down: the bytes 01 02 00 00 give 0x0201.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

std::uint64_t Get64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

} // namespace

std::array<std::uint8_t, kWireRequestHeaderSize> EncodeRequestHeader(const TWireRequestHeader& h) {
    std::array<std::uint8_t, kWireRequestHeaderSize> bytes{};
    // Layout: operation at offset 0, name length at 4, page id at 8, arguments length at 16, text
    // count at 20, total text units at 24, making 32 bytes.
    Put32(&bytes[0], static_cast<std::uint32_t>(h.Op));
    Put32(&bytes[4], h.NameBytes);
    Put64(&bytes[8], h.PageId);
    Put32(&bytes[16], h.ArgsBytes);
    Put32(&bytes[20], h.TextCount);
    Put64(&bytes[24], h.TextUnits);
    return bytes;
}

std::optional<TWireRequestHeader> DecodeRequestHeader(const std::uint8_t* bytes) {
    TWireRequestHeader h;
    const std::uint32_t op = Get32(&bytes[0]);
    // Only Hello through ScriptError are accepted; 0 and values above 4 are rejected.
    if (op < static_cast<std::uint32_t>(TWireOp::Hello) ||
        op > static_cast<std::uint32_t>(TWireOp::ScriptError)) {
        return std::nullopt;
    }
    h.Op = static_cast<TWireOp>(op);
    h.NameBytes = Get32(&bytes[4]);
    h.PageId = Get64(&bytes[8]);
    h.ArgsBytes = Get32(&bytes[16]);
    h.TextCount = Get32(&bytes[20]);
    h.TextUnits = Get64(&bytes[24]);
    // The count and the total must be zero together, so a TextCount of 2 with TextUnits 0 is
    // rejected, and so is the reverse.
    if (h.NameBytes > kWireMaxNameBytes || h.ArgsBytes > kWireMaxArgsBytes ||
        h.TextCount > kWireMaxTexts || h.TextUnits > kWireMaxTextUnits ||
        (h.TextCount == 0) != (h.TextUnits == 0)) {
        return std::nullopt;
    }
    return h;
}

std::array<std::uint8_t, kWireTextEntrySize> EncodeTextEntry(const TWireText& text) {
    std::array<std::uint8_t, kWireTextEntrySize> bytes{};
    Put32(&bytes[0], text.Slot);
    // Bytes 4 to 7 stay zero, which places Units at offset 8.
    Put64(&bytes[8], text.Units);
    return bytes;
}

TWireText DecodeTextEntry(const std::uint8_t* bytes) {
    return {Get32(&bytes[0]), Get64(&bytes[8])};
}

std::array<std::uint8_t, kWireAnswerHeaderSize> EncodeAnswerHeader(const TWireAnswerHeader& h) {
    std::array<std::uint8_t, kWireAnswerHeaderSize> bytes{};
    Put32(&bytes[0], h.Failed ? 1 : 0);
    Put32(&bytes[4], static_cast<std::uint32_t>(h.Kind));
    Put64(&bytes[8], h.Bytes);
    return bytes;
}

std::optional<TWireAnswerHeader> DecodeAnswerHeader(const std::uint8_t* bytes) {
    const std::uint32_t failed = Get32(&bytes[0]);
    const std::uint32_t kind = Get32(&bytes[4]);
    // Failed must be exactly 0 or 1, and the kind must be Json, Utf8Text or Utf16Text; the byte
    // count is not limited here.
    if (failed > 1 || kind > static_cast<std::uint32_t>(TWireAnswerKind::Utf16Text)) {
        return std::nullopt;
    }
    return TWireAnswerHeader{failed == 1, static_cast<TWireAnswerKind>(kind), Get64(&bytes[8])};
}

} // namespace Quillmark::Shared
