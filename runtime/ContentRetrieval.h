#pragma once

#include "shared/Dialogs.h"
#include "shared/Streams.h"
#include "shared/ThreadChannel.h"
#include "shared/ZipFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The answers to content requests: request text to archive path, the entry's bytes, and for
// pages the expansion of "<!--template:NAME-->" references by other pages of the archive.
namespace Quillmark::Runtime {

// Templates that refer to themselves, directly or in a cycle, would grow a page without end,
// and a hostile page can ask for work that grows with the square of its size. Expansion stops
// at the first of these bounds and the page is served as it then stands (as it was after the
// last whole replacement).
struct TTemplateLimits {
    int MaxPasses = 16;                              // passes of one ExpandTemplates call
    std::size_t MaxPageSize = std::size_t{64} << 20; // characters of the expanded page
    // The regular expression's match limit; 0 keeps the library's default. A search that
    // passes it fails the request like any other failure.
    std::uint32_t MatchLimit = 0;
    // Work of one ExpandTemplates call, in units of about one character scanned, converted,
    // compared or copied: about a second of expansion at most.
    std::uint64_t MaxWork = std::uint64_t{256} << 20;
};

enum class TExpansionStop {
    Done,     // nothing left to expand
    Passes,   // MaxPasses
    PageSize, // MaxPageSize
    Work,     // MaxWork
};

// What one ExpandTemplates call did.
struct TExpansionReport {
    TExpansionStop Stop = TExpansionStop::Done;
    int Passes = 0;         // passes begun
    std::uint64_t Work = 0; // units spent, or planned when a planned step was refused
};

// Told of an entry whose extraction failed while a request was answered: the page itself or
// a template (which then inserts nothing). The runtime does not listen; the packer does.
using TExtractFailure = std::function<void(std::u16string_view path, Platform::TZipResult)>;

// The text from the last "." to the end, unless one of separators follows that "." ("" then,
// and when there is no "."). By default "\" and ":", so that a "/" after it does not end it.
std::u16string ExtractFileExt(std::u16string_view path, std::u16string_view separators = u"\\:");

// Whether ext (as ExtractFileExt gives it) makes an entry a page: ".htm" or ".html" in any ASCII
// letter case.
bool IsPageExtension(std::u16string_view ext);

// The archive index of path when its extension is a page's and the entry exists; -1 otherwise.
int FindPageEntry(const Platform::IArchive& zip, std::u16string_view path);

// Replaces the template references of the page in place; appRootDir is the setting RootDirName.
// Throws on a failure other than a reference that cannot be resolved (which stays in the page).
TExpansionReport ExpandTemplates(const Platform::IArchive& zip, std::u16string_view appRootDir,
                                 Shared::TMemoryStream& page, const TTemplateLimits& limits = {},
                                 const TExtractFailure& onExtractFailure = {});

// The handler of the content protocol's requests: request is the URL text behind the scheme's
// colon. stream comes back empty (refused) or holding the answer. The handler only looks the
// entry up: the answer extracts it, and expands a page's templates, when it is first asked for
// its size or bytes, on whatever thread asks. A failure while expanding is shown through
// dialogs (caption appTitle) on uiThread (at once when there is none), the asking thread
// waiting, and the answer is what the buffer then holds; a failure of the archive yields no
// bytes or part of them. Nothing escapes. zip and dialogs must outlive the answer.
void ContentRequestStream(const Platform::IArchive& zip, std::u16string_view appRootDir,
                          std::u16string_view appTitle, Shared::IDialogService& dialogs,
                          std::u16string_view request, std::unique_ptr<Shared::TStream>& stream,
                          const TTemplateLimits& limits = {},
                          const TExtractFailure& onExtractFailure = {},
                          std::shared_ptr<Shared::IThreadChannel> uiThread = nullptr);

// The archive path that a request text names: decoded, side slashes and query removed.
std::u16string RequestToArchivePath(std::u16string_view request);

// What the media route serves for a request text (as the content protocol receives it, with the
// engine's UTF-8 escapes already turned into characters): the entry's bytes, readable from any
// position; null when there is no such entry, and for pages, whose answers need their
// templates expanded, which only the content protocol does.
std::unique_ptr<Shared::TStream> OpenMediaEntry(const Platform::IArchive& zip,
                                                std::u16string_view request);

} // namespace Quillmark::Runtime
