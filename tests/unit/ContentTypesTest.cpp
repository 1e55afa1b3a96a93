/*
 * Checks that ContentTypeOfUrl gives a MIME type from the extension of a URL's path, matching it
 * without regard to ASCII case and ignoring the query and fragment. Pages, text, unknown
 * extensions and names with no extension are expected to get nullopt. ContentTypeOfName is checked
 * on a backslash-separated name and on one whose last extension is unknown.
 */
#include "shared/ContentTypes.h"

#include "shared/Text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Quillmark;

namespace {

TEST(ContentTypesTest, TypesByExtensionWithoutRegardToCase) {
    const struct {
        std::u16string Url;
        // Nullopt means the test expects no type at all, so EXPECT_EQ passes only if the function
        // also returns nullopt.
        std::optional<std::string_view> Type;
    } cases[] = {
        {u"qmp://site/lib/engine.wasm", "application/wasm"},
        {u"qmp://site/app.js", "text/javascript"},
        {u"qmp://site/app.MJS", "text/javascript"},
        {u"qmp://site/Style.Css", "text/css"},
        {u"qmp://site/data/index.json", "application/json"},
        {u"qmp://site/pic.svg", "image/svg+xml"},
        {u"qmp://site/fonts/a.woff2", "font/woff2"},
        {u"qmp://site/fonts/a.TTF", "font/ttf"},
        {u"qmp://site/p.jpeg", "image/jpeg"},
        {u"qmp://site/p.webp", "image/webp"},
        {u"qmp://site/tune.ogg", "audio/ogg"},
        {u"qmp://site/film.webm", "video/webm"},
        {u"qmp://site/manual.pdf", "application/pdf"},
        // The path's extension, not the query's or the fragment's.
        {u"qmp://site/app.js?v=1.css", "text/javascript"},
        {u"qmp://site/page.html?load=x.wasm", std::nullopt},
        {u"qmp://site/style.css#top.js", "text/css"},
        // Pages, text and what is not known are left to the engine's sniffing.
        {u"qmp://site/index.html", std::nullopt},
        {u"qmp://site/index.HTM", std::nullopt},
        {u"qmp://site/notes.txt", std::nullopt},
        {u"qmp://site/blob.xyz", std::nullopt},
        {u"qmp://site/v1.2/readme", std::nullopt},
        {u"qmp://site/", std::nullopt},
        {u"qmp://site/.js", "text/javascript"},
        {u"qmp://site/app.js.", std::nullopt},
        {u"qmp://site/app.jsx", std::nullopt},
        // Letters beyond ASCII are never folded into ASCII ones (K is U+212A KELVIN SIGN).
        {u"qmp://site/a.\u212Ass", std::nullopt},
    };
    for (const auto& c : cases) {
        // The URL, converted to UTF-8, names the failing case in the test output.
        EXPECT_EQ(Shared::ContentTypeOfUrl(c.Url), c.Type) << Shared::Utf16ToUtf8(c.Url);
    }
    EXPECT_EQ(Shared::ContentTypeOfName(u"site\\lib\\engine.WASM"), "application/wasm");
    // Only the last extension counts, so the earlier ".wasm" gives no type here.
    EXPECT_EQ(Shared::ContentTypeOfName(u"engine.wasm.txt"), std::nullopt);
}

} // namespace
