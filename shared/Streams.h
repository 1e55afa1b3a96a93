#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Quillmark::Shared {

enum class TSeekOrigin { Begin, Current, End };

// A byte stream with a position, as the archive, the content protocol and the services pass
// content around.
class TStream {
public:
    virtual ~TStream() = default;
    // Copies at most count bytes from the position on; returns how many were copied.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes at the position, growing the stream as needed; returns how many were written.
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    // Returns the new position; a target before the start yields 0.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual std::int64_t Size() const = 0;
    virtual void SetSize(std::int64_t size) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::Begin); }
    void WriteBytes(std::span<const std::uint8_t> bytes) { Write(bytes.data(), bytes.size()); }
};

class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) {}

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(FBytes.size()); }
    void SetSize(std::int64_t size) override;

    // The whole content, whatever the position.
    std::span<const std::uint8_t> Bytes() const { return FBytes; }
    std::vector<std::uint8_t>& Storage() { return FBytes; }
    void Clear() {
        FBytes.clear();
        FPosition = 0;
    }

private:
    std::vector<std::uint8_t> FBytes;
    std::size_t FPosition = 0;
};

} // namespace Quillmark::Shared
