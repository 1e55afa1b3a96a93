// The script bridge: the URL of a request, its JSON arguments, and the dispatch of the call to
// main-window services that do nothing. Input: the function name, a line feed, the body.
#include "tests/unit/BridgeDoubles.h"

#include "shared/BrowserJs.h"
#include "shared/ExternalBridge.h"
#include "shared/GlobalMainForm.h"
#include "shared/Text.h"

#include <string>

namespace {

// Services that fail the way the real ones can, so that the failure path is taken too.
class TFuzzMainForm final : public Quillmark::Tests::TInertMainForm {
public:
    std::u16string ReadFile(std::u16string_view path) override {
        if (path.empty()) {
            throw Quillmark::Shared::EScriptError(u"Cannot open file");
        }
        return std::u16string(path);
    }
    Quillmark::Shared::IShell* Shell() override { return &FShell; }
    Quillmark::Shared::ISoundPlayer* SoundPlayer() override { return &FSound; }
    Quillmark::Shared::IApplicationHost* ApplicationHost() override { return &FApplication; }

private:
    Quillmark::Tests::TRecordingShell FShell;
    Quillmark::Tests::TRecordingSoundPlayer FSound;
    Quillmark::Tests::TRecordingApplicationHost FApplication;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string_view name = input.substr(0, split);
    const std::string_view body =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    Shared::ParseBridgeUrl(std::string("qmp://site/.quillmark-host/call/") + std::string(name));
    Shared::ParseBridgeUrl(name);
    Shared::IsTrustedBridgeRequest("qmp://site/index.html", std::string(name), body);
    if (const auto arguments = Shared::ParseJsArguments(body)) {
        for (const auto& value : *arguments) {
            Shared::JsValueToJson(value);
        }
    }
    TFuzzMainForm form;
    Shared::ActiveMainForm = &form;
    Tests::TRecordingBrowserHost browser;
    const Shared::TBrowserJs javaScript;
    Shared::AnswerExternalCall(javaScript, &browser, Shared::Utf8ToUtf16(name), body);
    Shared::ActiveMainForm = nullptr;
    return 0;
}
