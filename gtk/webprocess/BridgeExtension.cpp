// The part of window.external that runs inside WebKit's web processes: it gives each qmp:
// document's window a native call that takes a window.external call to the program over a
// blocking socket and returns its answer, so that large texts skip the engine's request path.
// The program writes this module into a private folder at start and hands it the socket's path
// and the run's token. The injected script (resources/bridge/external.js) takes the call away
// from the window before the page's own scripts run.
#include "shared/BridgeWire.h"
#include "shared/Text.h"

#include <JavaScriptCore/JavaScript.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Quillmark::Shared;

// The operations of the native call, as external.js names them.
enum TNativeOp {
    kOpCall = 2,        // (op, name, argumentsJson, buffer or null, [slot, units, ...])
    kOpClose = 3,       // (op)
    kOpScriptError = 4, // (op, "", argumentsJson)
    kOpTake = 10,       // (op, buffer): a UTF-8 answer waiting in the socket into buffer
    kOpPrepare = 11,    // (op, buffer): a fresh buffer about to be filled
    kOpRelease = 12,    // (op, buffer): a buffer whose contents are no longer needed
};

constexpr const char* kNoAnswer = "The program did not answer.";
constexpr std::size_t kHugePage = 2 << 20;

struct TChannel {
    std::string SocketPath;
    std::string Token;
    int Socket = -1;
    std::uint64_t PendingText = 0; // bytes of a UTF-8 answer not yet taken
} Channel;

struct THost {
    WebKitFrame* Frame;
    std::uint64_t PageId;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether the frame shows one of the publication's documents now.
bool IsPublicationFrame(WebKitFrame* frame) {
    const char* uri = webkit_frame_get_uri(frame);
    return uri != nullptr && StartsWithNoCase(uri, "qmp://");
}

void Disconnect() {
    if (Channel.Socket >= 0) {
        close(Channel.Socket);
        Channel.Socket = -1;
    }
    Channel.PendingText = 0;
}

bool SendAll(const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = send(Channel.Socket, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveAll(void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = recv(Channel.Socket, at, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendRequest(TWireOp op, std::uint64_t pageId, std::string_view name, std::string_view args,
                 const std::vector<TWireText>& texts, const std::uint8_t* textBytes,
                 std::uint64_t textUnits) {
    TWireRequestHeader header;
    header.Op = op;
    header.NameBytes = static_cast<std::uint32_t>(name.size());
    header.PageId = pageId;
    header.ArgsBytes = static_cast<std::uint32_t>(args.size());
    header.TextCount = static_cast<std::uint32_t>(texts.size());
    header.TextUnits = textUnits;
    const auto headerBytes = EncodeRequestHeader(header);
    if (!SendAll(headerBytes.data(), headerBytes.size()) || !SendAll(name.data(), name.size()) ||
        !SendAll(args.data(), args.size())) {
        return false;
    }
    for (const auto& text : texts) {
        const auto entry = EncodeTextEntry(text);
        if (!SendAll(entry.data(), entry.size())) {
            return false;
        }
    }
    return textUnits == 0 || SendAll(textBytes, textUnits * sizeof(char16_t));
}

bool Connect() {
    if (Channel.Socket >= 0) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (Channel.SocketPath.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, Channel.SocketPath.data(), Channel.SocketPath.size());
    Channel.Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Channel.Socket < 0 ||
        connect(Channel.Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !SendRequest(TWireOp::Hello, 0, Channel.Token, {}, {}, nullptr, 0)) {
        Disconnect();
        return false;
    }
    return true;
}

JSValueRef Fail(JSContextRef context, JSValueRef* exception, std::string_view message) {
    const std::u16string text = Utf8ToUtf16(message);
    JSStringRef string =
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size());
    JSValueRef argument = JSValueMakeString(context, string);
    JSStringRelease(string);
    *exception = JSObjectMakeError(context, 1, &argument, nullptr);
    return JSValueMakeUndefined(context);
}

JSValueRef MakeString(JSContextRef context, const char16_t* units, std::size_t count) {
    JSStringRef string =
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units), count);
    JSValueRef value = JSValueMakeString(context, string);
    JSStringRelease(string);
    return value;
}

// The UTF-8 of a short script value (a name, a JSON text); nullopt for anything not a string.
bool ToUtf8(JSContextRef context, JSValueRef value, std::string& out) {
    if (!JSValueIsString(context, value)) {
        return false;
    }
    JSStringRef string = JSValueToStringCopy(context, value, nullptr);
    if (string == nullptr) {
        return false;
    }
    const std::u16string_view units(
        reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(string)),
        JSStringGetLength(string));
    out.clear();
    AppendUtf16AsUtf8(out, units);
    JSStringRelease(string);
    return true;
}

// The bytes of an ArrayBuffer argument, or null.
std::uint8_t* BufferBytes(JSContextRef context, JSValueRef value, std::size_t& size) {
    if (!JSValueIsObject(context, value) ||
        JSValueGetTypedArrayType(context, value, nullptr) != kJSTypedArrayTypeArrayBuffer) {
        return nullptr;
    }
    JSObjectRef object = JSValueToObject(context, value, nullptr);
    size = JSObjectGetArrayBufferByteLength(context, object, nullptr);
    return static_cast<std::uint8_t*>(JSObjectGetArrayBufferBytesPtr(context, object, nullptr));
}

// The whole pages strictly inside a buffer, which belong to it alone.
bool InnerPages(std::uint8_t* bytes, std::size_t size, std::size_t skip, void** begin,
                std::size_t* length) {
    const auto start = (reinterpret_cast<std::uintptr_t>(bytes) + skip + kHugePage - 1) &
                       ~(std::uintptr_t{kHugePage} - 1);
    const auto end =
        (reinterpret_cast<std::uintptr_t>(bytes) + size) & ~(std::uintptr_t{kHugePage} - 1);
    if (end <= start) {
        return false;
    }
    *begin = reinterpret_cast<void*>(start);
    *length = end - start;
    return true;
}

bool DrainPendingText() {
    char scratch[65536];
    while (Channel.PendingText > 0) {
        const std::size_t count = std::min<std::uint64_t>(Channel.PendingText, sizeof scratch);
        if (!ReceiveAll(scratch, count)) {
            return false;
        }
        Channel.PendingText -= count;
    }
    return true;
}

// Sends a request and returns [failed, kind, value]: the JSON text, the message, a long text,
// or the length of a UTF-8 text left in the socket for a take.
JSValueRef Exchange(JSContextRef context, JSValueRef* exception, const THost& host, TWireOp op,
                    const std::string& name, const std::string& args,
                    const std::vector<TWireText>& texts, const std::uint8_t* textBytes,
                    std::uint64_t textUnits) {
    if (!Connect() || !DrainPendingText() ||
        !SendRequest(op, host.PageId, name, args, texts, textBytes, textUnits)) {
        Disconnect();
        return Fail(context, exception, kNoAnswer);
    }
    std::array<std::uint8_t, kWireAnswerHeaderSize> headerBytes{};
    if (!ReceiveAll(headerBytes.data(), headerBytes.size())) {
        Disconnect();
        return Fail(context, exception, kNoAnswer);
    }
    const auto header = DecodeAnswerHeader(headerBytes.data());
    const bool text16 = header && header->Kind == TWireAnswerKind::Utf16Text;
    if (!header || (header->Kind == TWireAnswerKind::Json && header->Bytes > kWireMaxArgsBytes) ||
        (text16 && (header->Bytes % 2 != 0 || header->Bytes > kWireMaxTextUnits * 2))) {
        Disconnect();
        return Fail(context, exception, kNoAnswer);
    }
    JSValueRef value = nullptr;
    if (header->Kind == TWireAnswerKind::Utf8Text) {
        Channel.PendingText = header->Bytes;
        value = JSValueMakeNumber(context, static_cast<double>(header->Bytes));
    } else if (text16) {
        // Read into memory of its own with huge pages, as faulting in every small page of a
        // text of many megabytes costs more than copying it.
        const std::size_t size = header->Bytes + kHugePage;
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            Disconnect();
            return Fail(context, exception, "Not enough memory for the program's answer.");
        }
        madvise(memory, size, MADV_HUGEPAGE);
        const bool received = ReceiveAll(memory, header->Bytes);
        if (received) {
            value = MakeString(context, static_cast<const char16_t*>(memory), header->Bytes / 2);
        }
        munmap(memory, size);
        if (!received) {
            Disconnect();
            return Fail(context, exception, kNoAnswer);
        }
    } else {
        std::string bytes(header->Bytes, '\0');
        if (!ReceiveAll(bytes.data(), bytes.size())) {
            Disconnect();
            return Fail(context, exception, kNoAnswer);
        }
        const std::u16string text = Utf8ToUtf16(bytes);
        value = MakeString(context, text.data(), text.size());
    }
    JSValueRef parts[] = {JSValueMakeBoolean(context, header->Failed),
                          JSValueMakeNumber(context, static_cast<double>(header->Kind)), value};
    return JSObjectMakeArray(context, 3, parts, exception);
}

JSValueRef CallHost(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t count,
                    const JSValueRef arguments[], JSValueRef* exception) {
    const auto* host = static_cast<const THost*>(JSObjectGetPrivate(function));
    // Checked at every call: a page that kept the call must not use it once its frame shows a
    // document of another origin.
    if (host == nullptr || !IsPublicationFrame(host->Frame)) {
        return Fail(context, exception, "This document may not call the program.");
    }
    if (count == 0) {
        return Fail(context, exception, kNoAnswer);
    }
    const int op = static_cast<int>(JSValueToNumber(context, arguments[0], nullptr));
    std::size_t size = 0;
    std::uint8_t* bytes = count > 1 ? BufferBytes(context, arguments[1], size) : nullptr;
    void* pages = nullptr;
    std::size_t length = 0;
    switch (op) {
    case kOpTake:
        if (bytes == nullptr || Channel.PendingText == 0 || size < Channel.PendingText ||
            !ReceiveAll(bytes, Channel.PendingText)) {
            Disconnect();
            return Fail(context, exception, kNoAnswer);
        }
        Channel.PendingText = 0;
        return JSValueMakeUndefined(context);
    case kOpPrepare:
        if (bytes != nullptr && InnerPages(bytes, size, 0, &pages, &length)) {
            madvise(pages, length, MADV_HUGEPAGE);
        }
        return JSValueMakeUndefined(context);
    case kOpRelease:
        // The first megabytes stay for the many short texts to come.
        if (bytes != nullptr && InnerPages(bytes, size, 4 * kHugePage, &pages, &length)) {
            madvise(pages, length, MADV_DONTNEED);
        }
        return JSValueMakeUndefined(context);
    case kOpCall:
    case kOpClose:
    case kOpScriptError:
        break;
    default:
        return Fail(context, exception, kNoAnswer);
    }

    std::string name;
    std::string args = "[]";
    if ((count > 1 && !ToUtf8(context, arguments[1], name) && op == kOpCall) ||
        (count > 2 && !ToUtf8(context, arguments[2], args))) {
        return Fail(context, exception, kNoAnswer);
    }
    std::vector<TWireText> texts;
    std::uint64_t units = 0;
    const std::uint8_t* textBytes = nullptr;
    if (op == kOpCall && count > 4 && JSValueIsArray(context, arguments[4])) {
        JSObjectRef table = JSValueToObject(context, arguments[4], nullptr);
        JSStringRef lengthName = JSStringCreateWithUTF8CString("length");
        const auto entries = static_cast<unsigned>(JSValueToNumber(
            context, JSObjectGetProperty(context, table, lengthName, nullptr), nullptr));
        JSStringRelease(lengthName);
        for (unsigned i = 0; i + 1 < entries && texts.size() < kWireMaxTexts; i += 2) {
            const double slot = JSValueToNumber(
                context, JSObjectGetPropertyAtIndex(context, table, i, nullptr), nullptr);
            const double textUnits = JSValueToNumber(
                context, JSObjectGetPropertyAtIndex(context, table, i + 1, nullptr), nullptr);
            if (!(slot >= 0 && slot < 65536 && textUnits >= 1 && textUnits <= 4294967296.0)) {
                return Fail(context, exception, kNoAnswer);
            }
            texts.push_back(
                {static_cast<std::uint32_t>(slot), static_cast<std::uint64_t>(textUnits)});
            units += static_cast<std::uint64_t>(textUnits);
        }
        std::size_t bufferSize = 0;
        textBytes = count > 3 ? BufferBytes(context, arguments[3], bufferSize) : nullptr;
        if (units > 0 && (textBytes == nullptr || bufferSize / sizeof(char16_t) < units)) {
            return Fail(context, exception, kNoAnswer);
        }
    }
    const TWireOp wireOp = op == kOpCall    ? TWireOp::Call
                           : op == kOpClose ? TWireOp::Close
                                            : TWireOp::ScriptError;
    return Exchange(context, exception, *host, wireOp, name, args, texts, textBytes, units);
}

void FinalizeHost(JSObjectRef object) {
    auto* host = static_cast<THost*>(JSObjectGetPrivate(object));
    if (host != nullptr) {
        g_object_unref(host->Frame);
        delete host;
    }
}

JSClassRef HostClass() {
    static JSClassRef hostClass = [] {
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "QuillmarkHost";
        definition.callAsFunction = CallHost;
        definition.finalize = FinalizeHost;
        return JSClassCreate(&definition);
    }();
    return hostClass;
}

// "qmp://site" of "qmp://site/page.html".
std::string_view OriginOf(std::string_view uri) {
    const auto end = uri.find_first_of("/?#", 6);
    return uri.substr(0, end);
}

// The window's own origin, asked before any script of its document has run; "null" for a
// sandboxed document.
std::string WindowOrigin(JSGlobalContextRef context) {
    JSStringRef script = JSStringCreateWithUTF8CString("self.origin");
    JSValueRef value = JSEvaluateScript(context, script, nullptr, nullptr, 0, nullptr);
    JSStringRelease(script);
    std::string origin;
    if (value == nullptr || !ToUtf8(context, value, origin)) {
        return {};
    }
    return origin;
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
    if (!IsPublicationFrame(frame)) {
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The engine's C interface reads and makes texts as UTF-16, lone surrogates and all.
    JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const std::string origin = WindowOrigin(context);
    const std::string_view own = OriginOf(webkit_frame_get_uri(frame));
    if (origin.size() != own.size() || !StartsWithNoCase(origin, own)) {
        return;
    }
    auto* host = new THost{WEBKIT_FRAME(g_object_ref(frame)), webkit_web_page_get_id(page)};
    JSObjectRef object = JSObjectMake(context, HostClass(), host);
    const std::string property(kBridgeHostProperty);
    JSStringRef name = JSStringCreateWithUTF8CString(property.c_str());
    JSObjectSetProperty(context, JSContextGetGlobalObject(context), name, object,
                        kJSPropertyAttributeDontEnum, nullptr);
    JSStringRelease(name);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               GVariant* data) {
    if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) {
        return;
    }
    const gchar* path = nullptr;
    const gchar* token = nullptr;
    g_variant_get(data, "(&s&s)", &path, &token);
    Channel.SocketPath = path;
    Channel.Token = token;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(OnWindowObjectCleared), nullptr);
}
