/*
 * Checks IsPublicationDocument against a table of request situations, each a view URI plus an
 * optional Origin and Referer header and the expected verdict. Publication pages count, as do
 * their same-origin fetches, their workers and their srcdoc frames. Pages and frames from http,
 * file or data URLs do not, nor do opaque or look-alike origins. An empty view URI stands for a
 * window that was just opened.
 */
#include "shared/DocumentTrust.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using namespace Quillmark::Shared;

namespace {

// What labels a failing expectation. An absent optional means the header was not sent, which is
// not the same as an empty value: the "empty Origin" case must be refused.
struct TCase {
    const char* What;
    std::string_view ViewUri;
    std::optional<std::string_view> Origin;
    std::optional<std::string_view> Referer;
    bool Publication;
};

// The headers are those the engine sent in each situation.
const TCase kCases[] = {
    {"page, image, script of a publication page", "qmp://book/index.html", {}, {}, true},
    {"same-origin fetch", "QMP://book/index.html", {}, "qmp://book/index.html", true},
    {"bridge or POST", "qmp://book/index.html", "qmp://book", {}, true},
    {"other qmp: site", "qmp://book/a.html", "QMP://other", "qmp://book/a.html", true},
    {"worker of a publication page", "qmp://book/a.html", {}, "blob:qmp://book/0-1", true},
    {"publication's srcdoc frame", "qmp://book/a.html", {}, "about:srcdoc", true},
    {"http top page", "http://evil.test/", "http://evil.test", "http://evil.test/", false},
    {"http top page, no headers", "http://evil.test/", {}, {}, false},
    {"http popup", "https://evil.test/p.html", {}, {}, false},
    {"file: page", "file:///tmp/a.html", "null", {}, false},
    {"data: top page", "data:text/html,x", {}, {}, false},
    {"http frame in a publication page", "qmp://book/a.html", "http://evil.test",
     "http://evil.test/", false},
    {"http frame without Referer", "qmp://book/a.html", "http://evil.test", {}, false},
    {"data: frame", "qmp://book/a.html", "null", {}, false},
    {"data: frame's fetch", "qmp://book/a.html", "null", "data:text/html,x", false},
    {"sandboxed srcdoc frame", "qmp://book/a.html", "null", "about:srcdoc", false},
    {"http frame's blob worker", "qmp://book/a.html", {}, "blob:http://evil.test/0-1", false},
    {"opaque blob", "qmp://book/a.html", {}, "blob:null/0-1", false},
    {"Referer of another scheme only", "qmp://book/a.html", {}, "file:///x", false},
    {"origin that only looks like qmp", "qmp://book/a.html", "qmpx://book", {}, false},
    {"empty Origin", "qmp://book/a.html", "", {}, false},
    {"window just opened", "", {}, {}, true},
    {"window just opened, http Referer", "", {}, "http://evil.test/", false},
    {"window just opened, http Origin", "", "http://evil.test", {}, false},
    {"about:blank view", "about:blank", {}, {}, false},
};

} // namespace

TEST(DocumentTrustTest, OnlyQmpDocumentsAreThePublications) {
    for (const auto& c : kCases) {
        const TRequestDocument document{c.ViewUri, c.Origin, c.Referer};
        EXPECT_EQ(IsPublicationDocument(document), c.Publication) << c.What;
    }
}
