#pragma once

#include "platform/ZipFile.h"
#include "shared/Dialogs.h"
#include "shared/Streams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The answers to content requests: request text to archive path, the entry's bytes, and for
// pages the expansion of "<!--template:NAME-->" references by other pages of the archive.
namespace Quillmark::Runtime {

// Templates that refer to themselves, directly or in a cycle, would grow a page without end.
// Expansion stops at the first of these bounds and the page is served as it then stands.
struct TTemplateLimits {
    int MaxPasses = 16;                              // passes of one ExpandTemplates call
    std::size_t MaxPageSize = std::size_t{64} << 20; // characters of the expanded page
    // The regular expression's match limit; 0 keeps the library's default. A search that
    // passes it fails the request like any other failure.
    std::uint32_t MatchLimit = 0;
};

// The text from the last "." to the end, unless one of separators follows that "." ("" then,
// and when there is no "."). By default "\" and ":", so that a "/" after it does not end it.
std::u16string ExtractFileExt(std::u16string_view path, std::u16string_view separators = u"\\:");

// The archive index of path when its extension is exactly ".htm" or ".html" (letter case
// counts) and the entry exists; -1 otherwise.
int FindPageEntry(const Platform::TZipFile& zip, std::u16string_view path);

// Replaces the template references of the page in place; appRootDir is the setting RootDirName.
// Throws on a failure other than a reference that cannot be resolved (which stays in the page).
void ExpandTemplates(const Platform::TZipFile& zip, std::u16string_view appRootDir,
                     Shared::TMemoryStream& page, const TTemplateLimits& limits = {});

// The handler of the content protocol's requests: request is the URL text behind the scheme's
// colon. stream comes back empty (refused) or holding the answer. A failure while extracting or
// expanding is shown through dialogs (caption appTitle) and the request is answered with what
// the buffer then holds. Nothing escapes.
void ContentRequestStream(const Platform::TZipFile& zip, std::u16string_view appRootDir,
                          std::u16string_view appTitle, Shared::IDialogService& dialogs,
                          std::u16string_view request, std::unique_ptr<Shared::TStream>& stream,
                          const TTemplateLimits& limits = {});

// The archive path that a request text names: decoded, side slashes and query removed.
std::u16string RequestToArchivePath(std::u16string_view request);

// What the media route serves for a request text (as the content protocol receives it, with the
// engine's UTF-8 escapes already turned into characters): the entry's bytes, readable from any
// position; null when there is no such entry, and for pages, whose answers need their
// templates expanded, which only the content protocol does.
std::unique_ptr<Shared::TStream> OpenMediaEntry(const Platform::TZipFile& zip,
                                                std::u16string_view request);

} // namespace Quillmark::Runtime
