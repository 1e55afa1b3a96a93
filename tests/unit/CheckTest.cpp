// The publication check against small broken folders, the folder archive that previews read,
// and the build steps around the archive (settings byte order mark, the book's icon).
#include "TempDir.h"

#include "runtime/ContentRetrieval.h"
#include "shared/FolderArchive.h"
#include "shared/IniFile.h"
#include "shared/Streams.h"
#include "shared/Text.h"
#include "tools/pack/BuildSteps.h"
#include "tools/pack/Check.h"
#include "tools/pack/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace Quillmark::Tests {
namespace {

namespace fs = std::filesystem;
using Tools::TFinding;

// Creates any missing parent folders first. Binary mode writes the bytes exactly as given, \r\n
// included.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using TFiles = std::map<std::string, std::string>;

// Writes each relative name with its text under a temporary folder and runs the publication check
// on that folder. It returns each finding formatted as one line, in the order the check reports
// them.
std::vector<std::string> Findings(const TFiles& files) {
    const Testing::TTempDir dir("qm-check");
    for (const auto& [name, text] : files) {
        WriteText(dir.Path() / name, text);
    }
    std::vector<std::string> lines;
    for (const TFinding& finding : Tools::CheckPublication(dir.Path().string())) {
        lines.push_back(Tools::FormatFinding(finding));
    }
    return lines;
}

const std::string kSettings = "[Quillmark]\r\nRootDirName=site\r\nIndexPage=site/index.html\r\n";

TEST(CheckTest, SoundFolderHasNoFindings) {
    // Covers address forms the check must accept: a template include, fragments and queries after
    // a file name, srcset lists, external and mailto links, a bare fragment and a data address. It
    // also covers a root-relative stylesheet path found under site, a quoted CSS url, and a
    // percent-encoded space naming "v one.mp4". A hex width and 1 for the tray icon parse as
    // numbers.
    const TFiles files = {
        {"qm-config", kSettings + "AppTitle=Fine\r\nAppWindowWidth=0x400\r\nUseTrayIcon=1\r\n"},
        {"site/index.html",
         "<!--template:parts/head.html-->\n<a href=\"pages/a.html#top\">a</a>\n"
         "<img src='img/x.png' srcset=\"img/x.png 1x, img/x.png 2x\">\n"
         "<a href=\"https://example.org/\">out</a> <a href=\"mailto:a@b\">m</a>\n"
         "<a href=\"#here\">h</a> <img src=\"data:image/png;base64,AAAA\">\n"},
        {"site/parts/head.html", "<link rel=stylesheet href=\"/css/s.css\">"},
        {"site/pages/a.html", "<a href=\"../index.html?x=1\">back</a>"
                              "<video><source src=\"../media/v%20one.mp4\"></video>"},
        {"site/css/s.css", "body { background: url( '../img/x.png' ) }"},
        {"site/img/x.png", "png"},
        {"site/media/v one.mp4", "mp4"},
    };
    EXPECT_THAT(Findings(files), ::testing::IsEmpty());
}

TEST(CheckTest, EachBrokenFolderGivesItsFinding) {
    struct TCase {
        std::string What;
        TFiles Files;
        std::vector<std::string> Expected;
    };
    const std::string utf8Title = "AppTitle=Caf\xC3\xA9\r\n";
    // Findings without a line number concern the folder or the settings as a whole. A page at the
    // folder's top resolves addresses below its own name (index.html/pic.png). A template resolves
    // its addresses against the including page, and a target missing from two includers is
    // reported once at the template's own line. In the last-section case, substr(13) drops the 13
    // characters of "[Quillmark]\r\n", so the keys follow a lower-case header and the first
    // section's misspelling goes unreported. Without an ExecuteFileExts line, exe still counts as
    // started, and the overlap is found regardless of letter case.
    const std::vector<TCase> cases = {
        {"no start page",
         {{"qm-config", kSettings}},
         {"qm-config: error: start page site/index.html names no file (site/index.html)"}},
        {"no IndexPage",
         {{"qm-config", "[Quillmark]\nAppTitle=x\n"}},
         {"qm-config: error: no IndexPage: the program opens no page"}},
        {"no settings",
         {{"index.html", "x"}},
         {"qm-config: warning: no settings text: every setting takes its default",
          "qm-config: error: no IndexPage: the program opens no page"}},
        {"start page in other case",
         {{"qm-config", kSettings}, {"site/Index.html", "x"}},
         {"qm-config: warning: start page site/index.html matches site/Index.html only when "
          "letter case is ignored (a web server would not find it)"}},
        {"missing template",
         {{"qm-config", kSettings}, {"site/index.html", "a\nb <!--template:menu.html--> c"}},
         {"site/index.html:2: error: template menu.html names no file (site/menu.html)"}},
        {"template that is no page",
         {{"qm-config", kSettings},
          {"site/index.html", "<!--template:menu.txt-->"},
          {"site/menu.txt", "m"}},
         {"site/index.html:1: error: template menu.txt is no page (only .htm and .html are "
          "inserted)"}},
        {"missing addresses",
         {{"qm-config", kSettings},
          {"site/index.html", "<img src=\"a.png\">\n<a HREF=b.html>b</a>\n"
                              "<img srcset=\"c.png 1x, d.png 2x\">\n<source src='v.mp4'>"},
          {"site/c.png", "c"}},
         {"site/index.html:1: error: address a.png names no file (site/a.png)",
          "site/index.html:2: error: address b.html names no file (site/b.html)",
          "site/index.html:3: error: address d.png names no file (site/d.png)",
          "site/index.html:4: error: address v.mp4 names no file (site/v.mp4)"}},
        {"a template's addresses resolve against the pages that include it",
         {{"qm-config", kSettings},
          {"site/index.html", "<!--template:parts/h.html-->"},
          {"site/other.html", "x\n<!--template:parts/h.html-->"},
          {"site/parts/h.html", "<a href=\"index.html\">\n<img src=\"gone.png\">"}},
         {"site/parts/h.html:2: error: address gone.png names no file (site/gone.png)"}},
        {"address in another case",
         {{"qm-config", kSettings},
          {"site/index.html", "<img src=\"IMG/Logo.PNG\">"},
          {"site/img/logo.png", "x"}},
         {"site/index.html:1: warning: address IMG/Logo.PNG matches site/img/logo.png only when "
          "letter case is ignored (a web server would not find it)"}},
        {"css url",
         {{"qm-config", kSettings},
          {"site/index.html", "x"},
          {"site/s.css", "a{}\nb { background: url(\"gone.png\") }"}},
         {"site/s.css:2: error: address gone.png names no file (site/gone.png)"}},
        {"page at the top resolves below its own name",
         {{"qm-config", "[Quillmark]\nIndexPage=index.html\n"},
          {"index.html", "<img src=\"pic.png\">"},
          {"pic.png", "p"}},
         {"index.html:1: error: address pic.png names no file (index.html/pic.png)"}},
        {"misspelled and unknown keys",
         {{"qm-config", kSettings + "AppTitel=x\r\nColour=red\r\n"}, {"site/index.html", "x"}},
         {"qm-config:4: error: unknown key AppTitel (did you mean AppTitle?)",
          "qm-config:5: warning: unknown key Colour is not read"}},
        {"values that do not parse",
         {{"qm-config", kSettings + "AppWindowWidth=800px\r\nUseTrayIcon=true\r\n"
                                    "AppWindowHeight=\r\nAppTitle=words are fine\r\n"},
          {"site/index.html", "x"}},
         {"qm-config:4: error: AppWindowWidth: \"800px\" is not a number, so the default is used",
          "qm-config:5: error: UseTrayIcon: \"true\" is not a number, so the default is used "
          "(write 1 or 0)",
          "qm-config:6: error: AppWindowHeight: \"\" is not a number, so the default is used"}},
        {"only the last section counts",
         {{"qm-config", "[Quillmark]\nAppTitel=x\n[quillmark]\n" + kSettings.substr(13)},
          {"site/index.html", "x"}},
         {}},
        {"UTF-8 without a mark",
         {{"qm-config", kSettings + utf8Title}, {"site/index.html", "x"}},
         {"qm-config:4: warning: UTF-8 text without a byte order mark is read as Windows-1252, "
          "so non-ASCII characters show garbled (build adds the mark)"}},
        {"UTF-8 with a mark",
         {{"qm-config", "\xEF\xBB\xBF" + kSettings + utf8Title}, {"site/index.html", "x"}},
         {}},
        {"Windows-1252 text",
         {{"qm-config", kSettings + "AppTitle=Caf\xE9\r\n"}, {"site/index.html", "x"}},
         {}},
        {"extension saved and started",
         {{"qm-config", kSettings + "ExtractFileExts=zip exe\r\n"}, {"site/index.html", "x"}},
         {"qm-config: warning: extension exe is in both ExtractFileExts and ExecuteFileExts: "
          "such a link is saved and started"}},
        {"extension saved and started, in other letter case",
         {{"qm-config", kSettings + "ExtractFileExts=EXE\r\n"}, {"site/index.html", "x"}},
         {"qm-config: warning: extension EXE is in both ExtractFileExts and ExecuteFileExts: "
          "such a link is saved and started"}},
    };
    // Each case builds its own folder through Findings, so no case sees another's files, and What
    // names the case that fails.
    for (const TCase& c : cases) {
        EXPECT_EQ(Findings(c.Files), c.Expected) << c.What;
    }
}

// Markup, not text: escaped samples, <pre> blocks and script text name nothing; a page
// missing from the whole site is one finding that counts the pages linking to it.
TEST(CheckTest, ReadsMarkupAndReportsAMissingPageOnce) {
    TFiles files = {
        {"qm-config", kSettings},
        {"site/index.html",
         "<p>Write &lt;img src=&quot;python-logo.png&quot;&gt; to show the logo.</p>\n"
         "<pre>&lt;a href=\"elsewhere.html\"&gt;\nbackground: url(x.png)</pre>\n"
         "<!-- <a href=\"old.html\"> -->\n"
         "<script>document.write('<img src=\"made.png\">');</script>\n"
         "<a href=\"changes.html\">changes</a> <a href=\"pages/p1.html\">1</a>\n"},
    };
    for (int i = 1; i <= 5; ++i) {
        const std::string page = "site/pages/p" + std::to_string(i) + ".html";
        files[page] = std::string(static_cast<std::size_t>(i), '\n') +
                      "<a href=\"../changes.html\">c</a> <a href=\"../changes.html#top\">c</a>";
    }
    // Six pages link to the missing file: index plus p1 to p5. Each page counts once, though every
    // p page links twice, once with #top. The finding sits at the first place and lists the first
    // three places.
    EXPECT_THAT(Findings(files),
                ::testing::ElementsAre(
                    "site/index.html:6: error: address changes.html names no file "
                    "(site/changes.html); 6 pages link to it, the first: site/index.html:6, "
                    "site/pages/p1.html:2, site/pages/p2.html:3"));

    // Linked from one page, on two lines: one finding, as before.
    EXPECT_THAT(Findings({{"qm-config", kSettings},
                          {"site/index.html", "<a href=\"gone.html\">\n<a href=\"gone.html\">"}}),
                ::testing::ElementsAre(
                    "site/index.html:1: error: address gone.html names no file (site/gone.html)"));
}

TEST(CheckTest, MissingFolderIsAnError) {
    // A folder that does not exist is an EPackError, not an empty list of findings.
    EXPECT_THROW(Tools::CheckPublication("/nonexistent/qm-check"), Tools::EPackError);
}

// A link to a file outside the folder would hand that file to every reader of the book: check
// names it with its target and build refuses the folder; links that stay inside are files.
TEST(CheckTest, LinksOutOfTheFolderAreNamedAndRefused) {
    // Two temporary folders: the book, and a separate one that its links can point into.
    const Testing::TTempDir outside("qm-outside");
    const Testing::TTempDir dir("qm-check");
    WriteText(outside.Path() / "secret.txt", "not the book's");
    WriteText(dir.Path() / "qm-config", kSettings);
    WriteText(dir.Path() / "site/index.html", "<a href=\"notes.txt\">n</a>");
    // A relative link to a file in the same folder gives no finding. Packing stores it under its
    // own name with the target's bytes.
    fs::create_symlink("index.html", dir.Path() / "site/notes.txt");
    // An absolute link to a file outside the book.
    fs::create_symlink(outside.Path() / "secret.txt", dir.Path() / "site/secret.txt");
    // A link inside that leads to one that leads out is out too.
    fs::create_symlink("secret.txt", dir.Path() / "site/chain.txt");
    // A link whose target does not exist. It adds no finding, since only two findings are
    // expected, and it is removed before the folder is packed.
    fs::create_symlink(outside.Path() / "missing.txt", dir.Path() / "site/dangling.txt");
    // canonical resolves the temporary folder's own path, so the expected text matches the
    // resolved target that the finding names.
    const std::string target = fs::canonical(outside.Path() / "secret.txt").string();

    std::vector<std::string> lines;
    for (const TFinding& finding : Tools::CheckPublication(dir.Path().string())) {
        lines.push_back(Tools::FormatFinding(finding));
    }
    // The direct link and the chain through it both name the same final target.
    const std::string refused = ", outside the folder: build refuses to pack it";
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                           "site/secret.txt: error: a link to " + target + refused,
                           "site/chain.txt: error: a link to " + target + refused));

    fs::remove(dir.Path() / "site/dangling.txt");
    // CollectPublication must throw while the links out remain; reaching the next line means one
    // was packed.
    try {
        Tools::CollectPublication(dir.Path().string());
        ADD_FAILURE() << "a link out of the folder was packed";
    } catch (const Tools::EPackError& e) {
        EXPECT_THAT(e.what(),
                    ::testing::HasSubstr(": a link to " + target + ", outside the folder"));
    }
    // With every link out removed, packing succeeds.
    fs::remove(dir.Path() / "site/secret.txt");
    fs::remove(dir.Path() / "site/chain.txt");
    const Tools::TPublication publication = Tools::CollectPublication(dir.Path().string());
    // Three entries remain: qm-config, site/index.html, and the inner link last.
    ASSERT_EQ(publication.Entries.size(), 3u);
    EXPECT_EQ(publication.Entries[2].Name, "site/notes.txt");
    // Loading the link's entry yields the bytes of index.html, the file it points to.
    const auto bytes = publication.Entries[2].Load();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<a href=\"notes.txt\">n</a>");
}

// TFolderArchive serves a plain folder through the same lookups and extraction calls that previews
// use on an archive.
TEST(FolderArchiveTest, FindsNamesLikeTheArchiveAndReadsFilesAfresh) {
    const Testing::TTempDir dir("qm-folder");
    WriteText(dir.Path() / "qm-config", "[Quillmark]\n");
    WriteText(dir.Path() / "site/Page.html", "one");
    Platform::TFolderArchive archive(dir.Path().string());
    // Names are relative, use forward slashes and come in name order.
    EXPECT_THAT(archive.Names(), ::testing::ElementsAre(u"qm-config", u"site/Page.html"));
    // Lookup ignores letter case and returns the index into Names, here 1.
    EXPECT_EQ(archive.FindFile(u"SITE/page.HTML"), 1);
    // A leading slash, a backslash, a folder name or a climb out of the folder each give -1.
    for (const char16_t* name : {u"/site/Page.html", u"site\\Page.html", u"site", u"../x"}) {
        EXPECT_EQ(archive.FindFile(name), -1) << Shared::Utf16ToUtf8(name);
    }

    // The file changes after the scan, yet size and content come from the file as it is now: three
    // bytes, "two".
    WriteText(dir.Path() / "site/Page.html", "two");
    EXPECT_EQ(archive.EntrySize(1), 3u);
    Shared::TMemoryStream byIndex;
    EXPECT_EQ(archive.Extract(1, byIndex), Platform::TZipResult::Ok);
    EXPECT_EQ(std::string(byIndex.Bytes().begin(), byIndex.Bytes().end()), "two");
    // Index 2 is past the two entries, so Extract gives NotFound, and a negative index has size 0.
    EXPECT_EQ(archive.Extract(2, byIndex), Platform::TZipResult::NotFound);
    EXPECT_EQ(archive.EntrySize(-1), 0u);
    Shared::TMemoryStream stream;
    EXPECT_EQ(archive.TryExtractToStream(u"site/page.html", stream), Platform::TZipResult::Ok);
    EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "two");

    // A new file counts once the folder is scanned again.
    WriteText(dir.Path() / "site/new.css", "c");
    // A file added after the scan is unknown until Rescan, then found.
    EXPECT_EQ(archive.FindFile(u"site/new.css"), -1);
    archive.Rescan();
    EXPECT_GE(archive.FindFile(u"site/new.css"), 0);
    // Once the file is deleted, extracting by name gives NotFound and writes nothing into the
    // stream.
    fs::remove(dir.Path() / "site/new.css");
    Shared::TMemoryStream gone;
    EXPECT_EQ(archive.TryExtractToStream(u"site/new.css", gone), Platform::TZipResult::NotFound);
    EXPECT_TRUE(gone.Bytes().empty());

    // Opening a file path instead of a folder throws EZipError.
    EXPECT_THROW(Platform::TFolderArchive((dir.Path() / "qm-config").string()),
                 Platform::EZipError);
}

// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
    // statm lists the program size, then the resident size, both counted in pages.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    // Resident pages times the page size from sysconf gives bytes.
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A preview answers the player's range requests from the file where they point: four one-byte
// ranges near the end of a 200 MB film, all open at once, hold next to nothing.
TEST(FolderArchiveTest, RangesOfALargeFileAreReadWhereTheyPoint) {
    const Testing::TTempDir dir("qm-folder");
    // Only RootDirName is set, so the folder site is the root.
    WriteText(dir.Path() / "qm-config", "[Quillmark]\nRootDirName=site\n");
    const fs::path film = dir.Path() / "site/film.webm";
    // A 200 MiB file with the mark at 150 MiB; a shift of 20 turns a count into mebibytes, so 200
    // << 20 is 209715200.
    constexpr std::uint64_t kSize = 200ull << 20;
    constexpr std::uint64_t kMarkAt = 150ull << 20;
    {
        // Sparse: the test costs no disk.
        fs::create_directories(film.parent_path());
        // One byte F comes first; resize_file then pads the file with zeros up to kSize, and the
        // four mark bytes are written at kMarkAt.
        std::ofstream(film, std::ios::binary).put('F');
        fs::resize_file(film, kSize);
        std::fstream out(film, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(kMarkAt));
        out << "mark";
    }
    Platform::TFolderArchive archive(dir.Path().string());
    const int index = archive.FindFile(u"site/film.webm");
    ASSERT_GE(index, 0);

    // Each pass opens a new stream by the page address, whose leading "//" precedes the entry
    // name. Each stream is kept in answers, so all four are open when memory is measured again.
    const std::size_t before = ResidentBytes();
    std::vector<std::unique_ptr<Shared::TStream>> answers;
    std::string read;
    for (int i = 0; i < 4; ++i) {
        auto stream = Runtime::OpenMediaEntry(archive, u"//site/film.webm");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(kSize));
        // Stream i reads byte i of the mark, so the four reads together spell "mark".
        stream->SetPosition(static_cast<std::int64_t>(kMarkAt) + i);
        char byte = 0;
        ASSERT_EQ(stream->Read(&byte, 1), 1u);
        read += byte;
        answers.push_back(std::move(stream));
    }
    EXPECT_EQ(read, "mark");
    // Resident memory may grow by less than 64 MiB, a fraction of the file. min keeps the
    // subtraction from wrapping if memory shrank.
    EXPECT_LT(ResidentBytes() - std::min(before, ResidentBytes()), std::size_t{64} << 20);

    // Damaged is only a starting value; OpenEntry must replace it with Ok.
    Platform::TZipResult result = Platform::TZipResult::Damaged;
    const auto reader = archive.OpenEntry(index, result);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(result, Platform::TZipResult::Ok);
    EXPECT_EQ(reader->Size(), kSize);
    // The reader holds under 1 MiB of the 200 MiB file.
    EXPECT_LT(reader->MemoryHeld(), std::size_t{1} << 20);
    char first[2] = {};
    EXPECT_EQ(reader->Read(first, 2), 2u);
    // The first two bytes are the F written first and a zero from the padding.
    EXPECT_EQ(std::string(first, 2), std::string("F\0", 2));
    // Seek accepts the last byte's offset and refuses one past the size.
    EXPECT_TRUE(reader->Seek(kSize - 1));
    EXPECT_FALSE(reader->Seek(kSize + 1));
    EXPECT_EQ(reader->Read(first, 2), 1u); // the last byte, then the end
    EXPECT_EQ(reader->Read(first, 2), 0u);
    EXPECT_EQ(reader->Result(), Platform::TZipResult::Ok);
    // A file that shrinks under a reader fails its reading rather than passing for whole.
    fs::resize_file(film, kMarkAt);
    // After the file shrinks to kMarkAt bytes, a two-byte read at its new last byte returns 1 and
    // leaves the reader Damaged, not Ok.
    EXPECT_TRUE(reader->Seek(kMarkAt - 1));
    EXPECT_EQ(reader->Read(first, 2), 1u);
    EXPECT_EQ(reader->Result(), Platform::TZipResult::Damaged);
}

// Returns the loaded bytes of the entry with exactly this name. When no entry matches, it returns
// the text "(none)", so a missing entry fails the comparison visibly.
std::string LoadEntry(const Tools::TPublication& publication, const std::string& name) {
    for (const auto& entry : publication.Entries) {
        if (entry.Name == name) {
            const auto bytes = entry.Load();
            return std::string(bytes.begin(), bytes.end());
        }
    }
    return "(none)";
}

TEST(BuildStepsTest, SettingsGetAMarkOnlyWhenUtf8WithoutOne) {
    struct TCase {
        std::string Settings;
        bool Added;
    };
    // Only UTF-8 with non-ASCII bytes and no mark gets one. Plain ASCII, text already marked, text
    // beginning with FF FE, and Windows-1252 bytes that are not valid UTF-8 are left as they are.
    const std::vector<TCase> cases = {
        {"[Quillmark]\nAppTitle=Caf\xC3\xA9\n", true},
        {"[Quillmark]\nAppTitle=Cafe\n", false},
        {"\xEF\xBB\xBF[Quillmark]\nAppTitle=Caf\xC3\xA9\n", false},
        {"\xFF\xFE[\0Q\0", false},
        {"[Quillmark]\nAppTitle=Caf\xE9\n", false}, // Windows-1252, read as meant
    };
    for (const TCase& c : cases) {
        const Testing::TTempDir dir("qm-bom");
        WriteText(dir.Path() / "qm-config", c.Settings);
        Tools::TPublication publication = Tools::CollectPublication(dir.Path().string());
        // When added, the mark puts three bytes at the front of the stored entry and adds three to
        // the publication's total.
        const std::uint64_t before = publication.TotalBytes;
        EXPECT_EQ(Tools::AddSettingsByteOrderMark(publication, dir.Path().string()), c.Added)
            << c.Settings;
        const std::string stored = LoadEntry(publication, "qm-config");
        EXPECT_EQ(stored, c.Added ? "\xEF\xBB\xBF" + c.Settings : c.Settings);
        EXPECT_EQ(publication.TotalBytes, before + (c.Added ? 3 : 0));
        if (c.Added) {
            // The runtime now reads the title the author wrote.
            Platform::TMemIniFile settings;
            // Read with the mark, the title decodes as UTF-8, ending in U+00E9.
            settings.LoadFromBytes(
                std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
            EXPECT_EQ(settings.ReadString(u"Quillmark", u"AppTitle", u""), u"Caf\u00E9");
        }
    }
}

TEST(BuildStepsTest, MarkThatWouldPassTheSettingsLimitIsRefused) {
    const Testing::TTempDir dir("qm-bom-limit");
    const std::string head = "[Quillmark]\nAppTitle=Caf\xC3\xA9\n";
    // The file is exactly 1 << 20 bytes: the head plus filler semicolons. Collecting accepts it,
    // but the three bytes of a mark would pass the settings limit, so AddSettingsByteOrderMark
    // throws ESettingsError.
    WriteText(dir.Path() / "qm-config", head + std::string((1u << 20) - head.size(), ';'));
    Tools::TPublication publication = Tools::CollectPublication(dir.Path().string());
    EXPECT_THROW(Tools::AddSettingsByteOrderMark(publication, dir.Path().string()),
                 Platform::ESettingsError);
}

TEST(BuildStepsTest, IconBecomesTheIconEntryInNameOrder) {
    const Testing::TTempDir dir("qm-icon");
    WriteText(dir.Path() / "book/qm-config", "[Quillmark]\n");
    WriteText(dir.Path() / "book/a.html", "a");
    WriteText(dir.Path() / "book/z.html", "z");
    // The book already holds a QM-ICON file, yet the result has a single lower-case qm-icon entry.
    WriteText(dir.Path() / "book/QM-ICON", "old");
    WriteText(dir.Path() / "icon.png", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
    WriteText(dir.Path() / "icon.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"/>");
    WriteText(dir.Path() / "icon.gif", "GIF89a");

    Tools::TPublication publication = Tools::CollectPublication((dir.Path() / "book").string());
    Tools::AddIcon(publication, (dir.Path() / "icon.png").string());
    std::vector<std::string> names;
    for (const auto& entry : publication.Entries) {
        names.push_back(entry.Name);
    }
    // qm-config stays first, and the icon entry takes its name-order place between a.html and
    // z.html.
    EXPECT_THAT(names, ::testing::ElementsAre("qm-config", "a.html", "qm-icon", "z.html"));
    EXPECT_EQ(LoadEntry(publication, "qm-icon").substr(0, 4), "\x89PNG");

    // A second AddIcon replaces the entry's bytes: the count stays at 4 and the content is now the
    // SVG.
    Tools::AddIcon(publication, (dir.Path() / "icon.svg").string());
    EXPECT_EQ(publication.Entries.size(), 4u);
    EXPECT_THAT(LoadEntry(publication, "qm-icon"), ::testing::HasSubstr("<svg"));
    // A GIF is refused, and so is a path that names no file; both throw EPackError.
    EXPECT_THROW(Tools::AddIcon(publication, (dir.Path() / "icon.gif").string()),
                 Tools::EPackError);
    EXPECT_THROW(Tools::AddIcon(publication, (dir.Path() / "none.png").string()),
                 Tools::EPackError);
}

} // namespace
} // namespace Quillmark::Tests
