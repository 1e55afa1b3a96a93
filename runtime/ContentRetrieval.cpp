#include "runtime/ContentRetrieval.h"

#include "shared/IniFile.h"
#include "shared/StrUtils.h"
#include "shared/Text.h"
#include "shared/ZipKeyIndex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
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

// The work of one expansion against its bound. Work already done is charged; work that is
// about to be done is asked for first and not done when it would pass the bound.
class TWorkBudget {
public:
    explicit TWorkBudget(std::uint64_t max) : FMax(max) {}
    void Charge(std::uint64_t units) { FSpent += units; }
    bool TrySpend(std::uint64_t units) {
        if (units > FMax || FSpent > FMax - units) {
            FRefused = units;
            return false;
        }
        FSpent += units;
        return true;
    }
    bool Exhausted() const { return FSpent > FMax; }
    // Spent, plus the step that was refused.
    std::uint64_t Reported() const { return FSpent + FRefused; }

private:
    std::uint64_t FMax;
    std::uint64_t FSpent = 0;
    std::uint64_t FRefused = 0;
};

constexpr std::string_view kReferenceStart = "<!--template:";

bool IsAsciiCaselessPrefix(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (Shared::AsciiLower(static_cast<char16_t>(static_cast<unsigned char>(text[i]))) !=
            static_cast<char16_t>(lowerPrefix[i])) {
            return false;
        }
    }
    return true;
}

// Where the line that holds pos ends in UTF-8 text: the first character that "." does not
// match under any-newline (LF, VT, FF, CR, U+0085, U+2028, U+2029), or the end.
std::size_t LineEnd(std::string_view text, std::size_t pos) {
    for (; pos < text.size(); ++pos) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b >= 0x0A && b <= 0x0D) {
            return pos;
        }
        if (b == 0xC2 && pos + 1 < text.size() &&
            static_cast<unsigned char>(text[pos + 1]) == 0x85) {
            return pos;
        }
        if (b == 0xE2 && pos + 2 < text.size() &&
            static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[pos + 2]) == 0xA9)) {
            return pos;
        }
    }
    return text.size();
}

// Matches of the template pattern in one UTF-8 subject, left to right, as an unanchored
// search from where the previous match ended finds them. The pattern is tried anchored at
// each "<!--" instead: an unanchored search retries the lazy name from every later start and
// scans to the line's end each time (PCRE2's match limit counts per start, so it never trips).
// When the pattern fails at a full "<!--template:", no "-->" follows on that line, so no later
// start on it can match and the search goes on at the line's end. Each byte scanned is charged.
class TTemplateMatcher {
public:
    TTemplateMatcher(std::string_view subject, std::uint32_t matchLimit, TWorkBudget& work)
        : FSubject(subject),
          FData(pcre2_match_data_create_from_pattern(TemplatePattern(), nullptr)), FWork(work) {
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
        while (FOffset < FSubject.size()) {
            const std::size_t start = FSubject.find(kCommentStartUtf8, FOffset);
            if (start == std::string_view::npos) {
                FWork.Charge(FSubject.size() - FOffset);
                FOffset = FSubject.size();
                return false;
            }
            FWork.Charge(start - FOffset);
            // The subject is our own UTF-8 encoding, valid by construction.
            const int rc = pcre2_match(
                TemplatePattern(), reinterpret_cast<PCRE2_SPTR>(FSubject.data()), FSubject.size(),
                start, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, FData.get(), FContext.get());
            if (rc >= 0) {
                const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(FData.get());
                FWhole = FSubject.substr(ovector[0], ovector[1] - ovector[0]);
                FName = FSubject.substr(ovector[2], ovector[3] - ovector[2]);
                FWork.Charge(ovector[1] - start);
                FOffset = ovector[1];
                return true;
            }
            if (rc != PCRE2_ERROR_NOMATCH) {
                throw std::runtime_error(Pcre2ErrorText(rc));
            }
            if (IsAsciiCaselessPrefix(FSubject.substr(start), kReferenceStart)) {
                const std::size_t lineEnd = LineEnd(FSubject, start + kReferenceStart.size());
                FWork.Charge(lineEnd - start);
                FOffset = lineEnd;
            } else {
                FWork.Charge(kReferenceStart.size());
                FOffset = start + 1;
            }
        }
        return false;
    }
    std::string_view Whole() const { return FWhole; }
    std::string_view Name() const { return FName; }

private:
    static constexpr std::string_view kCommentStartUtf8 = "<!--";

    std::string_view FSubject;
    std::unique_ptr<pcre2_match_data, TMatchDataDeleter> FData;
    std::unique_ptr<pcre2_match_context, TMatchContextDeleter> FContext;
    TWorkBudget& FWork;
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
    THits Find(std::u16string_view reference, TWorkBudget& work) {
        THits hits{Platform::UnicodeUpper(reference), {}};
        work.Charge(reference.size());
        // A page often names one template many times: once all its places are replaced, the
        // text holds none until the next replacement changes it.
        if (FAbsent.contains(hits.Key)) {
            return hits;
        }
        hits.Starts = FindAll(hits.Key, work);
        if (hits.Starts.empty()) {
            FAbsent.insert(hits.Key);
        }
        return hits;
    }

    // The length of the text once ReplaceAll has put replacementSize characters in each place.
    std::size_t ResultSize(const THits& found, std::size_t replacementSize) const {
        const std::size_t count = found.Starts.size();
        return FText.size() - count * found.Key.size() + count * replacementSize;
    }
    // What ReplaceAll costs: the new text and the comment starts, both built anew and sorted.
    std::uint64_t ReplaceWork(const THits& found, std::size_t replacementSize) const {
        return ResultSize(found, replacementSize) +
               4 * (FCommentStarts.size() + found.Starts.size() * (replacementSize / 4 + 1));
    }

    // Replaces the occurrences that Find gave for the text as it stands by replacement.
    void ReplaceAll(const THits& found, std::u16string_view replacement) {
        const std::u16string& key = found.Key;
        const std::vector<std::size_t>& hits = found.Starts;
        if (hits.empty()) {
            return;
        }
        const std::size_t newSize = ResultSize(found, replacement.size());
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
        FAbsent.clear();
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
    std::vector<std::size_t> FindAll(std::u16string_view upperKey, TWorkBudget& work) const {
        std::vector<std::size_t> hits;
        std::size_t next = 0;
        std::uint64_t compared = 0;
        for (const std::size_t start : FCommentStarts) {
            if (start >= next && Matches(start, upperKey, compared)) {
                hits.push_back(start);
                next = start + upperKey.size();
            }
        }
        work.Charge(FCommentStarts.size() + compared);
        return hits;
    }
    bool Matches(std::size_t start, std::u16string_view upperKey, std::uint64_t& compared) const {
        if (FText.size() - start < upperKey.size()) {
            return false;
        }
        for (std::size_t i = 0; i < upperKey.size(); ++i) {
            ++compared;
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
    std::unordered_set<std::u16string> FAbsent; // upper-cased references not in FText
};

// One pass over the page, or nothing (Done) when it held no "<!--template" and kept its bytes.
// Stops early at the size or work bound; the page then holds the text as it stood before the
// replacement that would have passed it.
enum class TPassResult { Changed, Done, PageSize, Work };

TPassResult ExpandPass(const Platform::IArchive& zip, std::u16string_view appRootDir,
                       Shared::TMemoryStream& page, const TTemplateLimits& limits,
                       TWorkBudget& work, const TExtractFailure& onExtractFailure) {
    const std::string_view bytes = AsChars(page.Bytes());
    // Windows-1252 maps ASCII to itself and nothing else onto ASCII, so the byte test is the
    // text test.
    if (bytes.find(kTemplateMarker) == std::string_view::npos) {
        return TPassResult::Done;
    }
    // Into UTF-8 and UTF-16, the comment index, and back at the end.
    if (!work.TrySpend(std::uint64_t{6} * bytes.size())) {
        return TPassResult::Work;
    }
    const std::string subject = Cp1252ToUtf8(bytes);
    TPageText working(Shared::Cp1252ToUtf16(bytes), bytes);
    Shared::TMemoryStream templateBuffer;
    TTemplateMatcher matcher(subject, limits.MatchLimit, work);
    TPassResult result = TPassResult::Changed;
    while (matcher.Next()) {
        if (work.Exhausted()) {
            result = TPassResult::Work;
            break;
        }
        work.Charge(2 * matcher.Name().size()); // the path and its look-up
        const std::u16string path = TemplatePath(appRootDir, matcher.Name());
        const int index = FindPageEntry(zip, path);
        if (index == -1) {
            continue;
        }
        const std::u16string reference = Shared::Utf8ToUtf16(matcher.Whole());
        // Extracting a template that has nothing left to replace would change nothing.
        const auto hits = working.Find(reference, work);
        if (hits.Starts.empty()) {
            continue;
        }
        // Extracting and decoding: the size the archive claims is an upper bound of the bytes.
        const std::uint64_t claimed = zip.EntrySize(index);
        if (claimed > limits.MaxWork / 3 || !work.TrySpend(3 * claimed)) {
            result = TPassResult::Work;
            break;
        }
        templateBuffer.Clear();
        if (const auto failure = zip.Extract(index, templateBuffer);
            failure != Platform::TZipResult::Ok && onExtractFailure) {
            onExtractFailure(path, failure);
        }
        const std::u16string inserted = Shared::Cp1252ToUtf16(AsChars(templateBuffer.Bytes()));
        if (working.ResultSize(hits, inserted.size()) > limits.MaxPageSize) {
            result = TPassResult::PageSize;
            break;
        }
        if (!work.TrySpend(working.ReplaceWork(hits, inserted.size()))) {
            result = TPassResult::Work;
            break;
        }
        working.ReplaceAll(hits, inserted);
    }
    if (result == TPassResult::Changed && work.Exhausted()) {
        result = TPassResult::Work; // the scan itself used up the budget
    }
    const std::string encoded = Shared::Utf16ToCp1252(working.Text());
    page.Clear();
    page.Write(encoded.data(), encoded.size());
    return result;
}

// Whether the first reference of the page names an existing page entry: the condition for
// another pass. Nothing when the work bound refused the look.
std::optional<bool> FirstReferenceNamesPage(const Platform::IArchive& zip,
                                            std::u16string_view appRootDir,
                                            const Shared::TMemoryStream& page,
                                            std::uint32_t matchLimit, TWorkBudget& work) {
    const std::string_view bytes = AsChars(page.Bytes());
    if (!work.TrySpend(bytes.size())) {
        return std::nullopt;
    }
    const std::string subject = Cp1252ToUtf8(bytes);
    TTemplateMatcher matcher(subject, matchLimit, work);
    return matcher.Next() && FindPageEntry(zip, TemplatePath(appRootDir, matcher.Name())) != -1;
}

} // namespace

bool IsPageExtension(std::u16string_view ext) {
    // Books made where names ignore letter case often carry INDEX.HTM; the archive finds them.
    return Shared::AsciiEqualsIgnoreCase(ext, u".htm") ||
           Shared::AsciiEqualsIgnoreCase(ext, u".html");
}

std::u16string ExtractFileExt(std::u16string_view path, std::u16string_view separators) {
    const auto dot = path.rfind(u'.');
    if (dot == std::u16string_view::npos ||
        path.find_first_of(separators, dot + 1) != std::u16string_view::npos) {
        return {};
    }
    return std::u16string(path.substr(dot));
}

int FindPageEntry(const Platform::IArchive& zip, std::u16string_view path) {
    if (!IsPageExtension(ExtractFileExt(path))) {
        return -1;
    }
    return zip.FindFile(path);
}

TExpansionReport ExpandTemplates(const Platform::IArchive& zip, std::u16string_view appRootDir,
                                 Shared::TMemoryStream& page, const TTemplateLimits& limits,
                                 const TExtractFailure& onExtractFailure) {
    TWorkBudget work(limits.MaxWork);
    TExpansionReport report;
    auto finish = [&](TExpansionStop stop) {
        report.Stop = stop;
        report.Work = work.Reported();
        return report;
    };
    for (int pass = 0; pass < limits.MaxPasses; ++pass) {
        const TPassResult result =
            ExpandPass(zip, appRootDir, page, limits, work, onExtractFailure);
        if (result == TPassResult::Done) {
            return finish(TExpansionStop::Done);
        }
        ++report.Passes;
        if (result == TPassResult::PageSize) {
            return finish(TExpansionStop::PageSize);
        }
        if (result == TPassResult::Work) {
            return finish(TExpansionStop::Work);
        }
        const auto more = FirstReferenceNamesPage(zip, appRootDir, page, limits.MatchLimit, work);
        if (more && !*more) {
            return finish(TExpansionStop::Done);
        }
        if (!more || work.Exhausted()) {
            return finish(TExpansionStop::Work);
        }
    }
    return finish(TExpansionStop::Passes);
}

namespace {

// The archive's own key states are no content: each one decrypts the rest of its entry.
int FindServedEntry(const Platform::IArchive& zip, std::u16string_view path) {
    return Shared::AsciiEqualsIgnoreCase(path, Platform::kKeyIndexEntry) ? -1 : zip.FindFile(path);
}

} // namespace

std::u16string RequestToArchivePath(std::u16string_view request) {
    return Shared::TStrUtils::RemoveQueryFromUri(
        Shared::TStrUtils::RemoveSideSlashes(Shared::TStrUtils::UrlDecode(request)));
}

namespace {

// Answers are read through the stream interface only; nothing writes to them.
class TReadOnlyStream : public Shared::TStream {
public:
    std::size_t Write(const void*, std::size_t) override { return 0; }
    void SetSize(std::int64_t) override {}
};

// An entry's bytes as stored in the archive, decrypted and inflated piece by piece as they are
// read, from any position.
class TEntryStream final : public TReadOnlyStream {
public:
    TEntryStream(const Platform::IArchive& zip, int index, std::u16string path = {},
                 TExtractFailure onExtractFailure = {})
        : FZip(zip), FIndex(index), FSize(static_cast<std::int64_t>(zip.EntrySize(index))),
          FPath(std::move(path)), FOnExtractFailure(std::move(onExtractFailure)) {}

    std::size_t Read(void* buffer, std::size_t count) override {
        if (!FOpened) {
            FOpened = true;
            Platform::TZipResult result = Platform::TZipResult::Ok;
            FReader = FZip.OpenEntry(FIndex, result);
            if (!FReader) {
                Failed(result);
            }
        }
        if (!FReader || FPosition >= FSize) {
            return 0;
        }
        if (FReader->Position() != static_cast<std::uint64_t>(FPosition) &&
            !FReader->Seek(static_cast<std::uint64_t>(FPosition))) {
            return 0;
        }
        const std::size_t copied = FReader->Read(buffer, count);
        FPosition += static_cast<std::int64_t>(copied);
        if (copied < count && FReader->Result() != Platform::TZipResult::Ok) {
            Failed(FReader->Result());
            FReader.reset();
        }
        return copied;
    }
    std::int64_t Seek(std::int64_t offset, Shared::TSeekOrigin origin) override {
        const std::int64_t base = origin == Shared::TSeekOrigin::Begin     ? 0
                                  : origin == Shared::TSeekOrigin::Current ? FPosition
                                                                           : FSize;
        FPosition = std::max<std::int64_t>(0, base + offset);
        return FPosition;
    }
    std::int64_t Size() const override { return FSize; }

private:
    // A damaged entry yields what the archive gave; only a listener hears of it.
    void Failed(Platform::TZipResult result) {
        if (FOnExtractFailure) {
            FOnExtractFailure(FPath, result);
        }
    }

    const Platform::IArchive& FZip;
    int FIndex;
    std::int64_t FSize;
    std::u16string FPath;
    TExtractFailure FOnExtractFailure;
    std::int64_t FPosition = 0;
    bool FOpened = false;
    std::unique_ptr<Platform::TZipEntryReader> FReader;
};

// A page, extracted and expanded when it is first asked for its size or bytes.
class TPageStream final : public TReadOnlyStream {
public:
    TPageStream(const Platform::IArchive& zip, std::u16string path, std::u16string appRootDir,
                std::u16string appTitle, Shared::IDialogService& dialogs,
                const TTemplateLimits& limits, TExtractFailure onExtractFailure,
                std::shared_ptr<Shared::IThreadChannel> uiThread)
        : FZip(zip), FPath(std::move(path)), FAppRootDir(std::move(appRootDir)),
          FAppTitle(std::move(appTitle)), FDialogs(dialogs), FLimits(limits),
          FOnExtractFailure(std::move(onExtractFailure)), FUiThread(std::move(uiThread)) {}

    std::size_t Read(void* buffer, std::size_t count) override {
        return Page().Read(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, Shared::TSeekOrigin origin) override {
        return Page().Seek(offset, origin);
    }
    std::int64_t Size() const override { return const_cast<TPageStream*>(this)->Page().Size(); }

private:
    Shared::TMemoryStream& Page() {
        if (FReady) {
            return FBuffer;
        }
        FReady = true;
        try {
            if (const auto failure = FZip.TryExtractToStream(FPath, FBuffer);
                failure != Platform::TZipResult::Ok && FOnExtractFailure) {
                FOnExtractFailure(FPath, failure);
            }
            ExpandTemplates(FZip, FAppRootDir, FBuffer, FLimits, FOnExtractFailure);
        } catch (const std::exception& e) {
            ShowFailure(Shared::Utf8ToUtf16(e.what()));
        } catch (...) {
            // Only our own code runs here and it throws std::exception; keep the answer.
        }
        FBuffer.SetPosition(0);
        return FBuffer;
    }

    void ShowFailure(const std::u16string& message) {
        const std::u16string text =
            u"File \"" + FPath + u"\" can't be read. Error message: " + message + u".";
        const auto show = [&] {
            FDialogs.ShowMessage(text, FAppTitle, Shared::TMessageKind::Plain);
        };
        try {
            if (FUiThread) {
                FUiThread->Send(show);
            } else {
                show();
            }
        } catch (...) {
            // The engine is waiting for this answer; a failing dialog must not take it away.
        }
    }

    const Platform::IArchive& FZip;
    std::u16string FPath;
    std::u16string FAppRootDir;
    std::u16string FAppTitle;
    Shared::IDialogService& FDialogs;
    TTemplateLimits FLimits;
    TExtractFailure FOnExtractFailure;
    std::shared_ptr<Shared::IThreadChannel> FUiThread;
    bool FReady = false;
    Shared::TMemoryStream FBuffer;
};

} // namespace

std::unique_ptr<Shared::TStream> OpenMediaEntry(const Platform::IArchive& zip,
                                                std::u16string_view request) {
    const std::u16string path = RequestToArchivePath(request);
    const int index = IsPageExtension(ExtractFileExt(path)) ? -1 : FindServedEntry(zip, path);
    if (index < 0) {
        return nullptr;
    }
    // The player jumps to the end for the index and then wherever the reader seeks.
    zip.PrepareSeeks(index);
    return std::make_unique<TEntryStream>(zip, index);
}

void ContentRequestStream(const Platform::IArchive& zip, std::u16string_view appRootDir,
                          std::u16string_view appTitle, Shared::IDialogService& dialogs,
                          std::u16string_view request, std::unique_ptr<Shared::TStream>& stream,
                          const TTemplateLimits& limits, const TExtractFailure& onExtractFailure,
                          std::shared_ptr<Shared::IThreadChannel> uiThread) {
    try {
        stream.reset();
        std::u16string path = RequestToArchivePath(request);
        const int index = FindServedEntry(zip, path);
        if (index < 0) {
            return;
        }
        if (IsPageExtension(ExtractFileExt(path))) {
            stream = std::make_unique<TPageStream>(zip, std::move(path), std::u16string(appRootDir),
                                                   std::u16string(appTitle), dialogs, limits,
                                                   onExtractFailure, std::move(uiThread));
        } else {
            stream = std::make_unique<TEntryStream>(zip, index, std::move(path), onExtractFailure);
        }
    } catch (...) {
        // Looking up allocates only; without memory the request is refused.
        stream.reset();
    }
}

} // namespace Quillmark::Runtime
