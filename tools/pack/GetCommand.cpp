// `get PROGRAM URL`: the bytes that the runtime hands to the browser engine for a URL, read the
// way the engine adapter reads them: the scheme's factory in the session, a per-request object,
// Start, Read until the end.
#include "tools/pack/Commands.h"
#include "tools/pack/ZipWriter.h"

#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "shared/AsyncPlugProto.h"
#include "shared/BrowserForm.h"
#include "shared/Dialogs.h"
#include "shared/IniFile.h"
#include "shared/ProtocolClient.h"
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

// Ends the protocol module also when the command fails.
struct TProtocolModule {
    TProtocolModule() { Shared::AsyncPlugProtoStart(); }
    ~TProtocolModule() { Shared::AsyncPlugProtoEnd(); }
    TProtocolModule(const TProtocolModule&) = delete;
    TProtocolModule& operator=(const TProtocolModule&) = delete;
};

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
    // The runtime serves what an entry that cannot be read yields (nothing, or a page without
    // that template); an author checking a page must hear about it, as `cat` says.
    std::string failures;
    const Runtime::TExtractFailure onExtractFailure = [&](std::u16string_view path,
                                                          Platform::TZipResult result) {
        failures += (failures.empty() ? "" : "; ") + Shared::Utf16ToUtf8(path) + ": " +
                    std::string(Platform::ZipResultText(result));
    };
    component.SetOnRequestStream([&](Shared::TInternetProtocol&, std::u16string_view request,
                                     std::unique_ptr<Shared::TStream>& stream) {
        Runtime::ContentRequestStream(*program.Zip, rootDir, title, dialogs, request, stream, {},
                                      onExtractFailure);
    });
    component.SetActive(true);

    // As the engine adapter hands URLs over: UTF-8 escapes of non-ASCII characters become the
    // characters, so that an address copied from the browser names the same entry.
    const std::u16string wideUrl = Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(url));
    // The engine adapter's own reading of a URL, so that the bytes are the same; in pieces, as
    // the engine reads, so that a film costs no more memory than a page. An entry that fails
    // its check at the end leaves its output short and the exit code 1, as `cat` does.
    const std::string refused = url + ": refused (not a qmp: URL, or no such entry in the archive)";
    const auto reader = Shared::TProtocolReader::Start(Shared::ProcessInternetSession(), wideUrl);
    if (!reader) {
        throw EPackError(refused);
    }
    std::vector<std::uint8_t> piece(1 << 20);
    for (;;) {
        const std::size_t count = reader->Read(piece.data(), piece.size());
        if (!failures.empty()) {
            throw EPackError(url + ": " + failures);
        }
        if (count == 0) {
            break;
        }
        WriteStandardOutput({piece.data(), count});
    }
    if (reader->Failed()) {
        throw EPackError(refused);
    }
    return 0;
}

} // namespace Quillmark::Tools
