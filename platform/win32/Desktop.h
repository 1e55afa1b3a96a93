#pragma once

#include "shared/Shell.h"
#include "shared/SoundPlayer.h"

#include <vector>

// The desktop services of the Windows host: the shell's "open" verb and WAV playback.
namespace Quillmark::Platform::Win32 {

class TWin32Shell final : public Shared::IShell {
public:
    bool Open(std::u16string_view path) override;
    bool Exec(std::u16string_view path, std::u16string_view arguments) override;
    bool Explore(std::u16string_view path) override;
};

// PlaySoundW from memory, asynchronously; the caller keeps the bytes alive while they play.
class TWin32SoundPlayer final : public Shared::ISoundPlayer {
public:
    ~TWin32SoundPlayer() override;
    bool Play(std::span<const std::uint8_t> wav, bool loop) override;
    bool Stop() override;
};

} // namespace Quillmark::Platform::Win32
