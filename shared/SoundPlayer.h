#pragma once

#include <cstdint>
#include <span>

namespace Quillmark::Shared {

// Plays one WAV image at a time from memory, asynchronously.
class ISoundPlayer {
public:
    virtual ~ISoundPlayer() = default;
    // Stops the current sound first. The bytes stay the source while the sound plays: the caller
    // keeps them alive and unchanged until Stop or the next Play. False for data that is not a
    // RIFF/WAVE image.
    virtual bool Play(std::span<const std::uint8_t> wav, bool loop) = 0;
    // True also when nothing was playing.
    virtual bool Stop() = 0;
};

} // namespace Quillmark::Shared
