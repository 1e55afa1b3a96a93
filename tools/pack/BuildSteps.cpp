/*
 * Prepares a publication's entry list for packing: it settles the book's identity, can prefix the
 * settings text with a UTF-8 byte order mark, adds an icon, and prints check findings as warnings.
 * An identity entry already in the folder is reused. Otherwise a new random one is written into
 * the folder. If that write fails, an identity is derived from a hash of the folder's entries.
 * Added or rewritten entries load from shared in-memory buffers, and the publication's TotalBytes
 * grows by each size added. New entries go after the settings entry, in name order.
 */
#include "tools/pack/BuildSteps.h"

#include "runtime/BookIdentity.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/IniFile.h"
#include "shared/Text.h"
#include "tools/pack/Check.h"
#include "tools/pack/Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace Quillmark::Tools {

namespace {

const std::string kIconName(Runtime::kIconEntry.begin(), Runtime::kIconEntry.end());
const std::string kBookIdName(Runtime::kBookIdEntry.begin(), Runtime::kBookIdEntry.end());

// Writes each word as 16 lowercase hex digits, high nibble first and high word first, so the
// result is always 32 characters; high 0x1 begins with fifteen zeros and then "1".
std::string Hex(std::uint64_t high, std::uint64_t low) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint64_t word : {high, low}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            text += kDigits[(word >> shift) & 0xF];
        }
    }
    return text;
}

// Two FNV-1a hashes with different starts: no secret, only the same result for the same folder
// and different ones for different folders.
class TFolderHash {
public:
    void Add(std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) {
            // One FNV-1a step per lane: xor, then multiply, wrapping modulo 2^64; the extra 0x5A
            // keeps the low lane from tracking the high one.
            FHigh = (FHigh ^ byte) * kPrime;
            FLow = (FLow ^ byte ^ 0x5A) * kPrime;
        }
        // Ends each part, so that "ab"+"c" and "a"+"bc" differ.
        FHigh = (FHigh ^ 0xFF) * kPrime;
        FLow = (FLow ^ 0xA5) * kPrime;
    }
    void Add(std::string_view text) {
        Add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::string Text() const { return Hex(FHigh, FLow); }

private:
    // The 64-bit FNV prime; FHigh starts at the FNV offset basis, and FLow starts at the same
    // value with its 32-bit halves swapped.
    static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t FHigh = 0xcbf29ce484222325ULL;
    std::uint64_t FLow = 0x84222325cbf29ce4ULL;
};

// Hashes each entry's name and decimal size in entry order, and the content only of the settings
// entry, so editing another file without changing its size keeps the same identity, while adding,
// renaming, resizing or reordering entries changes it.
std::string DerivedBookId(const TPublication& publication) {
    TFolderHash hash;
    for (const TZipSourceEntry& entry : publication.Entries) {
        hash.Add(entry.Name);
        hash.Add(std::to_string(entry.Size));
        if (entry.Name == kSettingsName) {
            hash.Add(entry.Load());
        }
    }
    return hash.Text();
}

TZipSourceEntry BookIdEntry(const std::string& id, std::time_t modified) {
    // The shared buffer lets every copy of the entry load the same bytes; a 32-digit identity plus
    // its newline gives Size 33.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(id.begin(), id.end());
    bytes->push_back('\n');
    TZipSourceEntry entry;
    entry.Name = kBookIdName;
    entry.Modified = ToDosTime(modified);
    entry.ExternalAttributes = kArchiveAttribute;
    entry.Load = [bytes] { return *bytes; };
    entry.Size = bytes->size();
    return entry;
}

// Kept in the collected order: the settings first, then by name.
void InsertInOrder(TPublication& publication, TZipSourceEntry entry) {
    auto& entries = publication.Entries;
    // Inserts before the first non-settings entry whose name sorts after the new one, never ahead
    // of the settings entry; with [settings, "a", "c"], "b" lands before "c", and a duplicate name
    // goes after its twin.
    const auto at = std::find_if(entries.begin(), entries.end(), [&entry](const auto& other) {
        return other.Name != kSettingsName && other.Name > entry.Name;
    });
    publication.TotalBytes += entry.Size;
    entries.insert(at, std::move(entry));
}

} // namespace

// 128 random bits, two 32-bit draws per word, printed as 32 hex digits.
std::string NewBookId() {
    std::random_device source;
    std::uint64_t words[2] = {};
    for (auto& word : words) {
        word = (std::uint64_t{source()} << 32) | source();
    }
    return Hex(words[0], words[1]);
}

std::string EnsureBookIdentity(TPublication& publication, const std::string& folder) {
    const auto existing = std::find_if(
        publication.Entries.begin(), publication.Entries.end(), [](const TZipSourceEntry& entry) {
            // The name is compared case-insensitively, so a differently cased identity file is
            // still found and reused.
            return Shared::AsciiEqualsIgnoreCase(Shared::Utf8ToUtf16(entry.Name),
                                                 Runtime::kBookIdEntry);
        });
    if (existing != publication.Entries.end()) {
        const std::vector<std::uint8_t> text = existing->Load();
        std::string id = Runtime::ParseBookId(text);
        // A present but unreadable identity stops the build instead of being replaced, since a new
        // one would cut readers off from their data.
        if (id.empty()) {
            throw EPackError(folder + "/" + existing->Name +
                             ": not a book identity (32 hexadecimal digits); restore it from an "
                             "earlier copy of the folder, or remove it to give the book a new one");
        }
        return id;
    }

    std::string id = NewBookId();
    const std::string path = folder + "/" + kBookIdName;
    const std::string text = id + "\n";
    // O_EXCL never overwrites an existing file; if the file cannot be created, the code falls back
    // to the derived identity.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    // errno is saved right after each failing call, before close or unlink can change it.
    int error = written ? 0 : errno;
    if (written) {
        // A short write counts as failure, and so does a failed close; the partial file is then
        // removed so a later run does not find a broken identity.
        written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        error = written ? 0 : errno;
        written = (::close(fd) == 0) && written;
        if (!written) {
            ::unlink(path.c_str());
        }
    }
    if (written) {
        std::fprintf(stderr,
                     "quillmark-pack: %s is this book's new identity: keep it with the folder, "
                     "and readers keep their data in every edition built from it\n",
                     path.c_str());
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The new entry carries the modification time of the file just written.
        InsertInOrder(publication, BookIdEntry(id, info.st_mtime));
        return id;
    }
    // Fallback: the same folder gives the same identity on every run; EIO is reported when no
    // errno was recorded.
    id = DerivedBookId(publication);
    PrintWarning(path + ": " + std::strerror(error != 0 ? error : EIO) +
                 "; the book's identity is made from its files this time, so readers' data "
                 "will not follow it into an edition with other files");
    InsertInOrder(publication, BookIdEntry(id, 0));
    return id;
}

// Findings are only printed; none of them stops the build.
void WarnAboutFindings(const std::string& folder) {
    for (const TFinding& finding : CheckPublication(folder)) {
        PrintWarning(FormatFinding(finding, false));
    }
}

// Returns true only when it changed the settings entry. It leaves unchanged a missing entry, text
// already marked as UTF-8 or UTF-16 (either byte order), empty or pure ASCII text, and invalid
// UTF-8.
bool AddSettingsByteOrderMark(TPublication& publication, const std::string& folder) {
    const auto settings =
        std::find_if(publication.Entries.begin(), publication.Entries.end(),
                     [](const TZipSourceEntry& entry) { return entry.Name == kSettingsName; });
    if (settings == publication.Entries.end()) {
        return false;
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(settings->Load());
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const bool marked = text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE") ||
                        text.starts_with("\xFE\xFF");
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (marked || ascii || !Shared::IsValidUtf8(text)) {
        return false;
    }
    // For example, the text "é" (C3 A9) becomes EF BB BF C3 A9, so Size goes from 2 to 5.
    bytes->insert(bytes->begin(), {0xEF, 0xBB, 0xBF});
    // The mark must not push the text past what the runtime reads, or the program never starts.
    Platform::CheckSettingsTextSize(bytes->size());
    settings->Load = [bytes] { return *bytes; };
    settings->Open = nullptr; // the file's own bytes lack the mark
    settings->Size = bytes->size();
    publication.TotalBytes += 3;
    std::fprintf(stderr,
                 "quillmark-pack: %s/%s is UTF-8 without a byte order mark: stored with one\n",
                 folder.c_str(), std::string(kSettingsName).c_str());
    return true;
}

// PNG is recognised by its 8-byte signature, and SVG by "<svg" within the first 4096 bytes; any
// other content gives an empty string.
std::string IconFormat(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\x89PNG\r\n\x1A\n")) {
        return "png";
    }
    const std::string_view head = text.substr(0, 4096);
    if (head.find("<svg") != std::string_view::npos) {
        return "svg";
    }
    return {};
}

void AddIcon(TPublication& publication, const std::string& iconPath) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(ReadWholeFile(iconPath));
    // The format is checked before the entry list changes, so a rejected icon leaves the
    // publication as it was.
    if (IconFormat(*bytes).empty()) {
        throw EPackError(iconPath + ": the icon must be a PNG or SVG picture");
    }
    struct stat info {};
    ::stat(iconPath.c_str(), &info);
    auto& entries = publication.Entries;
    // Any folder entry whose name matches the icon name case-insensitively is removed with a
    // warning, so only the given file remains as the icon.
    const auto existing = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
        return Shared::AsciiEqualsIgnoreCase(Shared::Utf8ToUtf16(entry.Name), Runtime::kIconEntry);
    });
    if (existing != entries.end()) {
        PrintWarning(existing->Name + " of the folder is replaced by " + iconPath);
        entries.erase(existing);
    }
    TZipSourceEntry entry;
    entry.Name = kIconName;
    entry.Modified = FileTime(info.st_mtime);
    entry.ExternalAttributes = kArchiveAttribute;
    entry.Load = [bytes] { return *bytes; };
    entry.Size = bytes->size();
    publication.TotalBytes += bytes->size();
    // Kept in the collected order: the settings first, then by name.
    const auto at = std::find_if(entries.begin(), entries.end(), [](const auto& other) {
        return other.Name != kSettingsName && other.Name > kIconName;
    });
    entries.insert(at, std::move(entry));
}

} // namespace Quillmark::Tools
