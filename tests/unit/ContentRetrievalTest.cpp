#include "BridgeDoubles.h"

#include "runtime/ContentRetrieval.h"
#include "shared/Passphrase.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace Quillmark;
using Quillmark::Runtime::ContentRequestStream;
using Quillmark::Runtime::ExpandTemplates;
using Quillmark::Runtime::FindPageEntry;
using Quillmark::Runtime::TTemplateLimits;
using Quillmark::Shared::TMemoryStream;

namespace {

const std::string kHeader = "<h1>Header</h1>";

std::string HighBytes() {
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

// The publication of these tests, packed as the packer does (deflate, encrypted).
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"qm-config", "[Quillmark]\nRootDirName=site\nIndexPage=site/index.html\n"},
    {"site/index.html", "<html><!--template:header.htm-->body</html>"},
    {"site/header.htm", kHeader},
    {"site/a b.html", "blank in the name"},
    {"site/UPPER.HTM", "<!--template:header.htm-->"},
    {"site/Upper.HTML", "<!--template:header.htm-->"},
    {"site/notes.txt", "plain notes"},
    {"site/notes.html", "<!--template:notes.txt-->"},
    {"site/outer.htm", "[<!--template:inner.htm-->]"},
    {"site/inner.htm", "inner"},
    {"site/wrap.htm", "{<!--template:inner.htm-->}"},
    {"site/lt.htm", "x<!"},
    {"site/dash.htm", "--template:inner.htm-->"},
    {"site/self.htm", "(<!--template:self.htm-->)"},
    {"site/ping.htm", "ping<!--template:pong.htm-->"},
    {"site/pong.htm", "pong<!--template:ping.htm-->"},
    {"site/bom.htm", "\xEF\xBB\xBF"
                     "bom"},
    {"site/high.htm", HighBytes()},
    {"site/big.htm", std::string(100, 'b')},
    {"site/old.files/page", "<!--template:header.htm-->"},
    {"site/sub/page.html", "<!--template:sub/part.htm-->"},
    {"site/sub/part.htm", "part"},
    // Unfinished: the lazy name runs to the end of the line and back.
    {"site/looping.html", "<!--template:" + std::string(5000, 'x') + "->"},
    {"site/Caf\xC3\xA9.html", "caf\xE9 <!--template:header.htm-->"},
    // Each replacement brings its own reference back, with a little more beside it.
    {"site/grow.htm", "<!--template:grow.htm--><!--x-->"},
    // The archive's own key index, and a publication file of the same name under the root.
    {"qm-keys", "key states"},
    {"site/qm-keys", "a page's own file"},
};

std::vector<std::uint8_t> BuildArchive() {
    std::vector<Tools::TZipSourceEntry> sources;
    for (const auto& [name, content] : kEntries) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        entry.Load = [content] {
            return std::vector<std::uint8_t>(content.begin(), content.end());
        };
        sources.push_back(std::move(entry));
    }
    Tools::TVectorSink sink;
    Tools::TZipWriterOptions options;
    options.Threads = 1;
    Tools::WriteZipArchive(sources, Platform::ArchivePassphrase(), sink, options);
    return std::move(sink.Bytes);
}

std::string AsText(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

class ContentRetrieval : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Archive = new std::vector<std::uint8_t>(BuildArchive());
        Zip = new Platform::TZipFile(*Archive, Platform::ArchivePassphrase());
    }
    static void TearDownTestSuite() {
        delete Zip;
        delete Archive;
    }

    // The page's bytes after expansion with the root folder "site".
    std::string Expand(std::string_view page, const TTemplateLimits& limits = {},
                       std::u16string_view root = u"site") {
        return ExpandWithReport(page, limits, root).first;
    }
    std::pair<std::string, Runtime::TExpansionReport>
    ExpandWithReport(std::string_view page, const TTemplateLimits& limits = {},
                     std::u16string_view root = u"site") {
        TMemoryStream stream(std::vector<std::uint8_t>(page.begin(), page.end()));
        const auto report = ExpandTemplates(*Zip, root, stream, limits);
        return {AsText(stream.Bytes()), report};
    }

    // The answer to a request, or nullopt when it was refused.
    std::optional<std::string> Request(std::u16string_view request,
                                       const TTemplateLimits& limits = {}) {
        std::unique_ptr<Shared::TStream> stream;
        ContentRequestStream(*Zip, u"site", u"Publication", Dialogs, request, stream, limits);
        if (!stream) {
            return std::nullopt;
        }
        return ReadAll(*stream);
    }

    // What the engine reads: the size first, then the bytes up to it.
    static std::string ReadAll(Shared::TStream& stream) {
        const std::int64_t size = stream.Size();
        stream.SetPosition(0);
        std::string text(static_cast<std::size_t>(size), '\0');
        std::size_t read = 0;
        while (read < text.size()) {
            const std::size_t count = stream.Read(text.data() + read, text.size() - read);
            if (count == 0) {
                break;
            }
            read += count;
        }
        text.resize(read);
        return text;
    }

    static inline std::vector<std::uint8_t>* Archive = nullptr;
    static inline Platform::TZipFile* Zip = nullptr;
    Tests::TRecordingDialogs Dialogs;
};

} // namespace

TEST_F(ContentRetrieval, RequestsMapToArchiveEntries) {
    const std::string index = "<html>" + kHeader + "body</html>";
    struct TCase {
        std::u16string request;
        std::optional<std::string> answer;
    };
    const TCase cases[] = {
        {u"//site/index.html", index},
        {u"//site/index.html?lang=en#top", index},
        {u"//site/index.html#top", index},
        // Found, and a page, without regard to ASCII case.
        {u"//SITE/INDEX.HTML", index},
        {u"//site/index.html%3Fx=1", index}, // decoded before the query is cut
        {u"/%2Fsite/index.html%2F", index},  // encoded side slashes go too
        {u"site/index.html/", index},
        {u"//site/a%20b.html", "blank in the name"},
        {u"//site/a+b.html", "blank in the name"},
        {u"//site/a%2zb.html", std::nullopt}, // malformed escape: empty path
        {u"//site/a%zzb.html", std::nullopt},
        {u"//site/UPPER.HTM", kHeader},
        {u"//site/Upper.HTML", kHeader},
        {u"//site/upper.html", kHeader},
        {u"//site/notes.txt", "plain notes"},
        {u"//site/notes.html", "<!--template:notes.txt-->"},
        {u"//site/old.files/page", "<!--template:header.htm-->"},
        {u"//site/missing.html", std::nullopt},
        {u"//site/", std::nullopt},
        {u"//", std::nullopt},
        {u"", std::nullopt},
        {u"//site/Caf%E9.html", "caf\xE9 " + kHeader}, // one character per escape
        {u"//site/sub/page.html", "part"},             // names are relative to the root folder
        {u"//qm-keys", std::nullopt},                  // the archive's key states stay inside
        {u"//QM-Keys?x=1", std::nullopt},
        {u"/%71m-keys/", std::nullopt},
        {u"//site/qm-keys", "a page's own file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Request(c.request), c.answer) << Shared::Utf16ToUtf8(c.request);
    }
    EXPECT_TRUE(Dialogs.Messages.empty());
}

TEST_F(ContentRetrieval, TemplateReferencesAreExpanded) {
    const std::string ref = "<!--template:header.htm-->";
    struct TCase {
        std::string page;
        std::string expanded;
    };
    const TCase cases[] = {
        {"A" + ref + "B", "A" + kHeader + "B"},
        {ref + "|" + ref, kHeader + "|" + kHeader},
        // The presence test is case-sensitive; the pattern and the replacement are not.
        {"<!--TEMPLATE:header.htm-->", "<!--TEMPLATE:header.htm-->"},
        {"<!--TEMPLATE:header.htm--><!--template-->", kHeader + "<!--template-->"},
        {ref + "<!--Template:HEADER.HTM-->", kHeader + kHeader},
        // One line only: "." stops at CR, LF, VT and FF, not at a tab, which is trimmed.
        {"<!--template:head\ner.htm-->", "<!--template:head\ner.htm-->"},
        {"<!--template:header.htm\r-->", "<!--template:header.htm\r-->"},
        {"<!--template:header.htm\f-->", "<!--template:header.htm\f-->"},
        {"<!--template:header.htm\v-->", "<!--template:header.htm\v-->"},
        {"<!--template:header.htm\t-->", kHeader},
        {"<!--template:header.htm -->", kHeader},
        {"<!--template: header.htm-->", "<!--template: header.htm-->"},
        {"<!--template:missing.htm-->", "<!--template:missing.htm-->"},
        {"<!--template:notes.txt-->", "<!--template:notes.txt-->"},
        {"<!--template:HEADER.HTM-->", kHeader}, // a page in any letter case
        {"<!--template:Upper.HTML-->", kHeader},
        {"<!--template:-->", "<!--template:-->"},
        {"<!--template:header.htm", "<!--template:header.htm"},
        // Nested templates: a further pass when the first reference names a page.
        {"<!--template:outer.htm-->", "[inner]"},
        {"<!--template:missing.htm--><!--template:outer.htm-->",
         "<!--template:missing.htm-->[<!--template:inner.htm-->]"},
        // Later replacements of a pass also search what earlier ones inserted (a missing first
        // reference keeps a further pass from covering up a miss) ...
        {"<!--template:missing.htm--><!--template:outer.htm--><!--template:inner.htm-->",
         "<!--template:missing.htm-->[inner]inner"},
        // ... also when their reference text came up before in the pass.
        {"<!--template:missing.htm--><!--template:inner.htm--><!--template:wrap.htm-->"
         "<!--template:inner.htm-->",
         "<!--template:missing.htm-->inner{inner}inner"},
        // ... and references that an insertion completes with the text around it.
        {"<!--template:missing.htm--><!--template:lt.htm-->--template:inner.htm-->|"
         "<!--template:inner.htm-->",
         "<!--template:missing.htm-->xinner|inner"},
        {"<!--template:missing.htm--><!<!--template:dash.htm-->|<!--template:inner.htm-->",
         "<!--template:missing.htm-->inner|inner"},
        {"x<!--template:bom.htm-->y", "x\xEF\xBB\xBF"
                                      "bomy"},
        {HighBytes() + ref + HighBytes(), HighBytes() + kHeader + HighBytes()},
        {"<!--template:high.htm-->", HighBytes()},
        {"<!--template:sub/part.htm-->", "part"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Expand(c.page), c.expanded) << c.page;
    }
}

TEST_F(ContentRetrieval, PagesWithoutReferencesKeepTheirBytes) {
    const std::string pages[] = {"", "plain", HighBytes(), "<!-- template:header.htm -->",
                                 // Decoded and encoded once, which keeps single-byte text.
                                 HighBytes() + "<!--template",
                                 "<!--template:header.htm\n-->" + HighBytes(),
                                 std::string("a\0<!--template\0b", 16)};
    for (const auto& page : pages) {
        EXPECT_EQ(Expand(page), page);
    }
}

TEST_F(ContentRetrieval, EmptyRootFolderExpandsNothing) {
    EXPECT_EQ(Expand("<!--template:header.htm-->", {}, u""), "<!--template:header.htm-->");
    EXPECT_EQ(Expand("<!--template:site/header.htm-->", {}, u""),
              "<!--template:site/header.htm-->");
}

TEST_F(ContentRetrieval, SelfReferringTemplatesStopAtThePassBound) {
    const TTemplateLimits limits;
    ASSERT_EQ(limits.MaxPasses, 16);
    const std::string self = "<!--template:self.htm-->";
    EXPECT_EQ(Expand(self), std::string(16, '(') + self + std::string(16, ')'));

    std::string cycle;
    for (int pass = 0; pass < 16; ++pass) {
        cycle += pass % 2 == 0 ? "ping" : "pong";
    }
    EXPECT_EQ(Expand("<!--template:ping.htm-->"), cycle + "<!--template:ping.htm-->");

    TTemplateLimits three;
    three.MaxPasses = 3;
    EXPECT_EQ(Expand(self, three), "(((" + self + ")))");
}

TEST_F(ContentRetrieval, ExpansionStopsBeforeThePageOutgrowsItsBound) {
    TTemplateLimits small;
    small.MaxPageSize = 150;
    const std::string ref = "<!--template:big.htm-->";
    EXPECT_EQ(Expand("x" + ref, small), "x" + std::string(100, 'b'));
    // Replacing both references would pass the bound: the page stays as it stood.
    EXPECT_EQ(Expand(ref + "<!--template:inner.htm-->" + ref, small),
              ref + "<!--template:inner.htm-->" + ref);
    EXPECT_EQ(Expand("<!--template:inner.htm-->" + ref + ref, small), "inner" + ref + ref);
    // The self-referring page grows by 2 per pass: three passes reach 30.
    small.MaxPageSize = 30;
    const std::string self = "<!--template:self.htm-->";
    EXPECT_EQ(Expand(self, small), "(((" + self + ")))");
}

std::string Repeat(std::string_view text, std::size_t count) {
    std::string result;
    result.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// Every match of a pass replaces every place of its reference, and here each replacement puts
// the reference back: the work grows with the square of the page. Small, the result is the
// full one; large, the work bound stops it with every place expanded alike.
TEST_F(ContentRetrieval, ReferencesThatComeBackStopAtTheWorkBound) {
    const std::string ref = "<!--template:grow.htm-->";
    const std::string x = "<!--x-->";
    TTemplateLimits two;
    two.MaxPasses = 2;
    // Each pass has four matches, each adds one x at every place.
    const auto [small, smallReport] = ExpandWithReport(Repeat(ref, 4), two);
    EXPECT_EQ(small, Repeat(ref + Repeat(x, 8), 4));
    EXPECT_EQ(smallReport.Stop, Runtime::TExpansionStop::Passes);
    EXPECT_EQ(smallReport.Passes, 2);

    TTemplateLimits bounded;
    bounded.MaxWork = 8 << 20;
    const auto [large, report] = ExpandWithReport(Repeat(ref, 400), bounded);
    EXPECT_EQ(report.Stop, Runtime::TExpansionStop::Work);
    // Stopped before the step that would have passed the bound, not after it.
    EXPECT_GT(report.Work, bounded.MaxWork);
    EXPECT_LT(large.size(), bounded.MaxWork / 4);
    const std::size_t place = large.size() / 400;
    ASSERT_EQ(large.size() % 400, 0u);
    ASSERT_GT(place, ref.size());
    EXPECT_EQ(large, Repeat(ref + Repeat(x, (place - ref.size()) / x.size()), 400));
}

// A line of unfinished references: the lazy name would be tried from every start to the end
// of the line. The work stays in proportion to the page.
TEST_F(ContentRetrieval, UnfinishedReferencesCostWorkInProportionToTheLine) {
    std::uint64_t work[2] = {};
    for (const std::size_t count : {std::size_t{8000}, std::size_t{16000}}) {
        const std::string page = Repeat("<!--template:", count) + ">";
        const auto [expanded, report] = ExpandWithReport(page);
        EXPECT_EQ(expanded, page);
        EXPECT_EQ(report.Stop, Runtime::TExpansionStop::Done);
        EXPECT_LT(report.Work, 12 * page.size());
        work[count == 8000 ? 0 : 1] = report.Work;
    }
    EXPECT_LT(work[1], work[0] * 21 / 10);
    // References after such a line, or finished on it, are still found.
    const std::string line = Repeat("<!--template:", 1000);
    EXPECT_EQ(Expand(line + ">\n<!--template:inner.htm-->"), line + ">\ninner");
    EXPECT_EQ(Expand("<!--template:" + line + "inner.htm-->"),
              "<!--template:" + line + "inner.htm-->");
    EXPECT_EQ(Expand("<!--<!--template:inner.htm-->"), "<!--inner");
    EXPECT_EQ(Expand("<!--template<!--template:inner.htm-->"), "<!--templateinner");
}

TEST_F(ContentRetrieval, FindPageEntryWantsAnExistingPage) {
    struct TCase {
        std::u16string path;
        bool found;
    };
    const TCase cases[] = {
        {u"site/header.htm", true}, {u"SITE/HEADER.htm", true},      {u"site/index.html", true},
        {u"site/UPPER.HTM", true},  {u"site/notes.txt", false},      {u"site/missing.htm", false},
        {u"site/Upper.HTML", true}, {u"site/Upper.HTML.txt", false}, {u"site/header.HTMX", false},
        {u"site/header", false},    {u"site/old.files/page", false}, {u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindPageEntry(*Zip, c.path) >= 0, c.found) << Shared::Utf16ToUtf8(c.path);
    }
    EXPECT_EQ(FindPageEntry(*Zip, u"site/header.htm"), Zip->FindFile(u"site/header.htm"));
}

TEST(ContentRetrievalPaths, ExtensionRunsFromTheLastDot) {
    struct TCase {
        std::u16string path;
        std::u16string ext;
    };
    const TCase cases[] = {
        {u"site/index.html", u".html"},
        {u"site/old.files/page", u".files/page"},
        {u"a.b\\c", u""},
        {u"c:x", u""},
        {u"a.b:c", u""},
        {u"noext", u""},
        {u"site/.htm", u".htm"},
        {u"page.", u"."},
        {u"a.tar.gz", u".gz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::ExtractFileExt(c.path), c.ext) << Shared::Utf16ToUtf8(c.path);
    }
}

// Records the work sent to the user-interface thread and runs it.
class TRecordingChannel : public Shared::IThreadChannel {
public:
    int Sent = 0;
    bool IsOwnerThread() const override { return false; }
    void Send(const std::function<void()>& work) override {
        ++Sent;
        work();
    }
};

// The handler only looks the entry up; the page is expanded, and a failure shown, when the
// engine first asks the answer for its size, and the dialog goes to the user-interface thread.
TEST_F(ContentRetrieval, PagesAreExpandedWhenTheAnswerIsFirstRead) {
    TTemplateLimits tight;
    tight.MatchLimit = 100;
    auto channel = std::make_shared<TRecordingChannel>();
    std::unique_ptr<Shared::TStream> stream;
    ContentRequestStream(*Zip, u"site", u"Publication", Dialogs, u"//site/looping.html", stream,
                         tight, {}, channel);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(Dialogs.Messages.empty());
    EXPECT_EQ(channel->Sent, 0);
    const std::string page = "<!--template:" + std::string(5000, 'x') + "->";
    EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(page.size()));
    EXPECT_EQ(channel->Sent, 1);
    ASSERT_EQ(Dialogs.Messages.size(), 1u);
    EXPECT_EQ(ReadAll(*stream), page);
    EXPECT_EQ(Dialogs.Messages.size(), 1u); // once per answer

    ContentRequestStream(*Zip, u"site", u"Publication", Dialogs, u"//site/index.html", stream, {},
                         {}, channel);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(*stream), "<html>" + kHeader + "body</html>");
    EXPECT_EQ(channel->Sent, 1);
}

TEST_F(ContentRetrieval, MediaEntriesAreEveryEntryButPages) {
    struct TCase {
        std::u16string request;
        std::optional<std::string> bytes;
    };
    const TCase cases[] = {
        {u"//site/notes.txt", "plain notes"},
        {u"//SITE/Notes.TXT?x=1", "plain notes"},
        {u"//site/header.htm", std::nullopt}, // pages only through the content protocol
        {u"//site/index.html", std::nullopt},
        {u"//site/Upper.HTML", std::nullopt}, // in any letter case
        {u"//SITE/INDEX.HTML", std::nullopt},
        {u"//site/upper.htm", std::nullopt},
        {u"//site/old.files/page", "<!--template:header.htm-->"},
        {u"//site/none.ogg", std::nullopt},
        {u"//", std::nullopt},
        {u"//qm-keys", std::nullopt},
        {u"//Qm-Keys", std::nullopt},
        {u"//site/qm-keys", "a page's own file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Shared::Utf16ToUtf8(c.request));
        const auto stream = Runtime::OpenMediaEntry(*Zip, c.request);
        ASSERT_EQ(stream != nullptr, c.bytes.has_value());
        if (stream) {
            EXPECT_EQ(ReadAll(*stream), *c.bytes);
        }
    }
    // Read from anywhere, as a range asks.
    const auto stream = Runtime::OpenMediaEntry(*Zip, u"//site/notes.txt");
    ASSERT_NE(stream, nullptr);
    stream->SetPosition(6);
    char piece[16] = {};
    EXPECT_EQ(stream->Read(piece, sizeof piece), 5u);
    EXPECT_EQ(std::string(piece, 5), "notes");
    EXPECT_EQ(stream->Read(piece, sizeof piece), 0u);
    stream->SetPosition(0);
    EXPECT_EQ(stream->Read(piece, 5), 5u);
    EXPECT_EQ(std::string(piece, 5), "plain");
}

TEST_F(ContentRetrieval, FailureShowsTheMessageAndAnswersWithTheBuffer) {
    TTemplateLimits tight;
    tight.MatchLimit = 100; // the long unfinished reference needs far more
    const std::string page = "<!--template:" + std::string(5000, 'x') + "->";
    EXPECT_EQ(Request(u"//site/looping.html", tight), page);
    ASSERT_EQ(Dialogs.Messages.size(), 1u);
    const auto& message = Dialogs.Messages[0];
    EXPECT_EQ(message.Caption, u"Publication");
    EXPECT_EQ(message.Kind, Shared::TMessageKind::Plain);
    EXPECT_EQ(Shared::Utf16ToUtf8(message.Text),
              "File \"site/looping.html\" can't be read. Error message: match limit exceeded.");

    // With the library's own limit the same page is served unchanged and silently.
    Dialogs.Messages.clear();
    EXPECT_EQ(Request(u"//site/looping.html"), page);
    EXPECT_TRUE(Dialogs.Messages.empty());
}
