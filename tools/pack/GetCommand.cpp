// `get PROGRAM URL`: the bytes that the runtime hands to the browser engine for a URL, found the
// way the engine finds them: the scheme's factory in the session, a per-request object, Start,
// Read until the end.
#include "tools/pack/Commands.h"
#include "tools/pack/ZipWriter.h"

#include "platform/IniFile.h"
#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/AsyncPlugProto.h"
#include "shared/BrowserForm.h"
#include "shared/Dialogs.h"
#include "shared/Streams.h"
#include "shared/Text.h"
#include "shared/UrlMoniker.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace Quillmark::Tools {

namespace {

// Where the runtime would show a message box, the tool writes the text to standard error.
class TStandardErrorDialogs final : public Shared::IDialogService {
public:
    void ShowMessage(std::u16string_view text, std::u16string_view caption,
                     Shared::TMessageKind) override {
        std::string line = "quillmark-pack get: ";
        if (!caption.empty()) {
            line += Shared::Utf16ToUtf8(caption) + ": ";
        }
        line += Shared::Utf16ToUtf8(text) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    std::optional<std::u16string> SaveFile(std::u16string_view, std::u16string_view) override {
        return std::nullopt;
    }
};

// Accepts the two reports; the content is read through Read afterwards.
class TCollectingSink final : public Shared::TInterfacedObject<Shared::IInternetProtocolSink> {
public:
    Shared::HRESULT QueryInterface(const Shared::TGUID& iid, void** obj) override {
        if (obj == nullptr) {
            return Shared::E_POINTER;
        }
        if (iid == Shared::IID_IUnknown || iid == Shared::IID_IInternetProtocolSink) {
            *obj = static_cast<Shared::IInternetProtocolSink*>(this);
            AddRef();
            return Shared::S_OK;
        }
        *obj = nullptr;
        return Shared::E_NOINTERFACE;
    }
    Shared::HRESULT ReportData(std::uint32_t, std::uint32_t, std::uint32_t) override {
        return Shared::S_OK;
    }
    Shared::HRESULT ReportResult(Shared::HRESULT, std::uint32_t, const char16_t*) override {
        return Shared::S_OK;
    }
};

// Ends the protocol module also when the command fails.
struct TProtocolModule {
    TProtocolModule() { Shared::AsyncPlugProtoStart(); }
    ~TProtocolModule() { Shared::AsyncPlugProtoEnd(); }
    TProtocolModule(const TProtocolModule&) = delete;
    TProtocolModule& operator=(const TProtocolModule&) = delete;
};

std::vector<std::uint8_t> Fetch(Shared::IClassFactory& factory, const std::u16string& url,
                                const std::string& shownUrl) {
    void* obj = nullptr;
    if (factory.CreateInstance(nullptr, Shared::IID_IInternetProtocol, &obj) != Shared::S_OK) {
        throw EPackError(shownUrl + ": no request object");
    }
    auto request = Shared::TComPtr<Shared::IInternetProtocol>::Attach(
        static_cast<Shared::IInternetProtocol*>(obj));
    Shared::TComPtr<TCollectingSink> sink(new TCollectingSink);
    if (request->Start(url.c_str(), sink.Get(), nullptr, 0, 0) != Shared::S_OK) {
        throw EPackError(shownUrl + ": refused (no such entry in the archive)");
    }
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        std::uint32_t count = 0;
        const Shared::HRESULT hr =
            request->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &count);
        content.insert(content.end(), buffer.begin(), buffer.begin() + count);
        if (hr != Shared::E_PENDING) {
            break;
        }
        if (count == 0) {
            // Pending without progress would never end; the protocol has no later data.
            request->Terminate(0);
            throw EPackError(shownUrl + ": the content ended early");
        }
    }
    request->Terminate(0);
    return content;
}

} // namespace

int RunGetCommand(int argc, char** argv) {
    constexpr std::string_view usage = "get PROGRAM URL";
    const TArguments args = ParseArguments(argc, argv, {});
    if (args.Positional.size() != 2) {
        throw EUsageError("expected " + std::string(usage));
    }
    const std::string& url = args.Positional[1];
    const TProgramArchive program = OpenProgramArchive(args.Positional[0]);

    Platform::TMemIniFile settings;
    {
        Shared::TMemoryStream entry;
        program.Zip->ExtractToStream(Runtime::kSettingsEntry, entry);
        settings.LoadFromBytes(entry.Bytes());
    }
    const std::u16string rootDir =
        settings.ReadString(Runtime::kSettingsSection, u"RootDirName", u"");
    const std::u16string title = settings.ReadString(Runtime::kSettingsSection, u"AppTitle", u"");

    TProtocolModule module;
    TStandardErrorDialogs dialogs;
    Shared::TInternetProtocol component;
    component.SetProtocol(u"qmp");
    component.SetOnRequestStream([&](Shared::TInternetProtocol&, std::u16string_view request,
                                     std::unique_ptr<Shared::TStream>& stream) {
        Runtime::ContentRequestStream(*program.Zip, rootDir, title, dialogs, request, stream);
    });
    component.SetActive(true);

    // As the engine adapter hands URLs over: UTF-8 escapes of non-ASCII characters become the
    // characters, so that an address copied from the browser names the same entry.
    const std::u16string wideUrl = Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(url));
    const auto colon = wideUrl.find(u':');
    const auto factory = Shared::ProcessInternetSession().FindNameSpace(
        colon == std::u16string::npos ? std::u16string_view{}
                                      : std::u16string_view(wideUrl).substr(0, colon));
    if (!factory) {
        throw EPackError(url + ": refused (not a qmp: URL)");
    }
    const std::vector<std::uint8_t> content = Fetch(*factory.Get(), wideUrl, url);
    WriteStandardOutput(content);
    return 0;
}

} // namespace Quillmark::Tools
