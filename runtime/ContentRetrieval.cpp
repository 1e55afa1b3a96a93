#include "runtime/ContentRetrieval.h"

#include "platform/IniFile.h"
#include "shared/StrUtils.h"
#include "shared/Text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quillmark::Runtime {

namespace {

constexpr std::string_view kTemplateMarker = "<!--template";
constexpr std::u16string_view kCommentStart = u"<!--";

struct TCodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct TMatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

std::string Pcre2ErrorText(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    if (pcre2_get_error_message(code, buffer.data(), buffer.size()) < 0) {
        return "regular expression error " + std::to_string(code);
    }
    return reinterpret_cast<const char*>(buffer.data());
}

// Compiled once: a compiled pattern is read-only while matching and may be shared.
const pcre2_code* TemplatePattern() {
    static const std::unique_ptr<pcre2_code, TCodeDeleter> pattern = [] {
        static constexpr char kPattern[] = "<!--template:(.+?)-->";
        pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
        if (context == nullptr) {
            throw std::bad_alloc();
        }
        pcre2_set_newline(context, PCRE2_NEWLINE_ANY);
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_UTF, &error, &offset, context);
        pcre2_compile_context_free(context);
        if (code == nullptr) {
            throw std::runtime_error(Pcre2ErrorText(error));
        }
        return std::unique_ptr<pcre2_code, TCodeDeleter>(code);
    }();
    return pattern.get();
}

// Matches of the template pattern in one UTF-8 subject, left to right.
class TTemplateMatcher {
public:
    TTemplateMatcher(std::string_view subject, std::uint32_t matchLimit)
        : FSubject(subject),
          FData(pcre2_match_data_create_from_pattern(TemplatePattern(), nullptr)) {
        if (!FData) {
            throw std::bad_alloc();
        }
        if (matchLimit != 0) {
            FContext.reset(pcre2_match_context_create(nullptr));
            if (!FContext) {
                throw std::bad_alloc();
            }
            pcre2_set_match_limit(FContext.get(), matchLimit);
        }
    }

    // The next match from where the previous one ended; false when there is none.
    bool Next() {
        if (FOffset > FSubject.size()) {
            return false;
        }
        // The subject is our own UTF-8 encoding, valid by construction.
        const int rc =
            pcre2_match(TemplatePattern(), reinterpret_cast<PCRE2_SPTR>(FSubject.data()),
                        FSubject.size(), FOffset, PCRE2_NO_UTF_CHECK, FData.get(), FContext.get());
        if (rc == PCRE2_ERROR_NOMATCH) {
            FOffset = FSubject.size() + 1;
            return false;
        }
        if (rc < 0) {
            throw std::runtime_error(Pcre2ErrorText(rc));
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(FData.get());
        FWhole = FSubject.substr(ovector[0], ovector[1] - ovector[0]);
        FName = FSubject.substr(ovector[2], ovector[3] - ovector[2]);
        FOffset = ovector[1];
        return true;
    }
    std::string_view Whole() const { return FWhole; }
    std::string_view Name() const { return FName; }

private:
    std::string_view FSubject;
    std::unique_ptr<pcre2_match_data, TMatchDataDeleter> FData;
    std::unique_ptr<pcre2_match_context, TMatchContextDeleter> FContext;
    std::size_t FOffset = 0;
    std::string_view FWhole;
    std::string_view FName;
};

bool IsTrimmed(char16_t c) {
    return c <= 32;
}

std::u16string TemplatePath(std::u16string_view appRootDir, std::string_view name) {
    std::u16string path(appRootDir);
    path += u'/';
    path += Shared::Utf8ToUtf16(name);
    const auto first = std::find_if_not(path.begin(), path.end(), IsTrimmed);
    const auto last = std::find_if_not(path.rbegin(), path.rend(), IsTrimmed).base();
    return first < last ? std::u16string(first, last) : std::u16string();
}

std::string_view AsChars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The UTF-8 form of page text straight from its bytes: the same as encoding the decoded text,
// without the detour through UTF-16 for a page of a megabyte.
std::string Cp1252ToUtf8(std::string_view bytes) {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> result;
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            result[b] = Shared::Utf16ToUtf8(Shared::Cp1252ToUtf16({&c, 1}));
        }
        return result;
    }();
    std::string utf8;
    utf8.reserve(bytes.size() + bytes.size() / 8);
    std::size_t run = 0; // start of the pending ASCII run
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x80) {
            utf8.append(bytes.data() + run, i - run);
            utf8 += table[b];
            run = i + 1;
        }
    }
    utf8.append(bytes.data() + run, bytes.size() - run);
    return utf8;
}

// The working text of a pass with the places where a comment starts, so that looking for one
// reference does not scan the whole page again; every reference begins with "<!--".
class TPageText {
public:
    // bytes: the page text's single-byte form, one byte per character of text.
    TPageText(std::u16string text, std::string_view bytes) : FText(std::move(text)) {
        const std::string_view marker = "<!--";
        for (auto pos = bytes.find(marker); pos != std::string_view::npos;
             pos = bytes.find(marker, pos + 1)) {
            FCommentStarts.push_back(pos);
        }
    }

    const std::u16string& Text() const { return FText; }

    // The occurrences of a reference, letter case ignored, left to right without overlap.
    struct THits {
        std::u16string Key; // the reference upper-cased
        std::vector<std::size_t> Starts;
    };
    THits Find(std::u16string_view reference) const {
        THits hits{Platform::UnicodeUpper(reference), {}};
        hits.Starts = FindAll(hits.Key);
        return hits;
    }

    // Replaces the occurrences that Find gave for the text as it stands by replacement. False
    // when the result would exceed maxSize; the text is then unchanged.
    bool ReplaceAll(const THits& found, std::u16string_view replacement, std::size_t maxSize) {
        const std::u16string& key = found.Key;
        const std::vector<std::size_t>& hits = found.Starts;
        if (hits.empty()) {
            return true;
        }
        const std::size_t newSize =
            FText.size() - hits.size() * key.size() + hits.size() * replacement.size();
        if (newSize > maxSize) {
            return false;
        }
        // The comment starts of the new text follow from the old ones, those inside the
        // replacement, and the few places where a start straddles a seam; no rescan.
        const std::vector<std::size_t> inner = CommentStarts(replacement);
        std::u16string result;
        result.reserve(newSize);
        std::vector<std::size_t> starts;
        starts.reserve(FCommentStarts.size() + hits.size() * inner.size());
        std::vector<std::size_t> seams;
        auto old = FCommentStarts.begin();
        auto copySegment = [&](std::size_t from, std::size_t to) {
            const std::size_t offset = result.size();
            while (old != FCommentStarts.end() && *old < from) {
                ++old;
            }
            for (; old != FCommentStarts.end() && *old + kCommentStart.size() <= to; ++old) {
                starts.push_back(*old - from + offset);
            }
            result.append(FText, from, to - from);
        };
        std::size_t copied = 0;
        for (const std::size_t hit : hits) {
            copySegment(copied, hit);
            seams.push_back(result.size());
            for (const std::size_t start : inner) {
                starts.push_back(result.size() + start);
            }
            result.append(replacement);
            seams.push_back(result.size());
            copied = hit + key.size();
        }
        copySegment(copied, FText.size());
        for (const std::size_t seam : seams) {
            const std::size_t first = seam >= 3 ? seam - 3 : 0;
            for (std::size_t pos = first; pos < seam; ++pos) {
                if (std::u16string_view(result).substr(pos, kCommentStart.size()) ==
                    kCommentStart) {
                    starts.push_back(pos);
                }
            }
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        FText = std::move(result);
        FCommentStarts = std::move(starts);
        return true;
    }

private:
    static std::vector<std::size_t> CommentStarts(std::u16string_view text) {
        std::vector<std::size_t> starts;
        for (auto pos = text.find(kCommentStart); pos != std::u16string_view::npos;
             pos = text.find(kCommentStart, pos + 1)) {
            starts.push_back(pos);
        }
        return starts;
    }
    std::vector<std::size_t> FindAll(std::u16string_view upperKey) const {
        std::vector<std::size_t> hits;
        std::size_t next = 0;
        for (const std::size_t start : FCommentStarts) {
            if (start >= next && Matches(start, upperKey)) {
                hits.push_back(start);
                next = start + upperKey.size();
            }
        }
        return hits;
    }
    bool Matches(std::size_t start, std::u16string_view upperKey) const {
        if (FText.size() - start < upperKey.size()) {
            return false;
        }
        for (std::size_t i = 0; i < upperKey.size(); ++i) {
            const char16_t c = FText[start + i];
            if (c == upperKey[i]) {
                continue;
            }
            const char16_t upper =
                c < 0x80 ? Shared::AsciiUpper(c) : Platform::UnicodeUpper({&c, 1})[0];
            if (upper != upperKey[i]) {
                return false;
            }
        }
        return true;
    }

    std::u16string FText;
    std::vector<std::size_t> FCommentStarts;
};

// One pass. False when the page held no "<!--template" and kept its bytes. Stops early (and
// returns false) when a replacement would pass the size bound; the page then holds the text
// as it stood before that replacement.
bool ExpandPass(const Platform::TZipFile& zip, std::u16string_view appRootDir,
                Shared::TMemoryStream& page, const TTemplateLimits& limits) {
    const std::string_view bytes = AsChars(page.Bytes());
    // Windows-1252 maps ASCII to itself and nothing else onto ASCII, so the byte test is the
    // text test.
    if (bytes.find(kTemplateMarker) == std::string_view::npos) {
        return false;
    }
    const std::string subject = Cp1252ToUtf8(bytes);
    TPageText working(Shared::Cp1252ToUtf16(bytes), bytes);
    Shared::TMemoryStream templateBuffer;
    TTemplateMatcher matcher(subject, limits.MatchLimit);
    bool boundReached = false;
    while (matcher.Next()) {
        const std::u16string path = TemplatePath(appRootDir, matcher.Name());
        if (FindPageEntry(zip, path) == -1) {
            continue;
        }
        const std::u16string reference = Shared::Utf8ToUtf16(matcher.Whole());
        // Extracting a template that has nothing left to replace would change nothing.
        const auto hits = working.Find(reference);
        if (hits.Starts.empty()) {
            continue;
        }
        templateBuffer.Clear();
        zip.ExtractToStream(path, templateBuffer);
        const std::u16string inserted = Shared::Cp1252ToUtf16(AsChars(templateBuffer.Bytes()));
        if (!working.ReplaceAll(hits, inserted, limits.MaxPageSize)) {
            boundReached = true;
            break;
        }
    }
    const std::string encoded = Shared::Utf16ToCp1252(working.Text());
    page.Clear();
    page.Write(encoded.data(), encoded.size());
    return !boundReached;
}

// Whether the first reference of the page names an existing page entry: the condition for
// another pass.
bool FirstReferenceNamesPage(const Platform::TZipFile& zip, std::u16string_view appRootDir,
                             const Shared::TMemoryStream& page, std::uint32_t matchLimit) {
    const std::string subject = Cp1252ToUtf8(AsChars(page.Bytes()));
    TTemplateMatcher matcher(subject, matchLimit);
    return matcher.Next() && FindPageEntry(zip, TemplatePath(appRootDir, matcher.Name())) != -1;
}

bool IsPageExtension(std::u16string_view ext) {
    return ext == u".htm" || ext == u".html";
}

} // namespace

std::u16string ExtractFileExt(std::u16string_view path, std::u16string_view separators) {
    const auto dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos ||
        path.find_first_of(separators, dot + 1) != std::u16string_view::npos) {
        return {};
    }
    return std::u16string(path.substr(dot));
}

int FindPageEntry(const Platform::TZipFile& zip, std::u16string_view path) {
    if (!IsPageExtension(ExtractFileExt(path))) {
        return -1;
    }
    return zip.FindFile(path);
}

void ExpandTemplates(const Platform::TZipFile& zip, std::u16string_view appRootDir,
                     Shared::TMemoryStream& page, const TTemplateLimits& limits) {
    for (int pass = 0; pass < limits.MaxPasses; ++pass) {
        if (!ExpandPass(zip, appRootDir, page, limits)) {
            return;
        }
        if (!FirstReferenceNamesPage(zip, appRootDir, page, limits.MatchLimit)) {
            return;
        }
    }
}

std::u16string RequestToArchivePath(std::u16string_view request) {
    return Shared::TStrUtils::RemoveQueryFromUri(
        Shared::TStrUtils::RemoveSideSlashes(Shared::TStrUtils::UrlDecode(request)));
}

std::unique_ptr<Shared::TStream> OpenMediaEntry(const Platform::TZipFile& zip,
                                                std::u16string_view request) {
    const std::u16string path = RequestToArchivePath(request);
    if (IsPageExtension(ExtractFileExt(path)) || zip.FindFile(path) < 0) {
        return nullptr;
    }
    auto stream = std::make_unique<Shared::TMemoryStream>();
    if (zip.TryExtractToStream(path, *stream) != Platform::TZipResult::Ok) {
        return nullptr;
    }
    stream->SetPosition(0);
    return stream;
}

void ContentRequestStream(const Platform::TZipFile& zip, std::u16string_view appRootDir,
                          std::u16string_view appTitle, Shared::IDialogService& dialogs,
                          std::u16string_view request, std::unique_ptr<Shared::TStream>& stream,
                          const TTemplateLimits& limits) {
    std::u16string path;
    Shared::TMemoryStream* buffer = nullptr;
    try {
        path = RequestToArchivePath(request);
        stream.reset();
        if (zip.FindFile(path) < 0) {
            return;
        }
        // Stored at once: whatever happens below, the answer holds what the buffer holds.
        auto owned = std::make_unique<Shared::TMemoryStream>();
        buffer = owned.get();
        stream = std::move(owned);
        zip.ExtractToStream(path, *buffer);
        if (IsPageExtension(ExtractFileExt(path))) {
            ExpandTemplates(zip, appRootDir, *buffer, limits);
        }
    } catch (const std::exception& e) {
        const std::u16string text = u"File \"" + path + u"\" can't be read. Error message: " +
                                    Shared::Utf8ToUtf16(e.what()) + u".";
        try {
            dialogs.ShowMessage(text, appTitle, Shared::TMessageKind::Plain);
        } catch (...) {
            // The engine is waiting for this answer; a failing dialog must not take it away.
        }
    } catch (...) {
        // Only our own code runs here and it throws std::exception; keep the engine's answer.
    }
}

} // namespace Quillmark::Runtime
