/*
 * Helpers that the archive tests share. They give a scratch folder, byte makers (plain text,
 * seeded random, compressible lines), whole-file reads and writes, and shell checks for outside
 * programs. They also give BuildZip, which lays out local headers, a central directory and end
 * records straight from TRawEntry fields. BuildZip encrypts with the project's TZipKeys and
 * deflates with libdeflate, so its output rests on those alone. Extract reads one entry of a
 * TZipFile back into memory.
 */
#pragma once

// Helpers for the archive tests: scratch folders, other programs' archives, and small
// archives put together byte by byte where a test needs a field that no writer produces.
#include "shared/Streams.h"
#include "shared/ZipCrypto.h"
#include "shared/ZipFile.h"

#include "TempDir.h"

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace QmTest {

using TBytes = std::vector<std::uint8_t>;

// A scratch folder whose paths the archive tests handle as strings.
class TTempFolder {
public:
    // FDir is declared before FPath, so it is built first and FPath can copy its path; swapping
    // the two members would read FDir before it is constructed.
    TTempFolder() : FDir("qm-zip"), FPath(FDir.Path().string()) {}

    const std::string& Path() const { return FPath; }
    // Joins with a plain slash, so nested names such as "pub/site/x" give paths under the folder;
    // parent folders are not created here, WriteFile does that.
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
    Quillmark::Testing::TTempDir FDir;
    std::string FPath;
};

inline TBytes Bytes(std::string_view text) {
    return TBytes(text.begin(), text.end());
}

// The same seed always gives the same bytes, since mt19937 is fully specified; each byte keeps the
// low 8 bits of one 32-bit draw.
inline TBytes RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    TBytes bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Text that deflate shrinks a lot, but not to nothing.
inline TBytes CompressibleBytes(std::size_t size) {
    TBytes bytes;
    bytes.reserve(size);
    // Each line carries its own number, so the text is not one repeated block; the loop stops once
    // size is reached or passed, and a size of 0 gives an empty vector.
    for (std::size_t line = 0; bytes.size() < size; ++line) {
        const std::string text = "<p>Line " + std::to_string(line) + " of the page.</p>\r\n";
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    bytes.resize(size);
    return bytes;
}

inline void WriteFile(const std::string& path, const TBytes& bytes) {
    // Creates missing parent folders first, so a test can write a nested path in one call.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline TBytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads back as an empty vector, not as an error.
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks the name up through the shell's command -v with all output discarded; exit status 0 means
// it was found.
inline bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command line in folder; true when it exits with 0.
inline bool RunIn(const std::string& folder, const std::string& command) {
    // The folder is wrapped in single quotes and the command is passed as it is, so any quoting
    // the command needs must be its own; all output is discarded.
    return std::system(("cd '" + folder + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

struct TExtracted {
    Quillmark::Platform::TZipResult Result;
    TBytes Bytes;
};

// Returns the extraction result together with whatever the stream holds, so a failed extraction
// still yields its partial bytes for checks.
inline TExtracted Extract(const Quillmark::Platform::TZipFile& zip, std::u16string_view name) {
    Quillmark::Shared::TMemoryStream stream;
    const auto result = zip.TryExtractToStream(name, stream);
    return {result, TBytes(stream.Bytes().begin(), stream.Bytes().end())};
}

// One entry of a hand-built archive. Every field is written as given, so a test can make the
// headers disagree or lie.
struct TRawEntry {
    TBytes Name;
    TBytes Data; // uncompressed
    // Written as the general purpose flags of both headers; bit 0 makes BuildZip encrypt, and bit
    // 3 moves the default check byte from the CRC to the time.
    std::uint16_t Flags = 0;
    // 0 writes Data as it is and 8 deflates it first; any other value is written into the headers
    // but the data is left uncompressed.
    std::uint16_t Method = 0;
    std::uint16_t VersionNeeded = 20;
    // The two times may differ, so a test can make the local and central headers disagree;
    // LocalTime also supplies the default check byte.
    std::uint16_t CentralTime = 0x6000;
    std::uint16_t LocalTime = 0x6000;
    std::uint16_t Date = 0x5A21;
    // Copied into the central record's extra field; with Zip64 set, the ZIP64 field is appended
    // after it.
    TBytes CentralExtra;
    // With flag bit 0: the pass phrase and the last byte of the encryption header.
    std::string Passphrase;
    int CheckByte = -1; // -1: high byte of LocalTime with bit 3, of the CRC-32 otherwise
    // Overrides of what the headers claim; -1 keeps the true values.
    std::int64_t ClaimedCrc = -1;
    std::int64_t ClaimedCompressedSize = -1;
    std::int64_t ClaimedSize = -1;
    // The central record's sizes and offset in a ZIP64 extra field behind full classic fields.
    bool Zip64 = false;
};

// Little-endian, low byte first, as every ZIP field is; Put32 and Put64 are built from it.
inline void Put16(TBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(TBytes& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v));
    Put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The standard CRC-32 of the whole buffer, started from 0.
inline std::uint32_t Crc32(const TBytes& bytes) {
    return libdeflate_crc32(0, bytes.data(), bytes.size());
}

// Raw deflate at level 9, with no zlib wrapper, which is the form ZIP method 8 holds; the buffer
// is sized by the compressor's bound, then shrunk to what was written.
inline TBytes Deflate(const TBytes& data) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
    TBytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
    out.resize(
        libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

inline void Put64(TBytes& out, std::uint64_t v) {
    Put32(out, static_cast<std::uint32_t>(v));
    Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// zip64End: the ZIP64 end record and its locator, with the classic record's fields full.
inline TBytes BuildZip(const std::vector<TRawEntry>& entries, bool zip64End = false) {
    // Entries are laid out in order, each local header followed by its data. The central records
    // gather in directory and go after the last entry. Then come the optional ZIP64 end record and
    // locator, and last the classic end record.
    TBytes archive;
    TBytes directory;
    for (const auto& entry : entries) {
        // The offset of this local header, truncated to 32 bits and kept for the central record.
        const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
        // The CRC is always taken over the uncompressed data, whatever Method and encryption do to
        // the payload.
        const std::uint32_t crc = Crc32(entry.Data);
        TBytes payload = entry.Method == 8 ? Deflate(entry.Data) : entry.Data;
        if ((entry.Flags & 1) != 0) {
            // Traditional encryption uses a 12-byte header whose last byte is the check byte,
            // followed by the payload. Both are encrypted together with keys from the pass phrase,
            // so the compressed size grows by 12.
            TBytes header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
            header[11] = static_cast<std::uint8_t>(entry.CheckByte >= 0     ? entry.CheckByte
                                                   : (entry.Flags & 8) != 0 ? entry.LocalTime >> 8
                                                                            : crc >> 24);
            header.insert(header.end(), payload.begin(), payload.end());
            Quillmark::Platform::TZipKeys keys(entry.Passphrase);
            keys.Encrypt(header);
            payload = std::move(header);
        }
        // Claimed values default to the true ones: the CRC of Data, the payload's size after
        // deflate and encryption, and the length of Data.
        const auto claimedCrc =
            static_cast<std::uint32_t>(entry.ClaimedCrc >= 0 ? entry.ClaimedCrc : crc);
        const auto claimedPacked = static_cast<std::uint32_t>(
            entry.ClaimedCompressedSize >= 0 ? entry.ClaimedCompressedSize : payload.size());
        const auto claimedSize = static_cast<std::uint32_t>(
            entry.ClaimedSize >= 0 ? entry.ClaimedSize : entry.Data.size());

        // The local file header writes its fields in spec order. Its extra field length is always
        // 0, so it never carries ZIP64 sizes, even with Zip64 set.
        Put32(archive, 0x04034B50);
        Put16(archive, entry.VersionNeeded);
        Put16(archive, entry.Flags);
        Put16(archive, entry.Method);
        Put16(archive, entry.LocalTime);
        Put16(archive, entry.Date);
        Put32(archive, claimedCrc);
        Put32(archive, claimedPacked);
        Put32(archive, claimedSize);
        Put16(archive, static_cast<std::uint16_t>(entry.Name.size()));
        Put16(archive, 0);
        archive.insert(archive.end(), entry.Name.begin(), entry.Name.end());
        archive.insert(archive.end(), payload.begin(), payload.end());

        // Central record; version made by is fixed at 20.
        Put32(directory, 0x02014B50);
        Put16(directory, 20);
        Put16(directory, entry.VersionNeeded);
        Put16(directory, entry.Flags);
        Put16(directory, entry.Method);
        Put16(directory, entry.CentralTime);
        Put16(directory, entry.Date);
        Put32(directory, claimedCrc);
        TBytes extra = entry.CentralExtra;
        // With ZIP64, both size fields are set full. An extra field with id 1 and 24 bytes carries
        // the uncompressed size, the compressed size and the offset, in that order.
        if (entry.Zip64) {
            Put32(directory, 0xFFFFFFFF);
            Put32(directory, 0xFFFFFFFF);
            Put16(extra, 0x0001);
            Put16(extra, 24);
            Put64(extra, claimedSize);
            Put64(extra, claimedPacked);
            Put64(extra, offset);
        } else {
            Put32(directory, claimedPacked);
            Put32(directory, claimedSize);
        }
        Put16(directory, static_cast<std::uint16_t>(entry.Name.size()));
        Put16(directory, static_cast<std::uint16_t>(extra.size()));
        // Comment length, disk number start and internal attributes, then external attributes, all
        // zero.
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        // The offset field is full when the extra field holds the real offset.
        Put32(directory, entry.Zip64 ? 0xFFFFFFFF : offset);
        directory.insert(directory.end(), entry.Name.begin(), entry.Name.end());
        directory.insert(directory.end(), extra.begin(), extra.end());
    }
    const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive.insert(archive.end(), directory.begin(), directory.end());
    // The ZIP64 end record's size of 44 counts the bytes after its size field. Both versions are
    // 45 and both disk numbers 0, followed by the entry counts, the directory size and the
    // directory offset. The locator after it names disk 0, the record's offset and 1 disk in all.
    if (zip64End) {
        const std::uint64_t recordOffset = archive.size();
        Put32(archive, 0x06064B50);
        Put64(archive, 44);
        Put16(archive, 45);
        Put16(archive, 45);
        Put32(archive, 0);
        Put32(archive, 0);
        Put64(archive, entries.size());
        Put64(archive, entries.size());
        Put64(archive, directory.size());
        Put64(archive, directoryOffset);
        Put32(archive, 0x07064B50);
        Put32(archive, 0);
        Put64(archive, recordOffset);
        Put32(archive, 1);
    }
    // The classic end record is 22 bytes with no comment. With zip64End its counts, size and
    // offset are set full, so a reader must take them from the ZIP64 record; without it, counts
    // above 65535 are truncated.
    Put32(archive, 0x06054B50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, zip64End ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    Put16(archive, zip64End ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    Put32(archive, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
    Put32(archive, zip64End ? 0xFFFFFFFF : directoryOffset);
    Put16(archive, 0);
    return archive;
}

// An unencrypted, stored entry with the given name and data; tests change its fields from here.
inline TRawEntry Plain(std::string_view name, std::string_view data) {
    TRawEntry entry;
    entry.Name = Bytes(name);
    entry.Data = Bytes(data);
    return entry;
}

} // namespace QmTest
