/*
 * Holds the main window's logic apart from its toolkit. FormCreate reads the settings into fields
 * and drives the IMainWindowView in a fixed order: style, title, access password, content scheme,
 * shape and size limits, caption, and last the browser window. A close runs from CloseQuery to
 * FormCloseQuery, which asks the page and judges the answer with AnswerIsMinusOne. It then runs
 * FormClose, which stops sound, frees the browser and unregisters the scheme. The form is
 * Shared::ActiveMainForm from FormCreate until its destructor.
 */
#include "runtime/MainForm.h"

#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/AsyncPlugProto.h"
#include "shared/FileSystem.h"
#include "shared/IniFile.h"
#include "shared/SoundPlayer.h"
#include "shared/SysUtils.h"
#include "shared/Text.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace Quillmark::Runtime {

namespace {

// A text as the OLE conversion to a double reads it: blanks around a decimal number with an
// optional sign, fraction and exponent.
bool TryTextToNumber(std::u16string_view text, double& value) {
    // Only spaces and tabs are trimmed: " -1\t" reads as -1, and a text of blanks alone fails.
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && (text[first] == u' ' || text[first] == u'\t')) {
        ++first;
    }
    while (last > first && (text[last - 1] == u' ' || text[last - 1] == u'\t')) {
        --last;
    }
    if (first == last) {
        return false;
    }
    std::string ascii;
    bool digits = false;
    for (std::size_t i = first; i < last; ++i) {
        const char16_t c = text[i];
        // Only ASCII digits, signs, points and e/E pass this filter, so "inf" or "0x1" fail before
        // strtod sees them.
        if (c > 0x7F) {
            return false;
        }
        if (c >= u'0' && c <= u'9') {
            digits = true;
        } else if (c != u'+' && c != u'-' && c != u'.' && c != u'e' && c != u'E') {
            return false;
        }
        ascii.push_back(static_cast<char>(c));
    }
    if (!digits) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(ascii.c_str(), &end);
    // strtod must use every character, so "1e" stops after "1" and fails; isfinite refuses
    // "1e999", which overflows to infinity.
    return end == ascii.c_str() + ascii.size() && std::isfinite(value);
}

} // namespace

bool AnswerIsMinusOne(const TPageAnswer& answer) {
    using TKind = TPageAnswer::TKind;
    switch (answer.Kind) {
    // These answers are simply not -1, with no throw.
    case TKind::NoDocument:
    case TKind::Undefined:
    case TKind::Null:
        return false;
    case TKind::Boolean:
        return answer.Boolean;
    case TKind::Number:
        return answer.Number == -1;
    case TKind::Text:
    case TKind::Object: {
        double number = 0;
        if (!TryTextToNumber(answer.Text, number)) {
            // A text such as "abc" or "" cannot be compared and throws, as a failed call does
            // below.
            throw EVariantCompare("the answer is no number");
        }
        return number == -1;
    }
    case TKind::Failed:
        break;
    }
    throw EVariantCompare("the page could not be asked");
}

std::u16string ApplicationTitle(std::u16string_view programPath) {
    std::u16string_view name = programPath;
    // Scans from the end so that only the name after the last path delimiter is kept.
    for (std::size_t at = name.size(); at > 0; --at) {
        if (Shared::IsPathDelimiter(name[at - 1])) {
            name.remove_prefix(at);
            break;
        }
    }
    // The first dot, not the last: "/books/Garden.Guide.exe" gives "Garden".
    if (const auto dot = name.find(u'.'); dot != std::u16string_view::npos) {
        name = name.substr(0, dot);
    }
    std::u16string title(name);
    // Starts at 1 so the first character keeps its case: "ATLAS" gives "Atlas" and "ÉTÉ" gives
    // "Été"; 0xD7, the multiplication sign, is left alone.
    for (std::size_t i = 1; i < title.size(); ++i) {
        char16_t& c = title[i];
        // ASCII and Latin-1 letters; other scripts keep their case.
        if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
            c = static_cast<char16_t>(c + 0x20);
        }
    }
    return title;
}

// The sound buffer exists from the start so that the services work before FormCreate too.
TMainForm::TMainForm(TMainFormContext context)
    : FLastSound(std::make_unique<Shared::TMemoryStream>()), FContext(std::move(context)),
      FApplicationTitle(ApplicationTitle(FContext.CommandLine.empty() ? std::u16string_view()
                                                                      : FContext.CommandLine[0])) {}

TMainForm::~TMainForm() {
    // The player reads FLastSound while it plays: stop it before the bytes go.
    if (FLastSound != nullptr && FContext.SoundPlayer != nullptr) {
        FContext.SoundPlayer->Stop();
    }
    FLastSound.reset();
    // The services must not be reached through a window that is gone.
    if (Shared::ActiveMainForm == this) {
        Shared::ActiveMainForm = nullptr;
    }
}

const Platform::TMemIniFile& TMainForm::Settings() const {
    // With no settings, every read falls back to its default, as it would from an empty file.
    static const Platform::TMemIniFile empty;
    return FContext.IniFile != nullptr ? *FContext.IniFile : empty;
}

bool TMainForm::FormCreate(IMainWindowView& view) {
    FView = &view;
    const auto& ini = Settings();
    const auto section = kSettingsSection;

    // A fresh buffer replaces the one the constructor made.
    FLastSound = std::make_unique<Shared::TMemoryStream>();
    // The classic-dialog switch has no counterpart: the dialog service is the only one.
    FIsMinimized = false;
    // From here the page services reach this form; the destructor clears it again.
    Shared::ActiveMainForm = this;

    FAppTheme = ini.ReadString(section, u"AppTheme", u"Windows");
    view.ApplyStyle(FAppTheme);
    FAppTitle = ini.ReadString(section, u"AppTitle", u"");

    bool passed = true;
    // Checked before the scheme is registered and the browser is made, so a cancelled prompt
    // returns before any content can be served.
    CheckAccessPassword(passed);
    if (!passed) {
        return false;
    }
    RegisterContentProtocol();

    FShape = ReadWindowShape(ini);
    view.SetTrayIconVisible(FShape.TrayIcon);
    FAppRootDir = ini.ReadString(section, u"RootDirName", u"");
    FEscapeClose = ini.ReadBool(section, u"AppEscapeClose", false);
    FIndexFile = u"qmp://" + ini.ReadString(section, u"IndexPage", u"");
    FExtractExts = ini.ReadString(section, u"ExtractFileExts", u"zip mp3 mp4");
    FExecuteExts = ini.ReadString(section, u"ExecuteFileExts", u"exe");

    // The stored 300 x 200 minimums are in force here, before the settings' own limits.
    view.SetSizeLimits(kStoredConstraints);
    HideJavaScriptError = ini.ReadBool(section, u"HideJsErrors", true);
    AllowUserCopyText = ini.ReadBool(section, u"AllowCopyText", false);
    // A maximized window goes borderless and skips the configured border style.
    if (FShape.Maximized) {
        view.SetMaximizedBorderless();
    } else {
        view.SetBorderStyle(FShape.Border);
    }
    view.SetSizeLimits(FShape.Limits);
    view.SetOuterSize(FShape.Width, FShape.Height);
    if (FShape.KeepAbove) {
        view.SetKeepAbove(true);
    }

    FCaption = FAppTitle;
    view.SetCaption(FCaption);
    view.SetTrayIconHint(FAppTitle);
    CreateBrowserWindow();
    return true;
}

void TMainForm::CheckAccessPassword(bool& passed) {
    const auto password = Settings().ReadString(kSettingsSection, u"AppPassword", u"");
    // An empty password passes without a prompt; FView must already be set, as FormCreate sets it
    // first.
    passed = password.empty() || FView->RunPasswordPrompt(password, FAppTitle);
}

void TMainForm::RegisterContentProtocol() {
    // Created before the handler is registered, which hands it on with every request.
    FUiThread = Shared::CreateThreadChannel();
    FQmpProtocol = std::make_unique<Shared::TInternetProtocol>();
    FQmpProtocol->SetProtocol(u"qmp");
    FQmpProtocol->SetOnRequestStream([this](Shared::TInternetProtocol& sender,
                                            std::u16string_view request,
                                            std::unique_ptr<Shared::TStream>& stream) {
        ContentRequestStream(sender, request, stream);
    });
    FQmpProtocol->SetActive(true);
}

void TMainForm::ContentRequestStream(Shared::TInternetProtocol& /*sender*/,
                                     std::u16string_view request,
                                     std::unique_ptr<Shared::TStream>& stream) {
    // Without an archive or a dialog service the stream is left as it came, so nothing is served.
    if (FContext.ZipFile == nullptr || FContext.Dialogs == nullptr) {
        return;
    }
    Runtime::ContentRequestStream(*FContext.ZipFile, FAppRootDir, FApplicationTitle,
                                  *FContext.Dialogs, request, stream, {}, {}, FUiThread);
}

void TMainForm::CreateBrowserWindow() {
    FView->CreateBrowserWindow(FIndexFile);
    FBrowserCreated = true;
}

void TMainForm::FormCloseQuery(bool& canClose) {
    if (FView == nullptr) {
        return;
    }
    try {
        // NoDocument, Undefined, Null and false answers refuse the close; only an answer equal to
        // -1 allows it.
        canClose = AnswerIsMinusOne(FView->AskPageCanClose());
    } catch (const EVariantCompare&) {
        // A page that cannot be asked must not keep the reader from closing.
    }
}

void TMainForm::FormClose() {
    // Sound stops before its buffer goes, and the browser is freed before the scheme is
    // unregistered.
    Shared::TSysUtils::StopCurrentSound(FContext.SoundPlayer);
    FLastSound.reset();
    if (FBrowserCreated && FView != nullptr) {
        FView->FreeBrowserWindow();
        FBrowserCreated = false;
    }
    // Unregisters the scheme, now that no view can ask for it.
    FQmpProtocol.reset();
}

bool TMainForm::CloseQuery() {
    // Once closed, every later request succeeds without asking the page again.
    if (FClosed) {
        return true;
    }
    // Asking the page runs a nested loop; a second request meanwhile waits for the first.
    if (FAskingPage) {
        return false;
    }
    bool canClose = true;
    FAskingPage = true;
    FormCloseQuery(canClose);
    // Cleared even when the page refuses, so a later request asks again.
    FAskingPage = false;
    if (canClose) {
        FormClose();
        FClosed = true;
    }
    return canClose;
}

void TMainForm::Close() {
    // After the close, nothing more is sent to the view.
    if (FView != nullptr && !FClosed) {
        FView->Close();
    }
}

bool TMainForm::FormKeyDown(std::uint16_t& key, TShiftState /*shift*/) {
    // The shift state is ignored: Escape with any modifier closes when AppEscapeClose is set.
    if (FEscapeClose && key == vkEscape) {
        Close();
        return true;
    }
    return false;
}

bool TMainForm::WebBrowserKeyDown(std::uint16_t& key, TShiftState shift) {
    return FormKeyDown(key, shift);
}

void TMainForm::TrayIconClick() {
    if (FView == nullptr) {
        return;
    }
    // FIsMinimized starts false from FormCreate and follows this toggle: one click hides, the next
    // shows.
    if (!FIsMinimized) {
        FIsMinimized = true;
        FView->Hide();
    } else {
        FIsMinimized = false;
        FView->Show();
    }
}

} // namespace Quillmark::Runtime
