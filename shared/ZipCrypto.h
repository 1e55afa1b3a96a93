#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// APPNOTE's traditional PKWARE encryption (section 6.1), shared by the reader and the packer.
namespace Quillmark::Platform {

namespace Detail {
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}
inline constexpr auto kCrcTable = MakeCrcTable();
} // namespace Detail

class TZipKeys {
public:
    // The three keys, which is all the cipher remembers of what came before.
    struct TState {
        std::uint32_t Key0 = 0;
        std::uint32_t Key1 = 0;
        std::uint32_t Key2 = 0;
    };

    explicit TZipKeys(const TState& state)
        : FKey0(state.Key0), FKey1(state.Key1), FKey2(state.Key2) {}
    explicit TZipKeys(std::string_view password) {
        for (char c : password) {
            Update(static_cast<std::uint8_t>(c));
        }
    }

    TState State() const { return {FKey0, FKey1, FKey2}; }

    void Decrypt(std::span<std::uint8_t> data) { Decrypt(data.data(), data.data(), data.size()); }

    // Decrypts count bytes from source to target (they may be the same buffer). The keys live
    // in locals for the loop: byte stores could alias the members and force a reload per byte
    // of what is a serial chain anyway.
    void Decrypt(const std::uint8_t* source, std::uint8_t* target, std::size_t count) {
        std::uint32_t k0 = FKey0, k1 = FKey1, k2 = FKey2;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t t = (k2 | 2) & 0xFFFF;
            const auto plain = static_cast<std::uint8_t>(source[i] ^ ((t * (t ^ 1)) >> 8));
            target[i] = plain;
            k0 = Crc(k0, plain);
            k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
            k2 = Crc(k2, static_cast<std::uint8_t>(k1 >> 24));
        }
        FKey0 = k0;
        FKey1 = k1;
        FKey2 = k2;
    }

    // Decrypts count bytes of each of four separate streams, each from its own state. One
    // stream is a chain of dependent steps that leaves the processor mostly waiting; four side
    // by side take about a third of the time per byte.
    static void DecryptFour(std::array<TState, 4>& states,
                            const std::array<const std::uint8_t*, 4>& sources,
                            const std::array<std::uint8_t*, 4>& targets, std::size_t count) {
        std::uint32_t a0 = states[0].Key0, a1 = states[0].Key1, a2 = states[0].Key2;
        std::uint32_t b0 = states[1].Key0, b1 = states[1].Key1, b2 = states[1].Key2;
        std::uint32_t c0 = states[2].Key0, c1 = states[2].Key1, c2 = states[2].Key2;
        std::uint32_t d0 = states[3].Key0, d1 = states[3].Key1, d2 = states[3].Key2;
        const std::uint8_t *sa = sources[0], *sb = sources[1], *sc = sources[2], *sd = sources[3];
        std::uint8_t *ta = targets[0], *tb = targets[1], *tc = targets[2], *td = targets[3];
        for (std::size_t i = 0; i < count; ++i) {
            ta[i] = Step(a0, a1, a2, sa[i]);
            tb[i] = Step(b0, b1, b2, sb[i]);
            tc[i] = Step(c0, c1, c2, sc[i]);
            td[i] = Step(d0, d1, d2, sd[i]);
        }
        states = {TState{a0, a1, a2}, TState{b0, b1, b2}, TState{c0, c1, c2}, TState{d0, d1, d2}};
    }

    void Encrypt(std::span<std::uint8_t> data) {
        std::uint32_t k0 = FKey0, k1 = FKey1, k2 = FKey2;
        for (auto& b : data) {
            const std::uint8_t plain = b;
            const std::uint32_t t = (k2 | 2) & 0xFFFF;
            b = static_cast<std::uint8_t>(plain ^ ((t * (t ^ 1)) >> 8));
            k0 = Crc(k0, plain);
            k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
            k2 = Crc(k2, static_cast<std::uint8_t>(k1 >> 24));
        }
        FKey0 = k0;
        FKey1 = k1;
        FKey2 = k2;
    }

private:
    static std::uint32_t Crc(std::uint32_t crc, std::uint8_t b) {
        return Detail::kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    static std::uint8_t Step(std::uint32_t& k0, std::uint32_t& k1, std::uint32_t& k2,
                             std::uint8_t cipher) {
        const std::uint32_t t = (k2 | 2) & 0xFFFF;
        const auto plain = static_cast<std::uint8_t>(cipher ^ ((t * (t ^ 1)) >> 8));
        k0 = Crc(k0, plain);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = Crc(k2, static_cast<std::uint8_t>(k1 >> 24));
        return plain;
    }
    void Update(std::uint8_t plain) {
        FKey0 = Crc(FKey0, plain);
        FKey1 = (FKey1 + (FKey0 & 0xFF)) * 134775813u + 1;
        FKey2 = Crc(FKey2, static_cast<std::uint8_t>(FKey1 >> 24));
    }

    std::uint32_t FKey0 = 0x12345678u;
    std::uint32_t FKey1 = 0x23456789u;
    std::uint32_t FKey2 = 0x34567890u;
};

} // namespace Quillmark::Platform
