/*
 * Checks how DecideNavigation and DecisionMayShowWindow pass a TNavigationRequest to the main
 * window's download hooks, using small window classes that record each address offered and answer
 * by its ending. Requests from the publication reach the hook, while those from another origin
 * never do. DownloadFileName must reduce any suggested name to a single file name.
 */
#include "runtime/Navigation.h"

#include "shared/Text.h"

#include "BridgeDoubles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quillmark::Runtime;

namespace {

// A main window whose download hook cancels the addresses that end in ".zip".
class TDownloadMainForm : public Quillmark::Tests::TInertMainForm {
public:
    // Every address the hook receives, in order, so a case can check it was offered exactly once
    // or never.
    std::vector<std::u16string> Urls;
    bool HandleDownloableFiles(std::u16string_view url) override {
        Urls.emplace_back(url);
        // True cancels the navigation, so a .zip address is taken by the hook and any other goes
        // ahead.
        return url.ends_with(u".zip");
    }
};

TEST(DecideNavigationTest, ThePublicationsNavigationsReachTheHookDecoded) {
    struct TCase {
        TNavigationRequest Request;
        std::u16string Offered;
        bool Cancel;
    };
    // The first case reaches the hook with its escape decoded to é, the second keeps %20 as
    // written, and an https target from the publication is offered too.
    const TCase cases[] = {
        {{"qmp://book/files/caf%C3%A9.zip", "qmp://book/index.html", {}, {}},
         u"qmp://book/files/caf\u00e9.zip",
         true},
        {{"qmp://book/a%20b.html", "qmp://book/index.html", {}, "qmp://book/index.html"},
         u"qmp://book/a%20b.html",
         false},
        // A window that a page has just opened has no address yet.
        {{"qmp://book/next.html", "", {}, {}}, u"qmp://book/next.html", false},
        {{"https://example.test/", "qmp://book/index.html", {}, {}},
         u"https://example.test/",
         false},
    };
    for (const auto& c : cases) {
        // A fresh window per case keeps Urls from carrying over.
        TDownloadMainForm form;
        const auto decision = DecideNavigation(&form, c.Request);
        EXPECT_EQ(decision.Cancel, c.Cancel) << c.Request.Url;
        EXPECT_FALSE(decision.Error) << c.Request.Url;
        EXPECT_EQ(form.Urls, std::vector<std::u16string>{c.Offered}) << c.Request.Url;
    }
}

TEST(DecideNavigationTest, AStrangersNavigationReachesNoDownloadAndNoQmpAddress) {
    struct TCase {
        TNavigationRequest Request;
        bool Cancel;
    };
    // A request counts as foreign when its second field is another site, its third is another
    // origin or "null", or its fourth is another site; qmp targets are cancelled, and the https
    // one goes ahead without the hook.
    const TCase cases[] = {
        {{"qmp://book/files/a.zip", "http://evil.test/", {}, {}}, true},
        {{"qmp://book/index.html", "qmp://book/index.html", "http://evil.test", {}}, true},
        {{"qmp://book/index.html", "qmp://book/index.html", "null", {}}, true},
        {{"qmp://book/index.html", "", {}, "http://evil.test/"}, true},
        {{"https://example.test/a.zip", "http://evil.test/", {}, {}}, false},
    };
    for (const auto& c : cases) {
        TDownloadMainForm form;
        const auto decision = DecideNavigation(&form, c.Request);
        EXPECT_EQ(decision.Cancel, c.Cancel) << c.Request.Url;
        EXPECT_TRUE(form.Urls.empty()) << c.Request.Url;
    }
}

TEST(DecideNavigationTest, OnlyThePublicationsDownloadsMayShowAWindow) {
    class TZipForm : public Quillmark::Tests::TInertMainForm {
    public:
        bool MayHandleDownload(std::u16string_view url) override {
            Urls.emplace_back(url);
            return url.ends_with(u".zip");
        }
        std::vector<std::u16string> Urls;
    };
    struct TCase {
        TNavigationRequest Request;
        bool MayShow;
    };
    // Only a publication's .zip may show a window; an .html or a foreign request answers false.
    const TCase cases[] = {
        {{"qmp://book/caf%C3%A9.zip", "qmp://book/index.html", {}, {}}, true},
        {{"qmp://book/a.zip", "", {}, {}}, true},
        {{"qmp://book/a.html", "qmp://book/index.html", {}, {}}, false},
        {{"qmp://book/a.zip", "http://evil.test/", {}, {}}, false},
        {{"qmp://book/a.zip", "qmp://book/index.html", "http://evil.test", {}}, false},
    };
    for (const auto& c : cases) {
        TZipForm form;
        EXPECT_EQ(DecisionMayShowWindow(&form, c.Request), c.MayShow) << c.Request.Url;
    }
    // The hook receives the decoded address, é rather than %C3%A9.
    TZipForm form;
    DecisionMayShowWindow(&form, cases[0].Request);
    EXPECT_EQ(form.Urls, std::vector<std::u16string>{u"qmp://book/caf\u00e9.zip"});
    EXPECT_FALSE(DecisionMayShowWindow(nullptr, cases[0].Request));
}

TEST(DownloadFileNameTest, ANameNeverAPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"caf\xc3\xa9 menu.txt", "caf\xc3\xa9 menu.txt"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"dir/sub/", "sub"},
        {"..\\..\\evil.exe", "evil.exe"},
        {"C:\\Users\\x\\a.txt", "a.txt"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"/", "download"},
        {"///", "download"},
        {"a/..", "download"},
        {"\\", "download"},
        {"...", "..."},
    };
    for (const auto& [suggested, name] : cases) {
        EXPECT_EQ(DownloadFileName(suggested), name) << suggested;
    }
}

} // namespace
