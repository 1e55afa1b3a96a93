/*
 * Defines one archive and the answers a media server must give for it, so that each server's test
 * can run the same table. MediaEntries holds the entries once; MediaArchive packs them with the
 * packer's zip writer and the archive passphrase; OpenMedia is the opener a test hands its server
 * over the opened archive. Each case in MediaAnswerCases names a method, a path with a {token}
 * placeholder, an optional Range, the status, the headers required and those forbidden, and the
 * slice of an entry the body must equal.
 */
#pragma once

// The answers that the media route gives for one archive, which the Linux server and the
// Windows server must both give: the same table is run against each.

#include "runtime/ContentRetrieval.h"
#include "shared/BrowserForm.h"
#include "shared/Passphrase.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Quillmark::Testing {

// A film of a few pieces, with bytes that show a misplaced range.
inline std::string MediaFilm() {
    // A fixed seed gives the same bytes on every run and for every server, and random bytes make a
    // range that is off by one byte compare unequal.
    std::mt19937 random(11);
    // 300 KiB and 77 bytes, 307277 in all, so the last part is not a whole KiB.
    std::string bytes(300 * 1024 + 77, '\0');
    for (auto& c : bytes) {
        // Each 32-bit draw is cut to its low byte.
        c = static_cast<char>(random());
    }
    return bytes;
}

inline const std::vector<std::pair<std::string, std::string>>& MediaEntries() {
    // A function-local static: built once on first use, so the film is generated once and the
    // reference returned stays valid. Beside the config there are a page, a template part, the
    // film, a sound, and a sound whose name holds a non-ASCII letter and a space.
    static const std::vector<std::pair<std::string, std::string>> entries = {
        {"qm-config", "[Quillmark]\nRootDirName=site\nIndexPage=site/index.html\n"},
        {"site/index.html", "<html><!--template:part.htm--></html>"},
        {"site/part.htm", "part"},
        {"site/film.webm", MediaFilm()},
        {"site/tune.ogg", "OggS tune"},
        {"site/caf\xC3\xA9 x.ogg", "OggS caf\xC3\xA9"},
    };
    return entries;
}

// Linear lookup by exact name; an unknown name gives an empty string.
inline std::string MediaEntry(const std::string& name) {
    for (const auto& [entry, bytes] : MediaEntries()) {
        if (entry == name) {
            return bytes;
        }
    }
    return {};
}

// The archive packed as the packer packs it (deflated, encrypted).
inline std::vector<std::uint8_t> MediaArchive() {
    std::vector<Tools::TZipSourceEntry> sources;
    for (const auto& [name, content] : MediaEntries()) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        // The content is captured by value, so each entry's bytes outlive this loop until the
        // writer loads them.
        entry.Load = [content] {
            return std::vector<std::uint8_t>(content.begin(), content.end());
        };
        sources.push_back(std::move(entry));
    }
    Tools::TVectorSink sink;
    Tools::TZipWriterOptions options;
    options.Threads = 1;
    // The packed bytes land in the vector sink, which is then moved out as the result.
    Tools::WriteZipArchive(sources, Platform::ArchivePassphrase(), sink, options);
    return std::move(sink.Bytes);
}

// The opener that both programs give their server.
inline std::unique_ptr<Shared::TStream> OpenMedia(const Platform::TZipFile& zip,
                                                  std::string_view request) {
    // The request is turned into UTF-16 and its %-escapes decoded before the lookup, so
    // "caf%C3%A9%20x.ogg" finds the entry stored under the decoded name.
    return Runtime::OpenMediaEntry(zip, Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request)));
}

// One request and what must come back for it.
struct TMediaAnswerCase {
    const char* Name;
    const char* Method;
    // From the server's root; "{token}" stands for the run's token.
    std::string Path;
    std::optional<std::string> Range;
    int Status;
    // Headers with the values they must have.
    std::vector<std::pair<std::string, std::string>> Headers;
    // Headers that must not be there.
    std::vector<std::string> Absent;
    // The body: the bytes of this entry from First, Length of them.
    std::string Entry;
    std::uint64_t First = 0;
    std::uint64_t Length = 0;
};

// With n = 307277: "bytes=65530-200000" spans 200000 - 65530 + 1 = 134471 bytes; "bytes=-500" is
// bytes 306777 to 307276; an open range from n - 10 gives the last 10.
inline std::vector<TMediaAnswerCase> MediaAnswerCases() {
    const std::string film = MediaEntry("site/film.webm");
    const std::string size = std::to_string(film.size());
    const std::uint64_t n = film.size();
    const std::vector<std::pair<std::string, std::string>> common = {
        {"Accept-Ranges", "bytes"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    // Appends the three headers every served answer carries to a case's own list, taken by value.
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        more.insert(more.end(), common.begin(), common.end());
        return more;
    };
    // noGrant forbids only the cross-origin header; whole also forbids Content-Range, for answers
    // with the entire entity.
    const std::vector<std::string> noGrant = {"Access-Control-Allow-Origin"};
    const std::vector<std::string> whole = {"Access-Control-Allow-Origin", "Content-Range"};
    // Several ranges give the whole entity with 200; HEAD gives the headers with no body; pages
    // and template parts get 404, as do an unknown entry and a token that is absent, wrong or not
    // followed by a name; a query string is not part of the name; other methods get 405 with
    // Allow. A 416 must carry Content-Range, and the common headers are not required there.
    return {
        {"the whole film", "GET", "/{token}/site/film.webm", std::nullopt, 200,
         with({{"Content-Type", "video/webm"}, {"Content-Length", size}}), whole, "site/film.webm",
         0, n},
        {"a range inside", "GET", "/{token}/site/film.webm", "bytes=1000-1999", 206,
         with({{"Content-Range", "bytes 1000-1999/" + size}, {"Content-Length", "1000"}}), noGrant,
         "site/film.webm", 1000, 1000},
        {"a range across pieces", "GET", "/{token}/site/film.webm", "bytes=65530-200000", 206,
         with({{"Content-Range", "bytes 65530-200000/" + size}, {"Content-Length", "134471"}}),
         noGrant, "site/film.webm", 65530, 134471},
        {"the last bytes", "GET", "/{token}/site/film.webm", "bytes=-500", 206,
         with({{"Content-Range",
                "bytes " + std::to_string(n - 500) + "-" + std::to_string(n - 1) + "/" + size},
               {"Content-Length", "500"}}),
         noGrant, "site/film.webm", n - 500, 500},
        {"an open range to the end", "GET", "/{token}/site/film.webm",
         "bytes=" + std::to_string(n - 10) + "-", 206,
         with({{"Content-Range",
                "bytes " + std::to_string(n - 10) + "-" + std::to_string(n - 1) + "/" + size}}),
         noGrant, "site/film.webm", n - 10, 10},
        {"past the end",
         "GET",
         "/{token}/site/film.webm",
         "bytes=" + size + "-",
         416,
         {{"Content-Range", "bytes */" + size}},
         noGrant,
         "",
         0,
         0},
        {"several ranges: the whole entity", "GET", "/{token}/site/film.webm", "bytes=0-1,5-6", 200,
         with({{"Content-Length", size}}), whole, "site/film.webm", 0, n},
        {"HEAD", "HEAD", "/{token}/site/film.webm", std::nullopt, 200,
         with({{"Content-Type", "video/webm"}, {"Content-Length", size}}), whole, "", 0, 0},
        {"HEAD of a range", "HEAD", "/{token}/site/film.webm", "bytes=10-19", 206,
         with({{"Content-Range", "bytes 10-19/" + size}, {"Content-Length", "10"}}), noGrant, "", 0,
         0},
        {"a sound", "GET", "/{token}/site/tune.ogg", std::nullopt, 200,
         with({{"Content-Type", "audio/ogg"}, {"Content-Length", "9"}}), whole, "site/tune.ogg", 0,
         9},
        {"an escaped name", "GET", "/{token}/site/caf%C3%A9%20x.ogg", std::nullopt, 200,
         with({{"Content-Type", "audio/ogg"}}), whole, "site/caf\xC3\xA9 x.ogg", 0, 10},
        {"a query is not part of the name", "GET", "/{token}/site/tune.ogg?t=5", std::nullopt, 200,
         with({{"Content-Length", "9"}}), whole, "site/tune.ogg", 0, 9},
        {"a page: only through the content protocol",
         "GET",
         "/{token}/site/index.html",
         std::nullopt,
         404,
         {},
         noGrant,
         "",
         0,
         0},
        {"a template part is a page too",
         "GET",
         "/{token}/site/part.htm",
         std::nullopt,
         404,
         {},
         noGrant,
         "",
         0,
         0},
        {"a missing entry",
         "GET",
         "/{token}/site/none.ogg",
         std::nullopt,
         404,
         {},
         noGrant,
         "",
         0,
         0},
        {"no token", "GET", "/site/film.webm", std::nullopt, 404, {}, noGrant, "", 0, 0},
        {"a wrong token",
         "GET",
         "/0123456789abcdef0123456789abcdef/site/film.webm",
         std::nullopt,
         404,
         {},
         noGrant,
         "",
         0,
         0},
        {"the token alone", "GET", "/{token}/", std::nullopt, 404, {}, noGrant, "", 0, 0},
        {"another method",
         "POST",
         "/{token}/site/film.webm",
         std::nullopt,
         405,
         {{"Allow", "GET, HEAD"}},
         noGrant,
         "",
         0,
         0},
    };
}

} // namespace Quillmark::Testing
