/*
 * Reads and rewrites the resource tree of a Windows PE image, so that a named resource can be
 * stored in the program and found again. ReadHeaders checks the MZ and PE headers and collects the
 * section table. ReadLeaves walks the resource directory through TTreeReader into flat TLeaf
 * records of type, name, language and data location. FindResourceData picks the matching leaf and
 * returns a view of its bytes. AttachResourceData drops any leaf with the same type and name,
 * removes a trailing kSectionName section from an earlier run, rebuilds the whole tree with
 * BuildTree into a new last section, and then patches the section count, image size, resource
 * directory entry and checksum. Every read is bounds-checked by TReader, and malformed input
 * throws EPeError.
 */
#include "tools/pack/PeResource.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <variant>

namespace Quillmark::Tools {

namespace {

// The section that holds the resource tree the packer wrote; a later build replaces it.
constexpr char kSectionName[8] = {'.', 'q', 'm', 'k', 'd', 'a', 't', 'a'};
// Each PE section header is 40 bytes long.
constexpr std::size_t kSectionHeaderSize = 40;
// These are indices into the optional header's data directories: 2 is the resource table and 4 is
// the certificate table.
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kSecurityDirectory = 4;
// Initialised data, readable.
constexpr std::uint32_t kSectionCharacteristics = 0x40000040;
// A resource tree is types, names and languages: anything deeper is not one.
constexpr int kTreeLevels = 3;

// For example, 0x1234 aligned to 0x200 gives 0x1400. The sum is done in 64 bits, so a result that
// no longer fits the 32-bit header fields throws instead of wrapping.
std::uint32_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
    const std::uint64_t aligned = (value + alignment - 1) / alignment * alignment;
    if (aligned > UINT32_MAX) {
        throw EPeError("the program would grow past 4 GiB");
    }
    return static_cast<std::uint32_t>(aligned);
}

class TReader {
public:
    // Reads little-endian values. Every access is checked against the image, so bad header offsets
    // throw EPeError instead of reading out of range.
    explicit TReader(std::span<const std::uint8_t> bytes) : FBytes(bytes) {}
    std::uint16_t U16(std::uint64_t at) const { return static_cast<std::uint16_t>(Read(at, 2)); }
    std::uint32_t U32(std::uint64_t at) const { return static_cast<std::uint32_t>(Read(at, 4)); }
    std::span<const std::uint8_t> Bytes(std::uint64_t at, std::uint64_t size) const {
        Check(at, size);
        return FBytes.subspan(at, size);
    }

private:
    void Check(std::uint64_t at, std::uint64_t size) const {
        // The check is written as a subtraction so that at + size cannot overflow.
        if (at > FBytes.size() || size > FBytes.size() - at) {
            throw EPeError("the program's headers point past its end");
        }
    }
    std::uint64_t Read(std::uint64_t at, int size) const {
        Check(at, size);
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            value |= static_cast<std::uint64_t>(FBytes[at + i]) << (8 * i);
        }
        return value;
    }
    std::span<const std::uint8_t> FBytes;
};

void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

struct TSection {
    std::size_t HeaderAt = 0;
    char Name[8] = {};
    std::uint32_t VirtualSize = 0;
    std::uint32_t VirtualAddress = 0;
    std::uint32_t RawSize = 0;
    std::uint32_t RawPointer = 0;
    bool IsOurs() const { return std::memcmp(Name, kSectionName, 8) == 0; }
    // The larger of the two sizes is used, so a section whose raw data is longer than its
    // VirtualSize still counts to its full extent.
    std::uint32_t VirtualEnd() const { return VirtualAddress + std::max(VirtualSize, RawSize); }
};

struct THeaders {
    std::size_t CoffAt = 0;
    std::size_t OptionalAt = 0;
    std::size_t DirectoriesAt = 0;
    std::uint32_t DirectoryCount = 0;
    std::uint32_t SectionAlignment = 0;
    std::uint32_t FileAlignment = 0;
    std::uint32_t SizeOfHeaders = 0;
    std::size_t SectionTableAt = 0;
    std::vector<TSection> Sections;
};

THeaders ReadHeaders(const TReader& in, std::size_t size) {
    // An image shorter than 64 bytes cannot hold the DOS header field at 0x3C that is read next.
    if (size < 64 || in.U16(0) != 0x5A4D) {
        throw EPeError("not a Windows program (no MZ header)");
    }
    THeaders h;
    // Offset 0x3C of the DOS header gives the file offset of the PE signature.
    const std::uint32_t peAt = in.U32(0x3C);
    if (in.U32(peAt) != 0x00004550) {
        throw EPeError("not a Windows program (no PE header)");
    }
    h.CoffAt = peAt + 4;
    // In the COFF header, the section count is at +2 and the optional header's size at +16. The
    // header is 20 bytes, and the optional header follows it.
    const std::uint16_t sectionCount = in.U16(h.CoffAt + 2);
    const std::uint16_t optionalSize = in.U16(h.CoffAt + 16);
    h.OptionalAt = h.CoffAt + 20;
    const std::uint16_t magic = in.U16(h.OptionalAt);
    // 0x10B is PE32 and 0x20B is PE32+.
    if (magic != 0x10B && magic != 0x20B) {
        throw EPeError("unknown kind of Windows program");
    }
    // NumberOfRvaAndSizes is at 92 in PE32 and at 108 in PE32+, because PE32+ has wider fields
    // before it.
    const std::size_t countAt = h.OptionalAt + (magic == 0x20B ? 108 : 92);
    h.DirectoriesAt = countAt + 4;
    h.DirectoryCount = in.U32(countAt);
    // The directories must reach index 4, the certificate table, and must fit inside the declared
    // optional header.
    if (h.DirectoryCount <= kSecurityDirectory ||
        h.DirectoriesAt + 8 * std::uint64_t(h.DirectoryCount) > h.OptionalAt + optionalSize) {
        throw EPeError("the program's header has no resource directory entry");
    }
    h.SectionAlignment = in.U32(h.OptionalAt + 32);
    h.FileAlignment = in.U32(h.OptionalAt + 36);
    h.SizeOfHeaders = in.U32(h.OptionalAt + 60);
    // A zero alignment would make AlignUp divide by zero.
    if (h.SectionAlignment == 0 || h.FileAlignment == 0) {
        throw EPeError("the program's header has no alignment");
    }
    h.SectionTableAt = h.OptionalAt + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        TSection s;
        // Each header is read through TReader, so a section table that runs past the file throws.
        s.HeaderAt = h.SectionTableAt + i * kSectionHeaderSize;
        const auto name = in.Bytes(s.HeaderAt, 8);
        std::memcpy(s.Name, name.data(), 8);
        s.VirtualSize = in.U32(s.HeaderAt + 8);
        s.VirtualAddress = in.U32(s.HeaderAt + 12);
        s.RawSize = in.U32(s.HeaderAt + 16);
        s.RawPointer = in.U32(s.HeaderAt + 20);
        h.Sections.push_back(s);
    }
    return h;
}

// The file offset of an address of the loaded image, with the bytes that follow it there.
std::uint64_t FileOffset(const THeaders& h, std::uint32_t rva, std::uint32_t size) {
    for (const TSection& s : h.Sections) {
        // The whole range must lie inside the section's raw data. Data that sits only in
        // zero-filled virtual space beyond RawSize therefore throws.
        if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.RawSize &&
            size <= s.RawSize - (rva - s.VirtualAddress)) {
            return std::uint64_t(s.RawPointer) + (rva - s.VirtualAddress);
        }
    }
    throw EPeError("a resource lies outside the program's sections");
}

// A resource's type, name or language: a number or a name.
using TKey = std::variant<std::uint32_t, std::u16string>;

struct TLeaf {
    TKey Type;
    TKey Name;
    TKey Language;
    std::uint32_t DataRva = 0;
    std::uint32_t Size = 0;
    std::uint32_t CodePage = 0;
    // Bytes that move into the new section (their old place goes away, or they are new).
    std::optional<std::span<const std::uint8_t>> Carried;
};

char16_t AsciiUpper(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

bool IsEntry(const TLeaf& leaf, std::uint32_t type, std::u16string_view name) {
    // Only a numeric type and a named entry can match. An entry with a numeric name never matches.
    if (leaf.Type != TKey(type) || !std::holds_alternative<std::u16string>(leaf.Name)) {
        return false;
    }
    // Resource names are found without regard to case.
    const auto& text = std::get<std::u16string>(leaf.Name);
    return std::equal(text.begin(), text.end(), name.begin(), name.end(),
                      [](char16_t a, char16_t b) { return AsciiUpper(a) == AsciiUpper(b); });
}

class TTreeReader {
public:
    // base is the tree's file offset and size its length. Offsets inside the tree are relative to
    // its start and are checked by Within.
    TTreeReader(const TReader& in, std::uint64_t base, std::uint32_t size)
        : FIn(in), FBase(base), FSize(size) {}

    void Read(std::vector<TLeaf>& leaves) {
        // keys holds the current path of type, name and language, one level at a time.
        TKey keys[kTreeLevels];
        Directory(0, 0, keys, leaves);
    }

private:
    void Directory(std::uint32_t offset, int level, TKey* keys, std::vector<TLeaf>& leaves) {
        // The cap stops a tree whose entries point back at a parent directory from recursing
        // forever.
        if (++FDirectories > 100000) {
            throw EPeError("the program's resource tree is too large");
        }
        Within(offset, 16);
        // The number of entries is the count of named entries plus the count of ID entries, read
        // from header bytes 12 and 14.
        const std::uint32_t count =
            std::uint32_t(FIn.U16(FBase + offset + 12)) + FIn.U16(FBase + offset + 14);
        Within(offset + 16, std::uint64_t(count) * 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t entry = FBase + offset + 16 + 8 * std::uint64_t(i);
            const std::uint32_t name = FIn.U32(entry);
            const std::uint32_t target = FIn.U32(entry + 4);
            // When the high bit is set, the rest of the field is the offset of a length-prefixed
            // UTF-16 name. Otherwise the field is a numeric ID.
            keys[level] = (name & 0x80000000u) ? TKey(String(name & 0x7FFFFFFFu)) : TKey(name);
            const bool isDirectory = (target & 0x80000000u) != 0;
            // Subdirectories may stand only at the type and name levels, and data entries only at
            // the language level.
            if (isDirectory != (level + 1 < kTreeLevels)) {
                throw EPeError("the program's resource tree is malformed");
            }
            if (isDirectory) {
                Directory(target & 0x7FFFFFFFu, level + 1, keys, leaves);
            } else {
                Within(target, 16);
                // A data entry holds the data's RVA in the image (not an offset within the tree),
                // its size and its code page.
                leaves.push_back({keys[0], keys[1], keys[2], FIn.U32(FBase + target),
                                  FIn.U32(FBase + target + 4), FIn.U32(FBase + target + 8)});
            }
        }
    }

    std::u16string String(std::uint32_t offset) {
        Within(offset, 2);
        // The length counts UTF-16 code units, not bytes.
        const std::uint16_t length = FIn.U16(FBase + offset);
        Within(offset + 2, 2 * std::uint64_t(length));
        std::u16string text;
        for (std::uint16_t i = 0; i < length; ++i) {
            text += static_cast<char16_t>(FIn.U16(FBase + offset + 2 + 2 * std::uint64_t(i)));
        }
        return text;
    }

    void Within(std::uint64_t offset, std::uint64_t size) const {
        if (offset > FSize || size > FSize - offset) {
            throw EPeError("the program's resource tree points past its end");
        }
    }

    const TReader& FIn;
    std::uint64_t FBase;
    std::uint32_t FSize;
    int FDirectories = 0;
};

std::vector<TLeaf> ReadLeaves(const TReader& in, const THeaders& h) {
    const std::uint32_t rva = in.U32(h.DirectoriesAt + 8 * kResourceDirectory);
    const std::uint32_t size = in.U32(h.DirectoriesAt + 8 * kResourceDirectory + 4);
    std::vector<TLeaf> leaves;
    // A program with no resource directory gives no leaves. It still accepts a new resource.
    if (rva == 0 || size == 0) {
        return leaves;
    }
    TTreeReader(in, FileOffset(h, rva, size), size).Read(leaves);
    return leaves;
}

// Names first in the order Windows searches them (by their upper-case form), then numbers.
bool KeyLess(const TKey& a, const TKey& b) {
    if (a.index() != b.index()) {
        return a.index() > b.index();
    }
    if (std::holds_alternative<std::uint32_t>(a)) {
        return std::get<std::uint32_t>(a) < std::get<std::uint32_t>(b);
    }
    const auto& x = std::get<std::u16string>(a);
    const auto& y = std::get<std::u16string>(b);
    return std::lexicographical_compare(
        x.begin(), x.end(), y.begin(), y.end(),
        [](char16_t p, char16_t q) { return AsciiUpper(p) < AsciiUpper(q); });
}

struct TKeyOrder {
    bool operator()(const TKey& a, const TKey& b) const { return KeyLess(a, b); }
};

// The new resource tree: the directories, their data entries, the names, then the bytes of
// the leaves that the section carries.
std::vector<std::uint8_t> BuildTree(const std::vector<TLeaf>& leaves, std::uint32_t sectionRva) {
    using TLanguages = std::map<TKey, const TLeaf*, TKeyOrder>;
    using TNames = std::map<TKey, TLanguages, TKeyOrder>;
    // The maps sort every level with KeyLess, so the tree is written in the required order. A
    // repeated type, name and language keeps the last leaf.
    std::map<TKey, TNames, TKeyOrder> tree;
    for (const TLeaf& leaf : leaves) {
        tree[leaf.Type][leaf.Name][leaf.Language] = &leaf;
    }
    auto directorySize = [](std::size_t entries) { return 16 + 8 * entries; };
    // The first pass sizes every directory, each a 16-byte header plus 8 bytes per entry. With one
    // type, one name and one language, the directories take 72 bytes, the data entry sits at 72
    // and the names start at 88.
    std::size_t size = directorySize(tree.size());
    std::size_t leafCount = 0;
    for (const auto& [type, names] : tree) {
        size += directorySize(names.size());
        for (const auto& [name, languages] : names) {
            size += directorySize(languages.size());
            leafCount += languages.size();
        }
    }
    const std::size_t dataEntriesAt = size;
    std::size_t stringsAt = dataEntriesAt + 16 * leafCount;
    // out stops where the names start. The names and carried bytes are appended later.
    std::vector<std::uint8_t> out(stringsAt);

    std::size_t nextDirectory = 0;
    std::size_t nextData = dataEntriesAt;
    std::vector<std::pair<std::size_t, std::u16string>> pendingNames;
    // Only the two entry counts are written. The other header fields stay zero.
    auto writeHeader = [&](std::size_t at, std::size_t named, std::size_t numbered) {
        Put16(out, at + 12, static_cast<std::uint16_t>(named));
        Put16(out, at + 14, static_cast<std::uint16_t>(numbered));
    };
    // A name's string offset is known only once all the fixed-size parts are laid out, so named
    // entries are filled in after the walk.
    auto writeKey = [&](std::size_t entryAt, const TKey& key) {
        if (std::holds_alternative<std::uint32_t>(key)) {
            Put32(out, entryAt, std::get<std::uint32_t>(key));
        } else {
            pendingNames.emplace_back(entryAt, std::get<std::u16string>(key));
        }
    };
    auto countNamed = [](const auto& map) {
        return static_cast<std::size_t>(std::count_if(map.begin(), map.end(), [](const auto& e) {
            return std::holds_alternative<std::u16string>(e.first);
        }));
    };
    std::vector<std::pair<std::size_t, const TLeaf*>> carried;

    // Each directory takes its place when its parent's entry is written.
    const std::size_t rootAt = nextDirectory;
    nextDirectory += directorySize(tree.size());
    writeHeader(rootAt, countNamed(tree), tree.size() - countNamed(tree));
    std::size_t typeIndex = 0;
    for (const auto& [type, names] : tree) {
        const std::size_t typeAt = nextDirectory;
        nextDirectory += directorySize(names.size());
        const std::size_t entryAt = rootAt + 16 + 8 * typeIndex++;
        writeKey(entryAt, type);
        // The high bit marks an entry that points at a subdirectory. Language entries at 843 point
        // at data entries, so they lack it.
        Put32(out, entryAt + 4, 0x80000000u | static_cast<std::uint32_t>(typeAt));
        writeHeader(typeAt, countNamed(names), names.size() - countNamed(names));
        std::size_t nameIndex = 0;
        for (const auto& [name, languages] : names) {
            const std::size_t nameAt = nextDirectory;
            nextDirectory += directorySize(languages.size());
            const std::size_t nameEntryAt = typeAt + 16 + 8 * nameIndex++;
            writeKey(nameEntryAt, name);
            Put32(out, nameEntryAt + 4, 0x80000000u | static_cast<std::uint32_t>(nameAt));
            writeHeader(nameAt, countNamed(languages), languages.size() - countNamed(languages));
            std::size_t languageIndex = 0;
            for (const auto& [language, leaf] : languages) {
                const std::size_t languageEntryAt = nameAt + 16 + 8 * languageIndex++;
                writeKey(languageEntryAt, language);
                Put32(out, languageEntryAt + 4, static_cast<std::uint32_t>(nextData));
                // A carried leaf's RVA is filled in once its bytes have a place in the section.
                // Other leaves keep their old RVA.
                if (leaf->Carried) {
                    carried.emplace_back(nextData, leaf);
                } else {
                    Put32(out, nextData, leaf->DataRva);
                }
                Put32(out, nextData + 4, leaf->Size);
                Put32(out, nextData + 8, leaf->CodePage);
                nextData += 16;
            }
        }
    }
    for (const auto& [entryAt, text] : pendingNames) {
        // Each name is appended at the current end of the tree, and its entry records that offset
        // with the high bit set.
        Put32(out, entryAt, 0x80000000u | static_cast<std::uint32_t>(out.size()));
        const std::size_t at = out.size();
        out.resize(at + 2 + 2 * text.size());
        Put16(out, at, static_cast<std::uint16_t>(text.size()));
        for (std::size_t i = 0; i < text.size(); ++i) {
            Put16(out, at + 2 + 2 * i, text[i]);
        }
    }
    for (const auto& [entryAt, leaf] : carried) {
        // Each carried blob starts 8-aligned. Its RVA is the section's RVA plus its offset, and
        // AlignUp with 1 only guards against going past 32 bits.
        out.resize(AlignUp(out.size(), 8));
        Put32(out, entryAt, AlignUp(std::uint64_t(sectionRva) + out.size(), 1));
        out.insert(out.end(), leaf->Carried->begin(), leaf->Carried->end());
    }
    return out;
}

// The checksum field of the optional header, as the image loader's tools compute it.
std::uint32_t ImageChecksum(const std::vector<std::uint8_t>& image, std::size_t checksumAt) {
    // Sums 16-bit little-endian words with their carries folded back in, skipping the 4-byte
    // checksum field itself, and then adds the file's length. An odd last byte counts as a low
    // byte.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < image.size(); i += 2) {
        if (i == checksumAt || i == checksumAt + 2) {
            continue;
        }
        std::uint32_t word = image[i];
        if (i + 1 < image.size()) {
            word |= std::uint32_t(image[i + 1]) << 8;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + image.size());
}

} // namespace

bool IsPortableExecutable(std::span<const std::uint8_t> image) {
    try {
        ReadHeaders(TReader(image), image.size());
        return true;
    } catch (const EPeError&) {
        return false;
    }
}

std::optional<std::span<const std::uint8_t>> FindResourceData(std::span<const std::uint8_t> image,
                                                              std::uint32_t type,
                                                              std::u16string_view name) {
    const TReader in(image);
    const THeaders h = ReadHeaders(in, image.size());
    const std::vector<TLeaf> leaves = ReadLeaves(in, h);
    const TLeaf* found = nullptr;
    for (const TLeaf& leaf : leaves) {
        // The language Windows would take first when there are several: the lowest.
        if (IsEntry(leaf, type, name) &&
            (found == nullptr || KeyLess(leaf.Language, found->Language))) {
            found = &leaf;
        }
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    // A resource of size zero gives an empty span rather than nullopt, so callers can tell an
    // empty resource from a missing one.
    if (found->Size == 0) {
        return std::span<const std::uint8_t>();
    }
    return in.Bytes(FileOffset(h, found->DataRva, found->Size), found->Size);
}

std::vector<std::uint8_t> AttachResourceData(std::span<const std::uint8_t> image,
                                             std::uint32_t type, std::u16string_view name,
                                             std::span<const std::uint8_t> data) {
    // This keeps the data's size 64 KiB below the 32-bit limit.
    if (data.size() > UINT32_MAX - 0x10000) {
        throw EPeError("the resource is too large");
    }
    const TReader in(image);
    THeaders h = ReadHeaders(in, image.size());
    // A nonzero certificate table size means the image carries a signature, and rewriting the
    // image changes the bytes it covers.
    if (in.U32(h.DirectoriesAt + 8 * kSecurityDirectory + 4) != 0) {
        throw EPeError("the runtime is signed; sign the program after packing instead");
    }
    std::vector<TLeaf> leaves = ReadLeaves(in, h);
    // An earlier entry with this type and name is dropped in every language, so the new data
    // replaces it.
    std::erase_if(leaves, [&](const TLeaf& leaf) { return IsEntry(leaf, type, name); });

    std::vector<std::uint8_t> out(image.begin(), image.end());
    // The section an earlier build wrote is dropped; the resources it held move on into the
    // new one.
    if (!h.Sections.empty() && h.Sections.back().IsOurs()) {
        const TSection old = h.Sections.back();
        for (TLeaf& leaf : leaves) {
            // The bytes of leaves that live in the old section are viewed in the input image now,
            // before that section is removed.
            if (leaf.DataRva >= old.VirtualAddress && leaf.DataRva < old.VirtualEnd()) {
                leaf.Carried = in.Bytes(FileOffset(h, leaf.DataRva, leaf.Size), leaf.Size);
            }
        }
        // The file is cut back only when the old section's raw data reaches its end. Otherwise
        // those bytes stay in the file but nothing refers to them.
        if (std::uint64_t(old.RawPointer) + old.RawSize >= out.size()) {
            out.resize(std::min<std::size_t>(old.RawPointer, out.size()));
        }
        std::fill(out.begin() + old.HeaderAt, out.begin() + old.HeaderAt + kSectionHeaderSize, 0);
        h.Sections.pop_back();
    }

    // The new header takes the slot after the remaining headers, which is the slot the removed
    // header was cleared from.
    const std::size_t headerAt = h.SectionTableAt + h.Sections.size() * kSectionHeaderSize;
    // The new header must end before the first section's raw data, or before SizeOfHeaders when
    // that comes sooner.
    std::uint64_t firstRaw = h.SizeOfHeaders;
    for (const TSection& s : h.Sections) {
        if (s.RawSize > 0) {
            firstRaw = std::min<std::uint64_t>(firstRaw, s.RawPointer);
        }
    }
    if (headerAt + kSectionHeaderSize > firstRaw) {
        throw EPeError("the runtime has no room for another section header");
    }
    std::uint32_t virtualEnd = 0;
    for (const TSection& s : h.Sections) {
        virtualEnd = std::max(virtualEnd, s.VirtualEnd());
    }
    // The new section starts after the highest virtual end of every other section, rounded up to
    // SectionAlignment.
    const std::uint32_t sectionRva = AlignUp(virtualEnd, h.SectionAlignment);

    // The new leaf has language 0 and a placeholder RVA. BuildTree fills in its RVA because it
    // carries data.
    leaves.push_back({TKey(type), TKey(std::u16string(name)), TKey(0u), 0,
                      static_cast<std::uint32_t>(data.size()), 0, data});
    const std::vector<std::uint8_t> tree = BuildTree(leaves, sectionRva);

    // The section is appended at the file's current end, padded to FileAlignment, and its raw size
    // is padded to FileAlignment as well.
    const std::uint32_t rawPointer = AlignUp(out.size(), h.FileAlignment);
    const std::uint32_t rawSize = AlignUp(tree.size(), h.FileAlignment);
    out.resize(rawPointer, 0);
    out.insert(out.end(), tree.begin(), tree.end());
    out.resize(std::size_t(rawPointer) + rawSize, 0);

    std::memcpy(out.data() + headerAt, kSectionName, 8);
    // The virtual size is the unpadded tree, while the raw size is the padded one.
    Put32(out, headerAt + 8, static_cast<std::uint32_t>(tree.size()));
    Put32(out, headerAt + 12, sectionRva);
    Put32(out, headerAt + 16, rawSize);
    Put32(out, headerAt + 20, rawPointer);
    std::fill(out.begin() + headerAt + 24, out.begin() + headerAt + 36, 0);
    Put32(out, headerAt + 36, kSectionCharacteristics);

    Put16(out, h.CoffAt + 2, static_cast<std::uint16_t>(h.Sections.size() + 1));
    // SizeOfImage at +56 grows to the end of the new section, rounded to SectionAlignment.
    Put32(out, h.OptionalAt + 56,
          AlignUp(std::uint64_t(sectionRva) + tree.size(), h.SectionAlignment));
    // The tree starts at offset 0 of the section, so the resource directory points at the
    // section's own RVA.
    Put32(out, h.DirectoriesAt + 8 * kResourceDirectory, sectionRva);
    Put32(out, h.DirectoriesAt + 8 * kResourceDirectory + 4,
          static_cast<std::uint32_t>(tree.size()));
    // The checksum at +64 is computed last, once every other byte is final.
    Put32(out, h.OptionalAt + 64, ImageChecksum(out, h.OptionalAt + 64));
    return out;
}

} // namespace Quillmark::Tools
