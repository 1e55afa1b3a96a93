// A runtime without a window for the tests under Wine: it starts the publication store the way
// the program starts it, from the archive that the program file carries, and prints the
// archive's entries or what a qmp: address serves through the content protocol (or, with
// --own-resource, a resource of its own).
#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/AsyncPlugProto.h"
#include "shared/Dialogs.h"
#include "shared/ProtocolClient.h"
#include "shared/Streams.h"
#include "shared/Text.h"
#include "shared/UrlMoniker.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

using namespace Quillmark;

namespace {

class TStandardErrorDialogs final : public Shared::IDialogService {
public:
    void ShowMessage(std::u16string_view text, std::u16string_view caption,
                     Shared::TMessageKind) override {
        std::fprintf(stderr, "%s: %s\n", Shared::Utf16ToUtf8(caption).c_str(),
                     Shared::Utf16ToUtf8(text).c_str());
    }
    std::optional<std::u16string> SaveFile(std::u16string_view, std::u16string_view) override {
        return std::nullopt;
    }
};

void Write(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

} // namespace

// The program's own resource PROBEDATA, which attaching a publication must keep.
std::string OwnResource() {
    HRSRC resource = FindResourceW(nullptr, L"PROBEDATA", MAKEINTRESOURCEW(10));
    HGLOBAL loaded = resource != nullptr ? LoadResource(nullptr, resource) : nullptr;
    const char* bytes =
        loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    return bytes != nullptr ? std::string(bytes, SizeofResource(nullptr, resource)) : std::string();
}

int main(int argc, char** argv) {
    // The bytes as served, with no line ends added.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc == 2 && std::string_view(argv[1]) == "--own-resource") {
        Write(OwnResource());
        return 0;
    }
    TStandardErrorDialogs dialogs;
    const Runtime::TSiteStartResult start = Runtime::ExeHtmlSiteStart(dialogs);
    if (!start.Started) {
        if (!start.Message.empty()) {
            std::fprintf(stderr, "%s\n", start.Message.c_str());
        }
        return start.ExitCode;
    }
    const Platform::TZipFile& zip = Runtime::AppHtmlSite->ZipFile();
    int exitCode = 0;
    if (argc < 2) {
        for (int i = 0; i < zip.Count(); ++i) {
            Write(Shared::Utf16ToUtf8(zip.Entry(i).Name) + "\n");
        }
    } else {
        const auto& settings = Runtime::AppHtmlSite->IniFile();
        const std::u16string rootDir =
            settings.ReadString(Runtime::kSettingsSection, u"RootDirName", u"");
        const std::u16string title =
            settings.ReadString(Runtime::kSettingsSection, u"AppTitle", u"");
        Shared::AsyncPlugProtoStart();
        {
            Shared::TInternetProtocol component;
            component.SetProtocol(u"qmp");
            component.SetOnRequestStream([&](Shared::TInternetProtocol&,
                                             std::u16string_view request,
                                             std::unique_ptr<Shared::TStream>& stream) {
                Runtime::ContentRequestStream(zip, rootDir, title, dialogs, request, stream);
            });
            component.SetActive(true);
            const auto content = Shared::ReadProtocolContent(Shared::ProcessInternetSession(),
                                                             Shared::Utf8ToUtf16(argv[1]));
            if (content) {
                Write(*content);
            } else {
                std::fprintf(stderr, "%s: refused\n", argv[1]);
                exitCode = 1;
            }
        }
        Shared::AsyncPlugProtoEnd();
    }
    Runtime::ExeHtmlSiteEnd();
    std::fflush(stdout);
    return exitCode;
}
