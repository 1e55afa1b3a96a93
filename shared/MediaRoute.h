#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The rules of the loopback route that carries the publication's audio and video to the
// engine's media player, which takes no custom scheme: every address holds a token of the run,
// and byte ranges are answered as HTTP asks.
namespace Quillmark::Shared {

// 32 lowercase hexadecimal digits (128 bits) from the system's random source.
std::string NewMediaToken();

// Whether a equals token, comparing every byte of equal-length texts so that the time of a
// refusal tells nothing about a guess.
bool SameToken(std::string_view a, std::string_view token);

// The request text (as the content protocol receives it: "//" and the path, undecoded) of a
// server path "/TOKEN/PATH"; nullopt when the path does not begin with the token and a "/", or
// names nothing behind it.
std::optional<std::string> MediaRequestOfPath(std::string_view path, std::string_view token);

// The answer to a Range header for an entity of size bytes. Status 200 (the whole entity; also
// for a header this reader does not take: several ranges, another unit, bad syntax), 206 (one
// range of Length bytes from First) or 416 (no byte of the range exists; Length 0).
struct TRangeAnswer {
    int Status = 200;
    std::uint64_t First = 0;
    std::uint64_t Length = 0;

    // The last byte's position; meaningful when Length is not 0.
    std::uint64_t Last() const { return First + Length - 1; }
};
TRangeAnswer AnswerRange(std::optional<std::string_view> rangeHeader, std::uint64_t size);

// The media type that the player is told for an entry, from its extension (any letter case);
// application/octet-stream for one it does not know.
std::string_view MediaContentType(std::string_view path);

} // namespace Quillmark::Shared
