/*
 * Keeps the current user's registry keys in a text file shaped like a registry editor export,
 * parsing the whole file into key entries on each access. EditKey takes an exclusive flock on a
 * companion lock file, reads the file, moves a damaged one aside, parses it, lets the caller edit
 * one key, and writes back through Rewrite only when values or keys changed. The write goes to a
 * temporary file that is then renamed over the store, so ReadValue can read and parse without the
 * lock. Key paths are compared case-insensitively in ASCII and kept without leading or trailing
 * backslashes.
 */
#include "platform/gio/RegistryStore.h"

#include "platform/posix/FileIo.h"
#include "shared/Text.h"

#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace Quillmark::Platform {

using Shared::TRegistryKey;
using Shared::TRegistryValue;

namespace {

// The first line every written file gets; IsDamaged compares it exactly, case included.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// The only root this store parses into keys; sections under any other root stay in the file but
// are skipped.
constexpr std::u16string_view kRoot = u"HKEY_CURRENT_USER";

std::u16string NormalizePath(std::u16string_view path) {
    while (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    return std::u16string(path);
}

// A file descriptor that is closed, and so unlocked, on every way out.
class TLockFile {
public:
    // Opens or creates the lock file with owner-only rights and blocks in flock until the lock is
    // granted, retrying calls cut short by a signal; on any failure the descriptor is left at -1,
    // which Locked reports.
    TLockFile(const std::string& path, int operation) {
        FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FFd < 0) {
            return;
        }
        int rc;
        do {
            rc = ::flock(FFd, operation);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~TLockFile() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    TLockFile(const TLockFile&) = delete;
    TLockFile& operator=(const TLockFile&) = delete;
    bool Locked() const { return FFd >= 0; }

private:
    int FFd = -1;
};

// Success is decided by is_directory, not by create_directories' error, so a folder that already
// existed counts; a bare file name has no parent and needs nothing.
bool EnsureFolder(const std::string& filePath) {
    const auto folder = std::filesystem::path(filePath).parent_path();
    if (folder.empty()) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return std::filesystem::is_directory(folder, error);
}

// nullopt when the file exists but cannot be read: a store that cannot be read must not be
// overwritten with only the change at hand.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        // errno is still that of open here; a missing file reads as an empty store, while any
        // other open failure refuses the caller's whole edit.
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    if (ReadAll(file.Get(), bytes) != 0) {
        return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
}

bool ReplaceFile(const std::string& path, std::string_view text) {
    // The temporary file sits beside the target so that rename stays within one file system and
    // replaces the target in one step.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Owner-only rights, the full text and fsync all come before the rename, so the name never
    // points at a partly written file; the chain stops at the first failure, and on failure the
    // old store is left untouched.
    const bool written =
        ::fchmod(fd, 0600) == 0 &&
        WriteAll(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) == 0 &&
        ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Escapes backslash, double quote, LF and CR so the text stays on one line and Unquote reads it
// back; the text a"b comes out as "a\"b" with the quotes included. Non-ASCII UTF-8 bytes pass
// unchanged.
std::string Quote(std::u16string_view text) {
    std::string result = "\"";
    for (const char c : Shared::Utf16ToUtf8(text)) {
        switch (c) {
        case '\\':
            result += "\\\\";
            break;
        case '"':
            result += "\\\"";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        default:
            result += c;
        }
    }
    return result + "\"";
}

// Reads a quoted text at the start of line; on success line is left behind the closing quote.
std::optional<std::u16string> Unquote(std::string_view& line) {
    // Only a closing quote moves line, so a text without an opening or closing quote returns
    // nullopt and leaves line as it was.
    if (line.empty() || line.front() != '"') {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            line.remove_prefix(i + 1);
            return Shared::Utf8ToUtf16(bytes);
        }
        // Backslash-n and backslash-r become LF and CR; any other escaped character is taken as it
        // is. A backslash as the very last byte is kept literally, and the missing closing quote
        // then fails the read.
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            bytes += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            bytes += c;
        }
    }
    return std::nullopt;
}

// REG_SZ data is UTF-16LE with one terminating NUL; other data goes out as hex.
std::optional<std::u16string> SzText(const TRegistryValue& value) {
    // Needs the string type and a whole number of UTF-16 units; two bytes holding only the
    // terminator give an empty text.
    if (value.Type != Shared::kRegSz || value.Data.size() < 2 || value.Data.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string text;
    for (std::size_t i = 0; i < value.Data.size(); i += 2) {
        // Pairs are little-endian: bytes 41 00 42 00 00 00 give A, B and the terminator.
        text += static_cast<char16_t>(value.Data[i] | (value.Data[i + 1] << 8));
    }
    // Data without the final NUL or with an inner one cannot survive a quoted string, so it goes
    // out as hex instead.
    if (text.back() != u'\0') {
        return std::nullopt;
    }
    text.pop_back();
    if (text.find(u'\0') != std::u16string::npos) {
        return std::nullopt;
    }
    return text;
}

std::string FormatData(const TRegistryValue& value) {
    char buffer[32];
    // Eight lowercase hex digits, so 11 is written as dword:0000000b, the form ParseData reads
    // back.
    if (const auto dword = value.AsDword()) {
        std::snprintf(buffer, sizeof buffer, "dword:%08x", *dword);
        return buffer;
    }
    if (const auto text = SzText(value)) {
        return Quote(*text);
    }
    std::string result;
    // Everything else is a comma list of byte pairs: the binary type as hex:01,ff, any other type
    // T as hex(T): with T in lowercase hex, and empty data as the prefix alone.
    if (value.Type == Shared::kRegBinary) {
        result = "hex:";
    } else {
        std::snprintf(buffer, sizeof buffer, "hex(%x):", value.Type);
        result = buffer;
    }
    for (std::size_t i = 0; i < value.Data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x", value.Data[i]);
        result += buffer;
    }
    return result;
}

std::optional<std::uint64_t> ParseHex(std::string_view text, std::size_t maxDigits) {
    // maxDigits bounds the length, not the value: a byte allows two digits, so 1ff is refused as a
    // byte, and eight digits can never overflow the result.
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = g_ascii_xdigit_value(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<TRegistryValue> ParseData(std::string_view text) {
    TRegistryValue value;
    if (text.starts_with("dword:")) {
        const auto number = ParseHex(text.substr(6), 8);
        if (!number) {
            return std::nullopt;
        }
        return TRegistryValue::Dword(static_cast<std::uint32_t>(*number));
    }
    if (text.starts_with("\"")) {
        // Unquote moves text past the closing quote; anything left after it, such as trailing
        // spaces, makes the line unreadable.
        const auto string = Unquote(text);
        if (!string || !text.empty()) {
            return std::nullopt;
        }
        value.Type = Shared::kRegSz;
        // Stored as UTF-16LE with one terminating NUL, the layout SzText expects, so a quoted
        // value read and written again keeps its text.
        for (const char16_t c : *string + u'\0') {
            value.Data.push_back(static_cast<std::uint8_t>(c & 0xFF));
            value.Data.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        return value;
    }
    if (text.starts_with("hex:")) {
        value.Type = Shared::kRegBinary;
        text.remove_prefix(4);
    } else if (text.starts_with("hex(")) {
        // The type is the hex between the parenthesis and the first "):"; without "):" or with
        // non-hex digits the line is rejected.
        const auto close = text.find("):");
        const auto type =
            close == std::string_view::npos ? std::nullopt : ParseHex(text.substr(4, close - 4), 8);
        if (!type) {
            return std::nullopt;
        }
        value.Type = static_cast<std::uint32_t>(*type);
        text.remove_prefix(close + 2);
    } else {
        return std::nullopt;
    }
    // An empty element, as in 01,,02, rejects the whole value, while a single trailing comma
    // simply ends the list.
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto byte = ParseHex(text.substr(0, comma), 2);
        if (!byte) {
            return std::nullopt;
        }
        value.Data.push_back(static_cast<std::uint8_t>(*byte));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return value;
}

// Returns a pointer into keys, which any later push_back on keys may invalidate.
TRegistryStore::TKeyEntry* FindKey(std::vector<TRegistryStore::TKeyEntry>& keys,
                                   std::u16string_view path) {
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& entry) {
        return Shared::AsciiEqualsIgnoreCase(entry.Path, path);
    });
    return it == keys.end() ? nullptr : &*it;
}

// One line of the file as the store reads it.
struct TLine {
    // OtherSection ends the current key without starting one of ours; Other covers blank lines,
    // comments and any form not understood.
    enum TKind { Other, OurSection, OtherSection, Value } Kind = Other;
    std::u16string Path; // OurSection: below HKEY_CURRENT_USER
    std::u16string Name; // Value
    TRegistryValue Data; // Value
};

TLine ClassifyLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    TLine result;
    if (line.starts_with("[") && line.ends_with("]")) {
        const std::u16string full = Shared::Utf8ToUtf16(line.substr(1, line.size() - 2));
        const std::u16string_view fullView = full;
        // The root must match case-insensitively and be followed by a backslash or nothing:
        // [HKEY_CURRENT_USER] is the root key with an empty path, while [HKEY_CURRENT_USERS\A] is
        // OtherSection.
        if (!Shared::AsciiEqualsIgnoreCase(fullView.substr(0, kRoot.size()), kRoot) ||
            (fullView.size() > kRoot.size() && fullView[kRoot.size()] != u'\\')) {
            result.Kind = TLine::OtherSection; // another root: not ours
            return result;
        }
        result.Kind = TLine::OurSection;
        result.Path = NormalizePath(fullView.substr(kRoot.size()));
        return result;
    }
    // The default value is written @= and has an empty name; dropping the @ leaves the = for the
    // check below.
    if (line.starts_with("@=")) {
        line.remove_prefix(1);
    } else if (auto quoted = Unquote(line)) {
        result.Name = std::move(*quoted);
    } else {
        return result;
    }
    // The = must follow the name directly; spacing around it, or data ParseData refuses, leaves
    // the line as Other, which Rewrite copies untouched.
    if (!line.starts_with("=")) {
        return result;
    }
    if (auto value = ParseData(line.substr(1))) {
        result.Kind = TLine::Value;
        result.Data = std::move(*value);
    }
    return result;
}

// The lines of text, each with its line end.
std::vector<std::string_view> SplitLines(std::string_view text) {
    // Each piece keeps its own LF or CRLF so unchanged lines can be copied back byte for byte; a
    // last line without LF is kept too, and empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

std::string_view WithoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string FormatValueLine(std::u16string_view name, const TRegistryValue& value) {
    return (name.empty() ? std::string("@") : Quote(name)) + "=" + FormatData(value);
}

// Rewrites text so that the key at path holds exactly the values of key, adding the sections
// of created (keys that did not exist, parents first). Only the value lines of that key
// change: comments, lines it cannot read, other keys and other roots stay as written.
std::string Rewrite(std::string_view text, const std::u16string& path, const TRegistryKey& key,
                    const std::vector<std::u16string>& created) {
    // One CRLF anywhere in the file makes every added line end in CRLF.
    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::vector<std::string_view> lines = SplitLines(text);
    std::vector<TLine> kinds;
    kinds.reserve(lines.size());
    // Per value name of the key: the line that counts (the last one).
    std::vector<std::pair<std::u16string, std::size_t>> lastLine;
    auto lastOf = [&](std::u16string_view name) -> std::size_t* {
        for (auto& [known, index] : lastLine) {
            if (Shared::AsciiEqualsIgnoreCase(known, name)) {
                return &index;
            }
        }
        return nullptr;
    };
    // Stays SIZE_MAX when the file has no section of the key, as whenever EditKey created it; its
    // values then go under the created section instead.
    std::size_t insertAfter = SIZE_MAX; // the last line of the key's last section
    bool inKey = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        kinds.push_back(ClassifyLine(WithoutLineEnd(lines[i])));
        const TLine& line = kinds.back();
        if (line.Kind == TLine::OurSection || line.Kind == TLine::OtherSection) {
            // Any header ends the previous section; a key written in several sections counts in
            // each of them.
            inKey =
                line.Kind == TLine::OurSection && Shared::AsciiEqualsIgnoreCase(line.Path, path);
            if (inKey) {
                insertAfter = i;
            }
            continue;
        }
        if (!inKey) {
            continue;
        }
        // Only non-blank lines move the insertion point, so new values land after the key's last
        // content and before blank lines that separate it from the next section.
        if (!WithoutLineEnd(lines[i]).empty()) {
            insertAfter = i;
        }
        if (line.Kind == TLine::Value) {
            if (std::size_t* index = lastOf(line.Name)) {
                *index = i;
            } else {
                lastLine.emplace_back(line.Name, i);
            }
        }
    }

    std::string result;
    result.reserve(text.size() + 256);
    // An empty or discarded store starts with the header, which IsDamaged requires on the next
    // read.
    if (text.empty()) {
        result = std::string(kHeader) + eol;
    }
    // A final line that had no line end gets one before anything is appended after it.
    auto endLine = [&] {
        if (!result.empty() && result.back() != '\n') {
            result += eol;
        }
    };
    auto addNewValues = [&] {
        for (const auto& [name, value] : key.Values()) {
            // Names that already have a line in the key are updated in place by addLine; only
            // names the file never had are appended here.
            if (lastOf(name) == nullptr) {
                endLine();
                result += FormatValueLine(name, value) + eol;
            }
        }
    };
    auto addLine = [&](std::size_t i) {
        const TLine& line = kinds[i];
        if (line.Kind == TLine::Value && inKey) {
            const TRegistryValue* value = key.FindValue(line.Name);
            // Only the last line of a name survives; the lookup cannot fail, because the first
            // pass recorded every value line of the key.
            if (value == nullptr || *lastOf(line.Name) != i) {
                return; // deleted, or hidden by a later line of the same name
            }
            // An unchanged value keeps its line exactly as written, spacing and hex case included;
            // a changed one is re-formatted, keeping whether the old line had a line end.
            if (!(*value == line.Data)) {
                result += FormatValueLine(line.Name, *value);
                result += lines[i].ends_with('\n') ? eol : "";
                return;
            }
        }
        result += lines[i];
    };
    // Recomputed the same way as in the first pass, so addLine sees at each line the state the
    // first pass saw.
    inKey = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TLine& line = kinds[i];
        if (line.Kind == TLine::OurSection || line.Kind == TLine::OtherSection) {
            inKey =
                line.Kind == TLine::OurSection && Shared::AsciiEqualsIgnoreCase(line.Path, path);
        }
        addLine(i);
        if (i == insertAfter) {
            addNewValues();
        }
    }
    // Created keys, parents first, go at the end, each after a blank line; only the edited one
    // gets values. For created A and A\B with path A\B the tail is [HKEY_CURRENT_USER\A] then
    // [HKEY_CURRENT_USER\A\B] followed by the new values.
    for (const auto& createdPath : created) {
        endLine();
        result += eol + "[" + Shared::Utf16ToUtf8(kRoot);
        if (!createdPath.empty()) {
            result += "\\" + Shared::Utf16ToUtf8(createdPath);
        }
        result += "]" + eol;
        if (Shared::AsciiEqualsIgnoreCase(createdPath, path)) {
            addNewValues();
        }
    }
    return result;
}

// A store this program did not write as it writes: not UTF-8 text, or without the header.
bool IsDamaged(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    // A NUL or invalid UTF-8 anywhere marks the text as not the store's own; an empty or missing
    // file is simply a new store.
    if (text.find('\0') != std::string_view::npos || !Shared::IsValidUtf8(text)) {
        return true;
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    // Only the first line is checked: once its line end is removed it must equal the header
    // exactly.
    return WithoutLineEnd(text.substr(0, text.find('\n'))) != kHeader;
}

} // namespace

TRegistryStore::TRegistryStore(std::string filePath) : FFilePath(std::move(filePath)) {}

std::string TRegistryStore::DefaultPath() {
    return std::string(g_get_user_config_dir()) + "/quillmark/registry.reg";
}

std::vector<TRegistryStore::TKeyEntry> TRegistryStore::Parse(std::string_view text) {
    std::vector<TKeyEntry> keys;
    // SIZE_MAX means value lines are dropped, as before the first section or under another root.
    std::size_t current = SIZE_MAX; // an index: keys grows
    for (const std::string_view raw : SplitLines(text)) {
        TLine line = ClassifyLine(WithoutLineEnd(raw));
        switch (line.Kind) {
        case TLine::OtherSection:
            current = SIZE_MAX;
            break;
        case TLine::OurSection:
            // Sections with the same path in any ASCII case merge into one entry, which keeps the
            // first spelling.
            if (TKeyEntry* found = FindKey(keys, line.Path)) {
                current = static_cast<std::size_t>(found - keys.data());
            } else {
                current = keys.size();
                keys.push_back({std::move(line.Path), {}});
            }
            break;
        case TLine::Value:
            if (current != SIZE_MAX) {
                keys[current].Key.WriteValue(line.Name, std::move(line.Data));
            }
            break;
        case TLine::Other:
            break;
        }
    }
    return keys;
}

bool TRegistryStore::EditKey(std::u16string_view path, bool create,
                             const std::function<void(TRegistryKey&)>& edit) {
    if (!EnsureFolder(FFilePath)) {
        return false;
    }
    // The lock spans read, edit and replace, so a second process editing at the same time waits
    // and then reads the first one's result instead of overwriting it.
    TLockFile lock(FFilePath + ".lock", LOCK_EX);
    if (!lock.Locked()) {
        return false;
    }
    auto text = ReadWholeFile(FFilePath);
    if (!text) {
        return false;
    }
    // If the damaged file cannot be renamed the edit is refused, so it is never overwritten in
    // place.
    if (IsDamaged(*text)) {
        // Kept for whoever wants to look into it, and out of the way of a fresh store.
        const std::string aside = FFilePath + ".damaged";
        if (::rename(FFilePath.c_str(), aside.c_str()) != 0) {
            return false;
        }
        std::fprintf(stderr, "quillmark: %s could not be read; moved aside to %s\n",
                     FFilePath.c_str(), aside.c_str());
        // Emptied so Rewrite starts a fresh file with the header and none of the moved text.
        text->clear();
    }
    auto keys = Parse(*text);
    const std::u16string wanted = NormalizePath(path);
    std::vector<std::u16string> created;
    TKeyEntry* entry = FindKey(keys, wanted);
    if (entry == nullptr) {
        if (!create) {
            // Without create, a missing key returns false before edit is ever called.
            return false;
        }
        // Like the registry, creating a key creates every missing key above it.
        for (std::size_t pos = 0; pos != std::u16string::npos;) {
            // For Software\Q\Prefs the prefixes are Software, Software\Q and then the whole path
            // when find returns npos, which ends the loop; an empty path yields only the root key.
            pos = wanted.find(u'\\', pos + 1);
            std::u16string prefix = wanted.substr(0, pos);
            if (FindKey(keys, prefix) == nullptr) {
                keys.push_back({prefix, {}});
                created.push_back(std::move(prefix));
            }
        }
        entry = FindKey(keys, wanted);
    }
    const TRegistryKey before = entry->Key;
    edit(entry->Key);
    // Nothing is written when no key was created and the values compare equal, so an edit that
    // changes nothing leaves the file alone.
    if (created.empty() && entry->Key.Values() == before.Values()) {
        return true;
    }
    // Rewrite works from the text as read, so everything outside the edited key stays as it was.
    return ReplaceFile(FFilePath, Rewrite(*text, wanted, entry->Key, created));
}

std::optional<TRegistryValue> TRegistryStore::ReadValue(std::u16string_view path,
                                                        std::u16string_view name) {
    // Replacement is atomic, so a reader sees a whole file without taking the lock.
    const auto text = ReadWholeFile(FFilePath);
    // An unreadable file gives no value; a missing one parses as an empty store and gives none
    // either.
    if (!text) {
        return std::nullopt;
    }
    auto keys = Parse(*text);
    const TKeyEntry* entry = FindKey(keys, NormalizePath(path));
    if (entry == nullptr) {
        return std::nullopt;
    }
    const TRegistryValue* value = entry->Key.FindValue(name);
    return value == nullptr ? std::nullopt : std::optional<TRegistryValue>(*value);
}

} // namespace Quillmark::Platform

namespace Quillmark::Shared {

// The store at TRegistryStore::DefaultPath().
IRegistry& UserRegistry() {
    // Built on the first call; a function-local static is initialised once even when threads race,
    // and every caller shares this one store.
    static Platform::TRegistryStore store(Platform::TRegistryStore::DefaultPath());
    return store;
}

} // namespace Quillmark::Shared
