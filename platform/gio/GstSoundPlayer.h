#pragma once

#include "shared/SoundPlayer.h"

#include <memory>
#include <string>

namespace Quillmark::Platform {

// Plays WAV images from the caller's memory with GStreamer, one at a time. The end of a sound
// and looping are handled on the bus of the pipeline, which needs the GLib main context of the
// thread that calls Play to run (the program runs GTK's main loop).
class TGstSoundPlayer final : public Shared::ISoundPlayer {
public:
    // sink describes the audio output as gst-launch would ("autoaudiosink" when empty); tests
    // pass "fakesink sync=true" or a filesink.
    explicit TGstSoundPlayer(std::string sink = {});
    TGstSoundPlayer(const TGstSoundPlayer&) = delete;
    TGstSoundPlayer& operator=(const TGstSoundPlayer&) = delete;
    ~TGstSoundPlayer() override;

    bool Play(std::span<const std::uint8_t> wav, bool loop) override;
    // Returns once the pipeline has let go of the caller's memory.
    bool Stop() override;

    bool IsPlaying() const { return FCurrent != nullptr; }
    // How often the current looping sound has started over.
    unsigned Repeats() const;

private:
    struct TPipeline;
    struct TBusHandler;

    std::string FSink;
    std::unique_ptr<TPipeline> FCurrent;
};

} // namespace Quillmark::Platform
