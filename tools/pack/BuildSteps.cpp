#include "tools/pack/BuildSteps.h"

#include "runtime/ExeHtmlSite.h"
#include "shared/IniFile.h"
#include "shared/Text.h"
#include "tools/pack/Check.h"
#include "tools/pack/Commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Quillmark::Tools {

namespace {

const std::string kIconName(Runtime::kIconEntry.begin(), Runtime::kIconEntry.end());

} // namespace

void WarnAboutFindings(const std::string& folder) {
    for (const TFinding& finding : CheckPublication(folder)) {
        PrintWarning(FormatFinding(finding, false));
    }
}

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
    if (IconFormat(*bytes).empty()) {
        throw EPackError(iconPath + ": the icon must be a PNG or SVG picture");
    }
    struct stat info {};
    ::stat(iconPath.c_str(), &info);
    auto& entries = publication.Entries;
    const auto existing = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
        return Shared::AsciiEqualsIgnoreCase(Shared::Utf8ToUtf16(entry.Name), Runtime::kIconEntry);
    });
    if (existing != entries.end()) {
        PrintWarning(existing->Name + " of the folder is replaced by " + iconPath);
        entries.erase(existing);
    }
    TZipSourceEntry entry;
    entry.Name = kIconName;
    entry.Modified = ToDosTime(info.st_mtime);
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
