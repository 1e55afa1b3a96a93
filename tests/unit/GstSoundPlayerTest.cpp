#include "platform/gio/GstSoundPlayer.h"

#include "TempDir.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Quillmark::Platform::TGstSoundPlayer;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 8000;
constexpr std::size_t kHeaderSize = 44;

void PutLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A PCM WAV image: mono, 16 bits, kRate samples a second, every sample the same value.
std::vector<std::uint8_t> MakeWav(std::size_t samples, std::uint16_t value) {
    const std::uint32_t dataSize = static_cast<std::uint32_t>(samples * 2);
    std::vector<std::uint8_t> wav;
    wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
    PutLe(wav, 36 + dataSize, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(wav, 16, 4);
    PutLe(wav, 1, 2); // PCM
    PutLe(wav, 1, 2); // mono
    PutLe(wav, kRate, 4);
    PutLe(wav, kRate * 2, 4);
    PutLe(wav, 2, 2);
    PutLe(wav, 16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    PutLe(wav, dataSize, 4);
    for (std::size_t i = 0; i < samples; ++i) {
        PutLe(wav, value, 2);
    }
    return wav;
}

std::vector<std::uint8_t> Pcm(const std::vector<std::uint8_t>& wav) {
    return std::vector<std::uint8_t>(wav.begin() + kHeaderSize, wav.end());
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Runs the main context, as the program's main loop would, until done() or a generous bound.
bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class GstSoundPlayer : public testing::Test {
protected:
    // Writes the decoded samples where the test can read them; in real time when synced.
    std::string FileSink(bool sync) const {
        return "filesink location=" + FOut.string() + (sync ? " sync=true" : " sync=false");
    }

    Quillmark::Testing::TTempDir FDir{"qm-gst"};
    fs::path FOut = FDir.Path() / "out.raw";
};

} // namespace

TEST_F(GstSoundPlayer, RefusesDataThatIsNotAWaveImage) {
    TGstSoundPlayer player("fakesink sync=true");
    const std::vector<std::uint8_t> good = MakeWav(kRate / 10, 0x1111);
    const std::vector<std::vector<std::uint8_t>> refused = {
        {},
        {'h', 'e', 'l', 'l', 'o'},
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'},
        {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '},
        {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
        std::vector<std::uint8_t>(good.begin() + 1, good.end()),
    };
    for (const auto& bytes : refused) {
        // A refused sound still stops the one that was playing.
        ASSERT_TRUE(player.Play(good, true));
        EXPECT_FALSE(player.Play(bytes, false)) << bytes.size();
        EXPECT_FALSE(player.IsPlaying());
    }
}

TEST_F(GstSoundPlayer, PlaysAShortSoundToItsEnd) {
    TGstSoundPlayer player(FileSink(false));
    const std::vector<std::uint8_t> wav = MakeWav(kRate / 10, 0x1234);
    ASSERT_TRUE(player.Play(wav, false));
    EXPECT_TRUE(player.IsPlaying()); // returns at once
    ASSERT_TRUE(RunUntil([&] { return !player.IsPlaying(); }));
    EXPECT_EQ(ReadBytes(FOut), Pcm(wav));
}

TEST_F(GstSoundPlayer, PlaysInRealTimeToItsEnd) {
    TGstSoundPlayer player("fakesink sync=true");
    const std::vector<std::uint8_t> wav = MakeWav(kRate / 20, 0x1234);
    ASSERT_TRUE(player.Play(wav, false));
    EXPECT_TRUE(RunUntil([&] { return !player.IsPlaying(); }));
    EXPECT_EQ(player.Repeats(), 0u);
}

TEST_F(GstSoundPlayer, ALoopingSoundPlaysOnUntilStopped) {
    TGstSoundPlayer player("fakesink sync=true");
    const std::vector<std::uint8_t> wav = MakeWav(kRate / 20, 0x1234);
    ASSERT_TRUE(player.Play(wav, true));
    // Three whole lengths played and started over, and still going.
    ASSERT_TRUE(RunUntil([&] { return player.Repeats() >= 3; }));
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_TRUE(player.Stop());
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_EQ(player.Repeats(), 0u);
    EXPECT_TRUE(player.Stop()); // nothing playing
}

TEST_F(GstSoundPlayer, ANewSoundStopsTheOldOne) {
    TGstSoundPlayer player(FileSink(true));
    const std::vector<std::uint8_t> first = MakeWav(kRate / 20, 0x1111);
    const std::vector<std::uint8_t> second = MakeWav(kRate / 10, 0x2222);
    ASSERT_TRUE(player.Play(first, true));
    ASSERT_TRUE(RunUntil([&] { return player.Repeats() >= 1; }));
    ASSERT_TRUE(player.Play(second, false));
    EXPECT_EQ(player.Repeats(), 0u);
    ASSERT_TRUE(RunUntil([&] { return !player.IsPlaying(); }));
    // Had the looping sound gone on, its samples would be in the output too.
    EXPECT_EQ(ReadBytes(FOut), Pcm(second));
}

TEST_F(GstSoundPlayer, TheCallersBytesStayTheSource) {
    TGstSoundPlayer player(FileSink(true));
    // Two seconds in real time: its second half is read long after Play has returned.
    std::vector<std::uint8_t> wav = MakeWav(2 * kRate, 0x1111);
    ASSERT_TRUE(player.Play(wav, false));
    std::fill(wav.end() - kRate / 2, wav.end(), std::uint8_t{0x22});
    ASSERT_TRUE(RunUntil([&] { return !player.IsPlaying(); }));
    const std::vector<std::uint8_t> out = ReadBytes(FOut);
    EXPECT_EQ(out, Pcm(wav));
}

TEST_F(GstSoundPlayer, DamagedSoundDataEndsTheSound) {
    TGstSoundPlayer player("fakesink sync=true");
    std::vector<std::uint8_t> wav = MakeWav(kRate / 10, 0x1234);
    std::fill(wav.begin() + 12, wav.begin() + kHeaderSize, std::uint8_t{0xEE});
    // The header passes the first check; the pipeline finds the fault and ends the sound.
    ASSERT_TRUE(player.Play(wav, true));
    EXPECT_TRUE(RunUntil([&] { return !player.IsPlaying(); }));
}

TEST_F(GstSoundPlayer, AnOutputThatCannotBeMadeIsRefused) {
    TGstSoundPlayer player("no-such-sink-element");
    EXPECT_FALSE(player.Play(MakeWav(kRate / 10, 0x1234), false));
    EXPECT_FALSE(player.IsPlaying());
    TGstSoundPlayer misspelt("fakesink sync=true no-such-property=1");
    EXPECT_FALSE(misspelt.Play(MakeWav(kRate / 10, 0x1234), false));
}
