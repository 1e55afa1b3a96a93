#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The messages between the web process part of window.external (a module that WebKit loads into
// each of its web processes) and the program, over a stream socket of this run. Numbers are
// little-endian. A request is a header, the function name (UTF-8), the arguments as the script's
// JSON array (long texts as [SLOT]), a table of the long texts (slot and length in code units)
// and then the texts themselves as UTF-16 code units, so that any text, a lone surrogate
// included, crosses as it is. The first request of a connection is Hello, whose name is the
// token of this run. An answer is a header and its bytes: a JSON value, or a long text as UTF-8
// (which the engine's decoder turns into a string with one allocation, narrow where it can) or,
// when it holds a surrogate without its pair, which UTF-8 cannot carry, as UTF-16.
namespace Quillmark::Shared {

// The name under which the module gives a qmp: document's window its native call, which the
// injected script takes away before any script of the page runs.
inline constexpr std::string_view kBridgeHostProperty = "__quillmarkHost";

enum class TWireOp : std::uint32_t {
    Hello = 1,
    Call = 2,        // a window.external function
    Close = 3,       // window.close() of the top document
    ScriptError = 4, // [message, url, line, column]
};

inline constexpr std::size_t kWireRequestHeaderSize = 32;
inline constexpr std::size_t kWireTextEntrySize = 16;
inline constexpr std::size_t kWireAnswerHeaderSize = 16;

// What a request may claim; a longer one ends the connection.
inline constexpr std::uint32_t kWireMaxNameBytes = 4096;
inline constexpr std::uint32_t kWireMaxArgsBytes = 64u << 20;
inline constexpr std::uint32_t kWireMaxTexts = 256;
inline constexpr std::uint64_t kWireMaxTextUnits = std::uint64_t{1} << 32;

struct TWireRequestHeader {
    TWireOp Op = TWireOp::Call;
    std::uint32_t NameBytes = 0;
    std::uint64_t PageId = 0; // the engine's identifier of the calling view
    std::uint32_t ArgsBytes = 0;
    std::uint32_t TextCount = 0;
    std::uint64_t TextUnits = 0; // all texts together
};

struct TWireText {
    std::uint32_t Slot = 0;
    std::uint64_t Units = 0;
};

enum class TWireAnswerKind : std::uint32_t {
    Json = 0,     // a JSON value as the script's JSON.parse reads it; empty: undefined
    Utf8Text = 1, // a long text without a lone surrogate, as UTF-8
    Utf16Text = 2,
};

struct TWireAnswerHeader {
    bool Failed = false; // the bytes are the error's message, UTF-8
    TWireAnswerKind Kind = TWireAnswerKind::Json;
    std::uint64_t Bytes = 0;
};

struct TWireAnswer {
    TWireAnswerHeader Header;
    std::string Bytes;     // the JSON value, the UTF-8 text or the message
    std::u16string Text16; // a Utf16Text answer
};

std::array<std::uint8_t, kWireRequestHeaderSize> EncodeRequestHeader(const TWireRequestHeader& h);
// nullopt for an unknown operation or a claim past the limits above.
std::optional<TWireRequestHeader> DecodeRequestHeader(const std::uint8_t* bytes);

std::array<std::uint8_t, kWireTextEntrySize> EncodeTextEntry(const TWireText& text);
TWireText DecodeTextEntry(const std::uint8_t* bytes);

std::array<std::uint8_t, kWireAnswerHeaderSize> EncodeAnswerHeader(const TWireAnswerHeader& h);
// nullopt for an unknown kind.
std::optional<TWireAnswerHeader> DecodeAnswerHeader(const std::uint8_t* bytes);

} // namespace Quillmark::Shared
