// The addresses `check` takes from pages and style sheets: those of real tags and style sheets,
// none from text, comments or script.
#include "tools/pack/MarkupScan.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quillmark::Tests {
namespace {

// Scans the page as UTF-16 and returns the addresses as UTF-8 in the order found; offsets are
// dropped here and checked in their own test.
std::vector<std::string> Addresses(const std::string& page) {
    std::vector<std::string> out;
    for (const Tools::TMarkupAddress& address : Tools::PageAddresses(Shared::Utf8ToUtf16(page))) {
        out.push_back(Shared::Utf16ToUtf8(address.Address));
    }
    return out;
}

TEST(MarkupScan, AddressesComeFromTagsAndStyleSheetsOnly) {
    struct TCase {
        std::string What;
        std::string Page;
        std::vector<std::string> Expected;
    };
    // Raw-text elements, escaped samples and comments give nothing. A comment ends at -->, at
    // --!>, or at once with <!--> or <!--->; one never closed, like a cut-off tag, hides the rest.
    // A script ends only at a real end tag, in any letter case and with blanks before >. The first
    // of repeated attributes counts, and srcset candidates split at a comma only after a URL's
    // white space.
    const std::vector<TCase> cases = {
        {"escaped sample", "<p>&lt;img src=&quot;python-logo.png&quot;&gt;</p>", {}},
        {"text in pre and code",
         "<pre>img src=\"a.png\" and url(b.png)</pre><code>href='c.html'</code>",
         {}},
        {"real tag inside pre", "<pre>x <a href=\"d.html\">d</a></pre>", {"d.html"}},
        {"comment", "<!-- <img src=\"c.png\"> --><img src=\"e.png\">", {"e.png"}},
        {"comment closed by --!>", "<!-- <a href=\"x\"> --!><a href=\"f.html\">", {"f.html"}},
        {"comment closed at once",
         "<!--><img src=\"g.png\"><!---><img src=\"h.png\">",
         {"g.png", "h.png"}},
        {"unterminated comment", "<!-- <img src=\"x.png\">", {}},
        {"script text",
         "<script>var s = '<img src=\"x.png\">'; u = 'url(y.png)';</SCRIPT >"
         "<script src=\"i.js\"></script>",
         {"i.js"}},
        {"script end only with a proper end tag",
         "<script>a = '</scripts><img src=\"x.png\">';</script><img src=\"j.png\">",
         {"j.png"}},
        {"text elements",
         "<title>src=\"x.png\"</title><textarea><img src=\"y.png\"></textarea>"
         "<xmp><a href=\"z.html\"></xmp><img src=\"k.png\">",
         {"k.png"}},
        {"style element",
         "<style>/* url(x.png) */ a { background: url( \"l.png\" ) } b::after { content: "
         "\"url(y.png)\" } @import 'm.css'; @import url(n.css);</style>",
         {"l.png", "m.css", "n.css"}},
        {"style attribute", "<div style=\"background: url(&quot;o.png&quot;)\">", {"o.png"}},
        {"attribute forms",
         "<a title=\"a>b\" HREF=p.html>x</a><img data-src=\"x.png\" src='q.png'>"
         "<use xlink:href=\"#x\"/><a\nhref\n=\n\"r.html\">",
         {"p.html", "q.png", "r.html"}},
        {"the first of two attributes", "<a href=\"s.html\" href=\"x.html\">", {"s.html"}},
        {"character references",
         "<a href=\"t.html?a=1&amp;b=2\"><a href=\"caf&#233;&#x2E;html\">"
         "<a href=\"u.html?x=1&lang=en\">",
         {"t.html?a=1&b=2", "caf\xC3\xA9.html", "u.html?x=1&lang=en"}},
        {"srcset",
         "<img srcset=\"v.png 1x,w.png 2x, data:image/png;base64,AA== 3x, x.png,y.png\">",
         // A URL runs to white space: "x.png,y.png" is one.
         {"v.png", "w.png", "data:image/png;base64,AA==", "x.png,y.png"}},
        {"tag cut off at the end", "<img src=\"x.png\"", {}},
        {"end tags load nothing", "</a href=\"x.html\"><img src=\"z.png\">", {"z.png"}},
        {"less-than signs in text", "a < b, 1 <3, <-> <img src=\"aa.png\">", {"aa.png"}},
        {"declarations", "<!DOCTYPE html><?xml version=\"1.0\"?><img src=\"bb.png\">", {"bb.png"}},
        {"plaintext", "<img src=\"cc.png\"><plaintext><img src=\"x.png\">", {"cc.png"}},
    };
    // Each case reports its own name when it fails, so one bad case does not hide the others.
    for (const TCase& c : cases) {
        EXPECT_EQ(Addresses(c.Page), c.Expected) << c.What;
    }
}

TEST(MarkupScan, OffsetsPointAtTheAttributeOrTheUrl) {
    // The newline shows that offsets count UTF-16 units from the start of the page, not from the
    // start of a line.
    const std::u16string page = u"<p>\n<img alt=x src=\"a.png\"><style>\nb{background:url(b.png)}";
    const auto addresses = Tools::PageAddresses(page);
    ASSERT_EQ(addresses.size(), 2u);
    // An attribute's offset is where its name begins; a style sheet's is where url( begins.
    EXPECT_EQ(addresses[0].Offset, page.find(u"src="));
    EXPECT_EQ(addresses[1].Offset, page.find(u"url("));

    std::vector<Tools::TMarkupAddress> sheet;
    // Matches URL( in any letter case and adds the given base, 100, to positions within the sheet:
    // the text before URL( is 21 units, so the offset is 121.
    Tools::StyleSheetAddresses(u"a{}\n b { background: URL(c.png) }", 100, sheet);
    ASSERT_EQ(sheet.size(), 1u);
    EXPECT_EQ(sheet[0].Address, u"c.png");
    EXPECT_EQ(sheet[0].Offset, 100 + std::u16string_view(u"a{}\n b { background: ").size());
}

TEST(MarkupScan, CharacterReferencesDecodeAsInAttributes) {
    // Named references, decimal and hex numbers (X as well as x, the last without its semicolon)
    // are decoded. A code point above the BMP becomes a surrogate pair; zero, a surrogate and an
    // out-of-range number give U+FFFD. &amp before a blank decodes, but before a letter or = it
    // stays, as in attributes; unknown names and empty numbers stay as written.
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"a&amp;b&lt;&gt;&quot;&apos;&nbsp;", u"a&b<>\"'\u00A0"},
        {u"&#65;&#x42;&#X43", u"ABC"},
        {u"&#x1F600;", u"\U0001F600"},
        {u"&#0;&#xD800;&#99999999;", u"\uFFFD\uFFFD\uFFFD"},
        {u"&amp &ampx &amp= &unknown; &# &#x;", u"& &ampx &amp= &unknown; &# &#x;"},
        {u"no references", u"no references"},
    };
    for (const auto& [written, decoded] : cases) {
        EXPECT_EQ(Tools::DecodeCharacterReferences(written), decoded)
            << Shared::Utf16ToUtf8(written);
    }
}

} // namespace
} // namespace Quillmark::Tests
