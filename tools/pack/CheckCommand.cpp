// `check DIR`: the publication's mistakes, one line each, before a reader meets them.
#include "tools/pack/Check.h"
#include "tools/pack/Commands.h"
#include "tools/pack/Files.h"
#include "tools/pack/MarkupScan.h"

#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/FolderArchive.h"
#include "shared/IniFile.h"
#include "shared/StrUtils.h"
#include "shared/Streams.h"
#include "shared/Text.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace Quillmark::Tools {

namespace {

using Shared::Utf16ToUtf8;
using Shared::Utf8ToUtf16;

// How CheckKey tests a known key's value: Text values are taken as they are, while Integer and
// Boolean values must parse as an integer in the settings store.
enum class TKind { Text, Integer, Boolean };

struct TKnownKey {
    std::u16string_view Name;
    TKind Kind;
};

// Keys are matched against these names in any letter case. A key that matches none but lies within
// edit distance 2 of one is an error naming the first closest entry; a key farther from all of
// them is only a warning.
constexpr TKnownKey kKnownKeys[] = {
    {u"AppTheme", TKind::Text},
    {u"AppTitle", TKind::Text},
    {u"AppPassword", TKind::Text},
    {u"UseTrayIcon", TKind::Boolean},
    {u"RootDirName", TKind::Text},
    {u"AppEscapeClose", TKind::Boolean},
    {u"IndexPage", TKind::Text},
    {u"ExtractFileExts", TKind::Text},
    {u"ExecuteFileExts", TKind::Text},
    {u"AppWindowWidth", TKind::Integer},
    {u"AppWindowHeight", TKind::Integer},
    {u"HideJsErrors", TKind::Boolean},
    {u"AllowCopyText", TKind::Boolean},
    {u"AppWindowStyle", TKind::Integer},
    {u"AppBorderStyle", TKind::Integer},
    {u"AppWindowMinWidth", TKind::Integer},
    {u"AppWindowMaxWidth", TKind::Integer},
    {u"AppWindowMinHeight", TKind::Integer},
    {u"AppWindowMaxHeight", TKind::Integer},
    {u"AppWindowOrder", TKind::Integer},
};

// Characters the settings store trims from lines, keys and values.
std::u16string_view Trim(std::u16string_view text) {
    // Every code unit up to 32 counts as blank here, so spaces, tabs and other control characters
    // are all removed from both ends.
    while (!text.empty() && text.front() <= 32) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() <= 32) {
        text.remove_suffix(1);
    }
    return text;
}

// Levenshtein distance that ignores ASCII letter case, kept in a single row of b.size()+1 cells;
// diagonal holds the previous row's cell j-1 before it is overwritten. For example, "AppTitel"
// against "AppTitle" gives 2, for two substitutions.
std::size_t EditDistance(std::u16string_view a, std::u16string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = Shared::AsciiLower(a[i - 1]) == Shared::AsciiLower(b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Compares by Unicode upper case, which is wider than the ASCII-only folding that EditDistance
// uses.
bool SameName(std::u16string_view a, std::u16string_view b) {
    return Platform::UnicodeUpper(a) == Platform::UnicodeUpper(b);
}

// The 1-based line of offsets into text, counted on from the last one asked for: offsets are
// asked for in the order they stand in the text.
class TLineCounter {
public:
    explicit TLineCounter(std::u16string_view text) : FText(text) {}
    int operator()(std::size_t offset) {
        if (offset < FOffset) {
            FOffset = 0;
            FLine = 1;
        }
        // Offsets past the end count as the end, so the iterators below never leave the text.
        offset = std::min(offset, FText.size());
        FLine += static_cast<int>(std::count(FText.begin() + static_cast<std::ptrdiff_t>(FOffset),
                                             FText.begin() + static_cast<std::ptrdiff_t>(offset),
                                             u'\n'));
        FOffset = offset;
        return FLine;
    }

private:
    std::u16string_view FText;
    std::size_t FOffset = 0;
    int FLine = 1;
};

// How many linking files a grouped finding names.
constexpr std::size_t kLinkersShown = 3;

class TChecker {
public:
    explicit TChecker(const std::string& folder) : FArchive(folder) {}

    // CheckSettings must come first: it loads FSettings, which CheckStartPage and the RootDirName
    // read depend on. The first pass over the names gathers every page included as a template, so
    // the second pass can check only the pages that no other page includes. Grouped address
    // findings are added once every file has been scanned.
    std::vector<TFinding> Run() {
        CheckSettings();
        CheckStartPage();
        FRootDir = FSettings.ReadString(Runtime::kSettingsSection, u"RootDirName", u"");
        // Pages that other pages include are checked where they are included: their addresses
        // resolve against the including page's address.
        for (const std::u16string& name : FArchive.Names()) {
            if (IsPage(name)) {
                for (const std::u16string& target : TemplateTargets(Text(name))) {
                    // Lowercased so that a template named in another ASCII letter case is still
                    // recognised as included.
                    FTemplates.insert(Shared::AsciiLower(target));
                }
            }
        }
        for (const std::u16string& name : FArchive.Names()) {
            if (IsPage(name) && !FTemplates.contains(Shared::AsciiLower(name))) {
                std::set<std::u16string> included;
                CheckPage(name, name, included);
            } else if (Shared::AsciiLower(Runtime::ExtractFileExt(name, u"\\:/")) == u".css") {
                const std::u16string text = Text(name);
                std::vector<TMarkupAddress> addresses;
                StyleSheetAddresses(text, 0, addresses);
                CheckAddresses(name, Utf16ToUtf8(name), text, addresses);
            }
        }
        AddAddressFindings();
        std::stable_sort(FFindings.begin(), FFindings.end(),
                         [](const TFinding& a, const TFinding& b) {
                             return a.File != b.File ? a.File < b.File : a.Line < b.Line;
                         });
        // A template included by several pages may give the same finding for each of them.
        FFindings.erase(std::unique(FFindings.begin(), FFindings.end(),
                                    [](const TFinding& a, const TFinding& b) {
                                        return a.File == b.File && a.Line == b.Line &&
                                               a.Message == b.Message;
                                    }),
                        FFindings.end());
        return std::move(FFindings);
    }

private:
    void Add(bool error, std::string file, int line, std::string message) {
        FFindings.push_back({error, std::move(file), line, std::move(message)});
    }

    // Extracts the whole entry into memory.
    std::vector<std::uint8_t> Read(std::u16string_view name) const {
        Shared::TMemoryStream stream;
        FArchive.ExtractToStream(name, stream);
        return std::move(stream.Storage());
    }

    // When the settings text is absent, FSettings stays empty, so CheckStartPage then reports a
    // missing IndexPage as well.
    void CheckSettings() {
        const std::string file(Runtime::kSettingsEntry.begin(), Runtime::kSettingsEntry.end());
        const int index = FArchive.FindFile(Runtime::kSettingsEntry);
        if (index < 0) {
            Add(false, file, 0, "no settings text: every setting takes its default");
            return;
        }
        const std::vector<std::uint8_t> bytes = Read(Runtime::kSettingsEntry);
        CheckEncoding(file, bytes);
        FSettings.LoadFromBytes(bytes);
        // The lines are decoded separately from the store so that findings can carry line numbers;
        // each line's number is its index plus one.
        const std::vector<std::u16string> lines = Platform::DecodeTextLines(bytes);

        // Only the last section of that name is read: the keys' lines are taken from it.
        std::optional<std::size_t> lastSection;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::u16string_view line = Trim(lines[i]);
            // A header is a trimmed line in brackets whose trimmed inner name equals the section
            // name in any letter case; the loop keeps the last such line.
            if (line.size() >= 2 && line.front() == u'[' && line.back() == u']' &&
                SameName(Trim(line.substr(1, line.size() - 2)), Runtime::kSettingsSection)) {
                lastSection = i;
            }
        }
        if (!lastSection) {
            Add(true, file, 0, "no [Quillmark] section: every setting takes its default");
            return;
        }
        // Scans from the line after the last header up to the next bracketed line, skipping blank
        // lines and ';' comments.
        for (std::size_t i = *lastSection + 1; i < lines.size(); ++i) {
            const std::u16string_view line = Trim(lines[i]);
            if (line.empty() || line.front() == u';') {
                continue;
            }
            if (line.front() == u'[' && line.back() == u']') {
                break;
            }
            const int lineNumber = static_cast<int>(i) + 1;
            const std::size_t equals = line.find(u'=');
            if (equals == std::u16string_view::npos) {
                Add(true, file, lineNumber, "a line without \"=\" is no setting");
                continue;
            }
            CheckKey(file, lineNumber, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
        }
        CheckExtensionLists(file);
    }

    void CheckEncoding(const std::string& file, const std::vector<std::uint8_t>& bytes) {
        const bool marked =
            (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ||
            (bytes.size() >= 2 &&
             ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)));
        const auto high =
            std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b >= 0x80; });
        if (marked || high == bytes.end()) {
            return;
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!Shared::IsValidUtf8(text)) {
            return; // single-byte text, read as it was meant
        }
        const int line = 1 + static_cast<int>(std::count(bytes.begin(), high, '\n'));
        Add(false, file, line,
            "UTF-8 text without a byte order mark is read as Windows-1252, so non-ASCII "
            "characters show garbled (build adds the mark)");
    }

    void CheckKey(const std::string& file, int line, std::u16string_view key,
                  std::u16string_view value) {
        const TKnownKey* known = nullptr;
        const TKnownKey* closest = nullptr;
        // Starts at 3, so only candidates within distance 2 are offered, and the strict comparison
        // keeps the earliest of equally close names.
        std::size_t closestDistance = 3;
        for (const TKnownKey& candidate : kKnownKeys) {
            if (SameName(candidate.Name, key)) {
                known = &candidate;
                break;
            }
            const std::size_t distance = EditDistance(candidate.Name, key);
            if (distance < closestDistance) {
                closest = &candidate;
                closestDistance = distance;
            }
        }
        const std::string keyText = Utf16ToUtf8(key);
        if (known == nullptr) {
            if (closest != nullptr) {
                Add(true, file, line,
                    "unknown key " + keyText + " (did you mean " + Utf16ToUtf8(closest->Name) +
                        "?)");
            } else {
                Add(false, file, line, "unknown key " + keyText + " is not read");
            }
            return;
        }
        // Asked of the settings store itself, so that "0x" and "$" read as the runtime reads them:
        // a value that parses gives the same number whatever the default.
        Platform::TMemIniFile one;
        one.SetStrings({u"[k]", u"k=" + std::u16string(value)});
        if (known->Kind != TKind::Text &&
            one.ReadInteger(u"k", u"k", 0) != one.ReadInteger(u"k", u"k", 1)) {
            Add(true, file, line,
                keyText + ": \"" + Utf16ToUtf8(value) +
                    "\" is not a number, so the default is used" +
                    (known->Kind == TKind::Boolean ? " (write 1 or 0)" : ""));
        }
    }

    // Uses the runtime's defaults ("zip mp3 mp4" and "exe") when a key is absent. Items are split
    // on single spaces, so repeated spaces give empty items, which are skipped. Extensions are
    // compared in any ASCII letter case.
    void CheckExtensionLists(const std::string& file) {
        const std::u16string extract =
            FSettings.ReadString(Runtime::kSettingsSection, u"ExtractFileExts", u"zip mp3 mp4");
        const std::u16string execute =
            FSettings.ReadString(Runtime::kSettingsSection, u"ExecuteFileExts", u"exe");
        const auto executeList = Shared::TStrUtils::ExplodeStrings(u" ", execute);
        for (const std::u16string& item : Shared::TStrUtils::ExplodeStrings(u" ", extract)) {
            if (!item.empty() &&
                std::any_of(executeList.begin(), executeList.end(), [&](const auto& other) {
                    return Shared::AsciiEqualsIgnoreCase(other, item);
                })) {
                Add(false, file, 0,
                    "extension " + Utf16ToUtf8(item) +
                        " is in both ExtractFileExts and ExecuteFileExts: such a link is saved "
                        "and started");
            }
        }
    }

    void CheckStartPage() {
        const std::string file(Runtime::kSettingsEntry.begin(), Runtime::kSettingsEntry.end());
        const std::u16string index =
            FSettings.ReadString(Runtime::kSettingsSection, u"IndexPage", u"");
        if (index.empty()) {
            Add(true, file, 0, "no IndexPage: the program opens no page");
            return;
        }
        const std::u16string path = Runtime::RequestToArchivePath(u"//" + index);
        CheckEntry(file, 0, "start page", index, path);
    }

    struct TProblem {
        bool Error = false;
        std::string Message;
    };

    // found exactly, found only when letter case is ignored, or missing.
    std::optional<TProblem> EntryProblem(std::string_view what, std::u16string_view written,
                                         const std::u16string& path) const {
        const int index = FArchive.FindFile(path);
        if (index < 0) {
            return TProblem{true, std::string(what) + " " + Utf16ToUtf8(written) +
                                      " names no file (" + Utf16ToUtf8(path) + ")"};
        }
        if (FArchive.Names()[index] != path) {
            return TProblem{false, std::string(what) + " " + Utf16ToUtf8(written) + " matches " +
                                       Utf16ToUtf8(FArchive.Names()[index]) +
                                       " only when letter case is ignored (a web server would not "
                                       "find it)"};
        }
        return std::nullopt;
    }

    void CheckEntry(const std::string& file, int line, std::string_view what,
                    std::u16string_view written, const std::u16string& path) {
        if (const auto problem = EntryProblem(what, written, path)) {
            Add(problem->Error, file, line, problem->Message);
        }
    }

    // An address that names no file (or one in another letter case) is reported once, however
    // many pages link to it: a page missing from a whole site would otherwise give a line for
    // every page.
    void CheckAddressEntry(const std::string& file, int line, std::u16string_view written,
                           const std::u16string& path) {
        if (auto problem = EntryProblem("address", written, path)) {
            TAddressProblem& group = FAddressProblems[{problem->Error, path}];
            group.Uses.push_back({file, line, std::move(problem->Message)});
        }
    }

    // For each group, the uses are sorted, each linking file is kept only at its first line, and a
    // single finding is added at the first of them. For example, uses in a.htm:3, a.htm:9,
    // b.htm:1, c.htm:7 and d.htm:2 become "...; 4 pages link to it, the first: a.htm:3, b.htm:1,
    // c.htm:7".
    void AddAddressFindings() {
        for (auto& [key, group] : FAddressProblems) {
            std::vector<TAddressUse>& uses = group.Uses;
            std::sort(uses.begin(), uses.end(), [](const TAddressUse& a, const TAddressUse& b) {
                return a.File != b.File ? a.File < b.File : a.Line < b.Line;
            });
            // Each linking file once, at its first line.
            uses.erase(std::unique(uses.begin(), uses.end(),
                                   [](const TAddressUse& a, const TAddressUse& b) {
                                       return a.File == b.File;
                                   }),
                       uses.end());
            // The base text is the first use's message, so its written form stands for the whole
            // group.
            std::string message = uses.front().Message;
            if (uses.size() > 1) {
                message += "; " + std::to_string(uses.size()) + " pages link to it, the first: ";
                for (std::size_t i = 0; i < std::min(uses.size(), kLinkersShown); ++i) {
                    message +=
                        (i > 0 ? ", " : "") + uses[i].File + ":" + std::to_string(uses[i].Line);
                }
            }
            Add(key.first, uses.front().File, uses.front().Line, std::move(message));
        }
        // Cleared so that a later call does not add the same groups again.
        FAddressProblems.clear();
    }

    static bool IsPage(std::u16string_view name) {
        return Runtime::IsPageExtension(Runtime::ExtractFileExt(name));
    }

    // Pages are read as Windows-1252, one character a byte.
    std::u16string Text(std::u16string_view name) const {
        const std::vector<std::uint8_t> bytes = Read(name);
        return Shared::Cp1252ToUtf16(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    struct TReference {
        std::size_t Offset;
        std::u16string Written;
        std::u16string Path;
    };

    // The template references of a page, as the runtime finds them: "<!--template:" in any
    // letter case, a name of at least one character on one line, "-->".
    std::vector<TReference> TemplateReferences(const std::u16string& text) const {
        std::vector<TReference> references;
        constexpr std::u16string_view marker = u"<!--template:";
        for (std::size_t at = text.find(u"<!--"); at != std::u16string::npos;
             at = text.find(u"<!--", at + 1)) {
            if (!Shared::AsciiEqualsIgnoreCase(std::u16string_view(text).substr(at, marker.size()),
                                               marker)) {
                continue;
            }
            const std::size_t start = at + marker.size();
            const std::size_t end = text.find(u"-->", start + 1);
            if (end == std::u16string::npos) {
                break;
            }
            std::u16string written = text.substr(start, end - start);
            if (written.find_first_of(u"\r\n\v\f\u0085\u2028\u2029") != std::u16string::npos) {
                continue;
            }
            std::u16string path(Trim(FRootDir + u"/" + written));
            references.push_back({at, std::move(written), std::move(path)});
        }
        return references;
    }

    // Only references to pages that exist count, and each is returned in the archive's own
    // spelling of the name.
    std::vector<std::u16string> TemplateTargets(const std::u16string& text) const {
        std::vector<std::u16string> targets;
        for (const TReference& reference : TemplateReferences(text)) {
            const int index = FArchive.FindFile(reference.Path);
            if (IsPage(reference.Path) && index >= 0) {
                targets.push_back(FArchive.Names()[index]);
            }
        }
        return targets;
    }

    // The addresses of file (the page itself, or a template it includes) resolve against page.
    void CheckPage(const std::u16string& page, const std::u16string& file,
                   std::set<std::u16string>& included) {
        const std::u16string text = Text(file);
        const std::string fileName = Utf16ToUtf8(file);
        TLineCounter lineAt(text);
        for (const TReference& reference : TemplateReferences(text)) {
            if (!IsPage(reference.Path)) {
                Add(true, fileName, lineAt(reference.Offset),
                    "template " + Utf16ToUtf8(reference.Written) +
                        " is no page (only .htm and .html are inserted)");
                continue;
            }
            CheckEntry(fileName, lineAt(reference.Offset), "template", reference.Written,
                       reference.Path);
            const int index = FArchive.FindFile(reference.Path);
            // Each template once per page, which also ends cycles.
            if (index >= 0 && included.insert(Shared::AsciiLower(FArchive.Names()[index])).second) {
                CheckPage(page, FArchive.Names()[index], included);
            }
        }
        CheckAddresses(page, fileName, text, PageAddresses(text));
    }

    // The addresses of file (page or style sheet) resolve against page.
    void CheckAddresses(const std::u16string& page, const std::string& file,
                        const std::u16string& text, const std::vector<TMarkupAddress>& addresses) {
        // Addresses are expected in text order; an earlier one only makes the counter recount from
        // the start.
        TLineCounter lineAt(text);
        for (const TMarkupAddress& address : addresses) {
            CheckAddress(page, file, lineAt(address.Offset), address.Address);
        }
    }

    // A local address resolves as the engine resolves it against the page's qmp: address,
    // whose first component is the host.
    void CheckAddress(const std::u16string& page, const std::string& file, int line,
                      std::u16string_view address) {
        address = Trim(address);
        address = address.substr(0, address.find_first_of(u"#?"));
        if (address.empty() || address.starts_with(u"//")) {
            return;
        }
        const std::size_t colon = address.find(u':');
        if (colon != std::u16string_view::npos && address.find(u'/') > colon) {
            const std::u16string scheme = Shared::AsciiLower(address.substr(0, colon));
            if (scheme != u"qmp") {
                return; // another scheme: not the publication's
            }
            CheckAddressEntry(file, line, address,
                              Runtime::RequestToArchivePath(address.substr(colon + 1)));
            return;
        }
        // The page's first component is the host, and parts are its directories below it. For page
        // "book/ch1/p.htm" with address "../img/a.png", the substring "ch1/" gives ["ch1", ""],
        // the pop leaves ["ch1"], ".." empties it, and the result is "book/img/a.png".
        std::u16string base = page.substr(0, page.find(u'/'));
        std::vector<std::u16string> parts;
        if (address.front() != u'/' && page.find(u'/') != std::u16string::npos) {
            parts = Shared::TStrUtils::ExplodeStrings(
                u"/", page.substr(page.find(u'/') + 1, page.rfind(u'/') - page.find(u'/')));
            parts.pop_back(); // the page's own name (or the empty text after the last "/")
        }
        for (const std::u16string& part :
             Shared::TStrUtils::ExplodeStrings(u"/", std::u16string(address))) {
            if (part == u"..") {
                // ".." never climbs above the host: at the top it is ignored.
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else if (part != u"." && !part.empty()) {
                parts.push_back(part);
            }
        }
        std::u16string path = base;
        for (const std::u16string& part : parts) {
            path += u"/" + part;
        }
        CheckAddressEntry(file, line, address, Runtime::RequestToArchivePath(path));
    }

    Platform::TFolderArchive FArchive;
    Platform::TMemIniFile FSettings;
    std::u16string FRootDir;
    // Filled by Run's first pass and read in its second.
    std::set<std::u16string> FTemplates; // ASCII-lowercased names of included pages
    struct TAddressUse {
        std::string File;
        int Line = 0;
        std::string Message;
    };
    struct TAddressProblem {
        std::vector<TAddressUse> Uses;
    };
    // The key's bool becomes the grouped finding's severity.
    std::map<std::pair<bool, std::u16string>, TAddressProblem> FAddressProblems; // by path
    std::vector<TFinding> FFindings;
};

} // namespace

// Links out of the folder are appended after Run's sorting, so they follow all other findings. A
// ZIP error while reading the folder is reported as EPackError.
std::vector<TFinding> CheckPublication(const std::string& folder) {
    try {
        std::vector<TFinding> findings = TChecker(folder).Run();
        for (const TLinkOutOfFolder& link : FindLinksOutOfFolder(folder)) {
            findings.push_back(
                {true, link.Name, 0,
                 "a link to " + link.Target + ", outside the folder: build refuses to pack it"});
        }
        return findings;
    } catch (const Platform::EZipError& e) {
        throw EPackError(e.what());
    }
}

std::string FormatFinding(const TFinding& finding, bool withSeverity) {
    std::string line = finding.File;
    if (finding.Line > 0) {
        line += ":" + std::to_string(finding.Line);
    }
    line += !withSeverity ? ": " : finding.Error ? ": error: " : ": warning: ";
    return line + finding.Message;
}

// Every finding is printed; the exit status is 1 only when at least one is an error, so warnings
// alone give 0.
int RunCheckCommand(int argc, char** argv) {
    const TArguments args = ParseArguments(argc, argv, {});
    if (args.Positional.size() != 1) {
        throw EUsageError("expected check DIR");
    }
    bool errors = false;
    for (const TFinding& finding : CheckPublication(args.Positional[0])) {
        errors = errors || finding.Error;
        std::printf("%s\n", FormatFinding(finding).c_str());
    }
    return errors ? 1 : 0;
}

} // namespace Quillmark::Tools
