/*
 * Keeps per-user registry-style keys and values in a text file in the .reg export layout, all
 * under one HKEY_CURRENT_USER root. EditKey holds an exclusive flock on a sibling ".lock" file
 * while it reads and parses the whole file into key entries. It then applies the caller's edit to
 * one key, formats every entry back and replaces the file atomically, but only if the text
 * changed. ReadValue parses the file without the lock. Parse reads what Format writes: dwords,
 * quoted REG_SZ strings and hex bytes for everything else.
 */
#include "platform/RegistryStore.h"

#include "platform/FileIo.h"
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

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::u16string_view kRoot = u"HKEY_CURRENT_USER";

// Strips only the outer backslashes, so "\Software\App\" becomes "Software\App" and the root
// itself becomes the empty path. Every key lookup compares paths in this form.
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
    // The file is created with mode 0600 if needed, and a signal that interrupts the wait retries
    // the flock. On any failure FFd stays -1 and Locked() reports false.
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

// A path with no parent folder needs nothing. Otherwise success is judged by whether the folder is
// a directory afterward, so a folder made by another process at the same moment still counts.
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
        // A missing file reads as empty text, which parses to no keys; any other open error is a
        // failure.
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    if (ReadAll(file.Get(), bytes) != 0) {
        return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
}

bool ReplaceFile(const std::string& path, std::string_view text) {
    std::string temp = path + ".XXXXXX";
    // mkostemp fills the six X's with a unique suffix in the same folder, so the rename stays on
    // one filesystem and swaps the file in one step. On any failure the temporary is removed and
    // the old file remains.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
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
    // The data must be whole UTF-16LE units ending in one NUL; "ab" is the six bytes 61 00 62 00
    // 00 00. An embedded NUL sends the value out as hex, so it reads back unchanged.
    if (value.Type != Shared::kRegSz || value.Data.size() < 2 || value.Data.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string text;
    for (std::size_t i = 0; i < value.Data.size(); i += 2) {
        text += static_cast<char16_t>(value.Data[i] | (value.Data[i + 1] << 8));
    }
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
    // A value AsDword accepts goes out as eight hex digits, e.g. 255 as dword:000000ff.
    if (const auto dword = value.AsDword()) {
        std::snprintf(buffer, sizeof buffer, "dword:%08x", *dword);
        return buffer;
    }
    if (const auto text = SzText(value)) {
        return Quote(*text);
    }
    std::string result;
    if (value.Type == Shared::kRegBinary) {
        result = "hex:";
    } else {
        // Any type other than binary names its number in hex, e.g. 7 as hex(7):. The bytes follow
        // as comma-separated pairs, and empty data leaves only the prefix.
        std::snprintf(buffer, sizeof buffer, "hex(%x):", value.Type);
        result = buffer;
    }
    for (std::size_t i = 0; i < value.Data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x", value.Data[i]);
        result += buffer;
    }
    return result;
}

// maxDigits bounds the result, 8 digits for 32 bits and 2 for a byte, so the sum cannot overflow.
// Empty text is rejected.
std::optional<std::uint64_t> ParseHex(std::string_view text, std::size_t maxDigits) {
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
        // One to eight hex digits with nothing else; "dword:ff" gives 255.
        const auto number = ParseHex(text.substr(6), 8);
        if (!number) {
            return std::nullopt;
        }
        return TRegistryValue::Dword(static_cast<std::uint32_t>(*number));
    }
    if (text.starts_with("\"")) {
        const auto string = Unquote(text);
        // Anything after the closing quote makes the whole value invalid.
        if (!string || !text.empty()) {
            return std::nullopt;
        }
        value.Type = Shared::kRegSz;
        // Stores the string as UTF-16LE plus one NUL unit, the form SzText expects.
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
        // The type sits between "hex(" and "):", so "hex(7):01,02" gives type 7 and bytes 1 and 2.
        // A missing "):" rejects the value.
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
    // Each piece between commas must be one or two hex digits. "01,,02" fails on the empty piece,
    // while a trailing comma as in "01," ends the loop and is accepted. Spaces or a line-ending
    // backslash make the value fail.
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

// Paths match ASCII case-insensitively and the first match wins. The pointer goes stale if the
// vector grows later.
TRegistryStore::TKeyEntry* FindKey(std::vector<TRegistryStore::TKeyEntry>& keys,
                                   std::u16string_view path) {
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& entry) {
        return Shared::AsciiEqualsIgnoreCase(entry.Path, path);
    });
    return it == keys.end() ? nullptr : &*it;
}

} // namespace

TRegistryStore::TRegistryStore(std::string filePath) : FFilePath(std::move(filePath)) {}

std::string TRegistryStore::DefaultPath() {
    return std::string(g_get_user_config_dir()) + "/quillmark/registry.reg";
}

// Lines before the first section, lines under sections of other roots, and lines that parse as no
// value are skipped. A section that appears twice adds its values to the first entry. current is
// reset at every section, so it never survives a push_back that moved the vector.
std::vector<TRegistryStore::TKeyEntry> TRegistryStore::Parse(std::string_view text) {
    std::vector<TKeyEntry> keys;
    TKeyEntry* current = nullptr;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with("[") && line.ends_with("]")) {
            const std::u16string full = Shared::Utf8ToUtf16(line.substr(1, line.size() - 2));
            current = nullptr;
            const std::u16string_view fullView = full;
            // The character after the root must be a backslash, so a section named
            // HKEY_CURRENT_USERX is skipped. The bare root maps to the empty path.
            if (!Shared::AsciiEqualsIgnoreCase(fullView.substr(0, kRoot.size()), kRoot) ||
                (fullView.size() > kRoot.size() && fullView[kRoot.size()] != u'\\')) {
                continue; // another root: not ours to keep
            }
            const std::u16string path = NormalizePath(fullView.substr(kRoot.size()));
            current = FindKey(keys, path);
            if (current == nullptr) {
                keys.push_back({path, {}});
                current = &keys.back();
            }
            continue;
        }
        if (current == nullptr) {
            continue;
        }
        std::u16string name;
        // "@=" is the unnamed value: dropping the '@' leaves "=" with an empty name, matching how
        // Format writes empty names.
        if (line.starts_with("@=")) {
            line.remove_prefix(1);
        } else if (auto quoted = Unquote(line)) {
            name = std::move(*quoted);
        } else {
            continue;
        }
        if (!line.starts_with("=")) {
            continue;
        }
        if (auto value = ParseData(line.substr(1))) {
            current->Key.WriteValue(name, std::move(*value));
        }
    }
    return keys;
}

// Writes the header line, then each key as a section with its full rooted path in stored order;
// the empty path gives the bare root.
std::string TRegistryStore::Format(const std::vector<TKeyEntry>& keys) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& entry : keys) {
        // Appended piece by piece: GCC 12 warns falsely about "literal" + string here.
        text += "\n[";
        text += Shared::Utf16ToUtf8(kRoot);
        if (!entry.Path.empty()) {
            text += '\\';
            text += Shared::Utf16ToUtf8(entry.Path);
        }
        text += "]\n";
        for (const auto& [name, value] : entry.Key.Values()) {
            text +=
                (name.empty() ? std::string("@") : Quote(name)) + "=" + FormatData(value) + "\n";
        }
    }
    return text;
}

// Returns false when the folder, lock or read fails, or when the key is missing and create is
// false. edit runs under the lock, so a nested EditKey on the same file would wait on that lock
// forever.
bool TRegistryStore::EditKey(std::u16string_view path, bool create,
                             const std::function<void(TRegistryKey&)>& edit) {
    if (!EnsureFolder(FFilePath)) {
        return false;
    }
    TLockFile lock(FFilePath + ".lock", LOCK_EX);
    if (!lock.Locked()) {
        return false;
    }
    const auto text = ReadWholeFile(FFilePath);
    if (!text) {
        return false;
    }
    auto keys = Parse(*text);
    const std::u16string wanted = NormalizePath(path);
    TKeyEntry* entry = FindKey(keys, wanted);
    if (entry == nullptr) {
        if (!create) {
            return false;
        }
        // Like the registry, creating a key creates every missing key above it.
        for (std::size_t pos = 0; pos != std::u16string::npos;) {
            pos = wanted.find(u'\\', pos + 1);
            const std::u16string prefix = wanted.substr(0, pos);
            if (FindKey(keys, prefix) == nullptr) {
                keys.push_back({prefix, {}});
            }
        }
        // Looked up again because push_back may have moved the vector out from under the earlier
        // pointer.
        entry = FindKey(keys, wanted);
    }
    edit(entry->Key);
    const std::string formatted = Format(keys);
    // An edit that changes nothing leaves the file untouched, including its timestamp.
    if (formatted == *text) {
        return true;
    }
    return ReplaceFile(FFilePath, formatted);
}

std::optional<TRegistryValue> TRegistryStore::ReadValue(std::u16string_view path,
                                                        std::u16string_view name) {
    // Replacement is atomic, so a reader sees a whole file without taking the lock.
    const auto text = ReadWholeFile(FFilePath);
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

TRegistryStore& UserRegistry() {
    // One store per process, made on first call, at a path under the user's config folder as GLib
    // reports it.
    static TRegistryStore store(TRegistryStore::DefaultPath());
    return store;
}

} // namespace Quillmark::Platform
