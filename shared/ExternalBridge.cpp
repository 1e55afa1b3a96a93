/*
 * Serves the requests of the window.external script. ParseBridgeUrl sorts a request URL into a
 * call, an argument piece, a result piece, close or error, and IsTrustedBridgeRequest decides
 * whether it is answered at all. TJsonReader turns a call's JSON argument array into TJsVariant
 * values and RunCallValue runs the named function through TBrowserJs, turning any failure into a
 * message. TBridgeSession keeps state between requests, so the order matters: AddText collects a
 * long argument's pieces, Call assembles them into slot texts that the reader takes out as [SLOT],
 * and ResultPiece then hands out a long result. AnswerWireCall takes already assembled texts and
 * answers with raw UTF-8 or UTF-16 bytes instead of pieces.
 */
#include "shared/ExternalBridge.h"

#include "shared/GlobalMainForm.h"
#include "shared/JsConstants.h"
#include "shared/MemoryAdvice.h"
#include "shared/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace Quillmark::Shared {

namespace {

// Each byte goes through unsigned char first, so a byte above 0x7F does not sign-extend into a
// huge char16_t before it is lowered.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(static_cast<char16_t>(static_cast<unsigned char>(text[i]))) !=
            AsciiLower(static_cast<char16_t>(static_cast<unsigned char>(prefix[i])))) {
            return false;
        }
    }
    return true;
}

int Hex(char c) {
    return HexDigitValue(static_cast<unsigned char>(c));
}

// "%2Fx" decodes to "/x"; a '%' without two hex digits after it, as in "%zz" or a trailing "%4",
// is copied through unchanged.
std::string PercentDecode(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
            Hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

// "qmp://site" of "qmp://site/path?query"; empty when the URL has no authority.
std::string_view OriginOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") {
        return {};
    }
    const auto end = url.find_first_of("/?#", colon + 3);
    return url.substr(0, end);
}

// A small reader for the argument array: JSON as JSON.stringify writes it.
class TJsonReader {
public:
    // staged may be null, and then "[" followed by a digit is not a slot reference: String() fails
    // on the digit and the whole body is refused.
    TJsonReader(std::string_view text, std::map<std::size_t, std::u16string>* staged)
        : FText(text), FStaged(staged) {}

    // A body that is one JSON string and nothing else.
    std::optional<std::u16string> WholeString() {
        // No whitespace is skipped on either side, so the body must be exactly one quoted string.
        auto text = String();
        if (!text || FPos != FText.size()) {
            return std::nullopt;
        }
        return text;
    }

    // The top-level "[]" is an empty argument list; only a nested "[]" means undefined. Anything
    // after the closing bracket but whitespace makes the whole body unreadable.
    std::optional<std::vector<TJsVariant>> Arguments() {
        std::vector<TJsVariant> args;
        SkipSpace();
        if (!Take('[')) {
            return std::nullopt;
        }
        SkipSpace();
        if (!Take(']')) {
            do {
                auto value = Value();
                if (!value) {
                    return std::nullopt;
                }
                args.push_back(std::move(*value));
                SkipSpace();
            } while (Take(','));
            if (!Take(']')) {
                return std::nullopt;
            }
        }
        SkipSpace();
        if (FPos != FText.size()) {
            return std::nullopt;
        }
        return args;
    }

private:
    // The first character picks the kind; anything not a string, array, or keyword is tried as a
    // number, which also refuses stray characters.
    std::optional<TJsVariant> Value() {
        SkipSpace();
        if (FPos >= FText.size()) {
            return std::nullopt;
        }
        const char c = FText[FPos];
        if (c == '"') {
            auto text = String();
            if (!text) {
                return std::nullopt;
            }
            return TJsVariant::String(std::move(*text));
        }
        if (c == '[') {
            // [] is undefined; ["NaN"] and the infinities are the numbers JSON cannot hold.
            ++FPos;
            SkipSpace();
            if (Take(']')) {
                return TJsVariant::Undefined();
            }
            // Only with staged texts does a digit after "[" mean a slot; with none, "[5]" is
            // refused.
            if (FStaged != nullptr && FPos < FText.size() && FText[FPos] >= '0' &&
                FText[FPos] <= '9') {
                return StagedText();
            }
            auto text = String();
            SkipSpace();
            if (!text || !Take(']')) {
                return std::nullopt;
            }
            if (*text == u"NaN") {
                return TJsVariant::Double(std::numeric_limits<double>::quiet_NaN());
            }
            if (*text == u"Infinity") {
                return TJsVariant::Double(std::numeric_limits<double>::infinity());
            }
            if (*text == u"-Infinity") {
                return TJsVariant::Double(-std::numeric_limits<double>::infinity());
            }
            return std::nullopt;
        }
        // Word matches a prefix only, so "nullx" leaves "x" behind and the caller's ',' or ']'
        // check refuses it.
        if (Word("null")) {
            return TJsVariant::Null();
        }
        if (Word("true")) {
            return TJsVariant::Bool(true);
        }
        if (Word("false")) {
            return TJsVariant::Bool(false);
        }
        return Number();
    }

    // [SLOT] after its "[": the staged text, moved out so that it serves one argument only.
    std::optional<TJsVariant> StagedText() {
        std::size_t slot = 0;
        const std::size_t start = FPos;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9' &&
               FPos - start < 9) {
            slot = slot * 10 + static_cast<std::size_t>(FText[FPos++] - '0');
        }
        SkipSpace();
        const auto found = FStaged->find(slot);
        if (!Take(']') || found == FStaged->end()) {
            return std::nullopt;
        }
        auto value = TJsVariant::String(std::move(found->second));
        FStaged->erase(found);
        return value;
    }

    // Any run of sign, digit, dot and exponent characters is taken, and strtod must consume all of
    // it; "1e999" overflows to infinity and is refused by the finiteness check.
    std::optional<TJsVariant> Number() {
        const std::size_t start = FPos;
        while (FPos < FText.size() &&
               std::string_view("+-0123456789.eE").find(FText[FPos]) != std::string_view::npos) {
            ++FPos;
        }
        if (FPos == start) {
            return std::nullopt;
        }
        const std::string text(FText.substr(start, FPos - start));
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || !std::isfinite(d)) {
            return std::nullopt;
        }
        // Whole numbers in the 32-bit range arrive as the engine's integers.
        if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 &&
            !(d == 0 && std::signbit(d))) {
            return TJsVariant::Int(static_cast<std::int32_t>(d));
        }
        return TJsVariant::Double(d);
    }

    // An unterminated string, a raw control character below 0x20 or an unknown escape all make the
    // result nullopt.
    std::optional<std::u16string> String() {
        if (!Take('"')) {
            return std::nullopt;
        }
        std::u16string result;
        while (FPos < FText.size()) {
            // Raw UTF-8 up to the next quote, backslash or control, converted in one go.
            std::size_t end = FPos;
            while (end < FText.size() && FText[end] != '"' && FText[end] != '\\' &&
                   static_cast<unsigned char>(FText[end]) >= 0x20) {
                ++end;
            }
            // The raw run between escapes is converted in one call, which keeps megabyte strings
            // from being decoded a character at a time.
            AppendUtf8AsUtf16(result, FText.substr(FPos, end - FPos));
            FPos = end;
            if (FPos >= FText.size()) {
                break;
            }
            const char c = FText[FPos++];
            if (c == '"') {
                return result;
            }
            if (c != '\\') {
                return std::nullopt;
            }
            if (FPos >= FText.size()) {
                return std::nullopt;
            }
            const char e = FText[FPos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                result.push_back(static_cast<char16_t>(e));
                break;
            case 'b':
                result.push_back(u'\b');
                break;
            case 'f':
                result.push_back(u'\f');
                break;
            case 'n':
                result.push_back(u'\n');
                break;
            case 'r':
                result.push_back(u'\r');
                break;
            case 't':
                result.push_back(u'\t');
                break;
            case 'u': {
                if (FPos + 4 > FText.size()) {
                    return std::nullopt;
                }
                unsigned unit = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = Hex(FText[FPos++]);
                    if (h < 0) {
                        return std::nullopt;
                    }
                    unit = unit * 16 + static_cast<unsigned>(h);
                }
                // Code units as they come: a lone surrogate stays one, as in the script.
                result.push_back(static_cast<char16_t>(unit));
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    bool Word(std::string_view word) {
        if (FText.substr(FPos, word.size()) == word) {
            FPos += word.size();
            return true;
        }
        return false;
    }
    bool Take(char c) {
        if (FPos < FText.size() && FText[FPos] == c) {
            ++FPos;
            return true;
        }
        return false;
    }
    // Only the four JSON whitespace characters are skipped.
    void SkipSpace() {
        while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' ||
                                       FText[FPos] == '\n' || FText[FPos] == '\r')) {
            ++FPos;
        }
    }

    // FText is only viewed, so the caller's buffer must outlive the reader; FPos is the next
    // unread byte.
    std::string_view FText;
    std::map<std::size_t, std::u16string>* FStaged;
    std::size_t FPos = 0;
};

// Any unit from 0xD800 through 0xDFFF, high or low.
bool IsSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// As JSON.parse reads it back: UTF-8 for the text, escapes only for quotes, backslashes,
// controls and surrogates that pair with nothing (which UTF-8 cannot carry). Runs that need no
// escape are converted in one go: answers can be tens of megabytes.
std::string JsonString(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0x20 && c != u'"' && c != u'\\' && !IsSurrogate(c)) {
            continue;
        }
        // A proper pair stays in the current run and is converted with it; only a surrogate
        // without its partner reaches the escape below.
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ++i;
            continue;
        }
        AppendUtf16AsUtf8(out, text.substr(run, i - run));
        if (c == u'"' || c == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        }
        // The next run starts right after the escaped unit.
        run = i + 1;
    }
    AppendUtf16AsUtf8(out, text.substr(run));
    out.push_back('"');
    return out;
}

// Whether UTF-8 cannot carry text: a surrogate that pairs with nothing.
bool HasUnpairedSurrogate(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!IsSurrogate(text[i])) {
            continue;
        }
        // A low surrogate on its own, or a high one at the end or before a non-low unit, is
        // unpaired.
        if (!IsHighSurrogate(text[i]) || i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) {
            return true;
        }
        ++i;
    }
    return false;
}

// A decimal number of the bridge's paths: digits only, few enough not to overflow.
std::optional<std::size_t> PathNumber(std::string_view text) {
    // At most fifteen decimal digits; "007" gives 7, while "" or "-1" give nullopt.
    if (text.empty() || text.size() > 15) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// "text/SLOT/OFFSET/raw" or ".../json" after the bridge prefix.
TBridgeRequest ParseTextPath(std::string_view rest) {
    const auto first = rest.find('/');
    // When there is no first slash, searching from npos finds nothing, so both checks below fail
    // together.
    const auto second = rest.find('/', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return {TBridgeRequestKind::Unknown, {}};
    }
    const auto slot = PathNumber(rest.substr(0, first));
    const auto offset = PathNumber(rest.substr(first + 1, second - first - 1));
    const std::string_view mode = rest.substr(second + 1);
    if (!slot || !offset || (mode != "raw" && mode != "json")) {
        return {TBridgeRequestKind::Unknown, {}};
    }
    // "4/131072/json" gives first 1 and second 8: slot 4, offset 131072, a JSON piece.
    return {TBridgeRequestKind::Text, {}, *slot, *offset, mode == "json"};
}

// A call's value, or the message of its failure.
struct TCallOutcome {
    bool Failed = false;
    std::u16string Message;
    TJsVariant Value;
};

TCallOutcome RunCallValue(const TBrowserJs& javaScript, IBrowserHost* browser,
                          std::u16string_view name, std::string_view jsonArguments,
                          std::map<std::size_t, std::u16string>* staged) {
    // -1 marks a name the table does not have; the message matches the one for a missing member.
    const std::int32_t id = javaScript.FunctionIDByName(name);
    if (id == -1) {
        return {true, UnknownMemberMessage(name), {}};
    }
    // staged goes to the reader so that each [SLOT] takes its text out of the map.
    auto args = ParseJsArguments(jsonArguments, staged);
    if (!args) {
        return {true, u"The arguments of the call cannot be read.", {}};
    }
    TCallOutcome outcome;
    try {
        javaScript.ExecuteFunction(browser, id, TJsParams::FromScriptOrder(std::move(*args)),
                                   &outcome.Value);
    } catch (const EScriptError& e) {
        return {true, e.Message(), {}};
    } catch (const std::exception& e) {
        return {true, Utf8ToUtf16(e.what()), {}};
    }
    return outcome;
}

// Runs a call; a text result longer than a call's answer carries goes to *longResult when
// there is one, and the answer gives its length.
TBridgeAnswer RunCall(const TBrowserJs& javaScript, IBrowserHost* browser, std::u16string_view name,
                      std::string_view jsonArguments, std::map<std::size_t, std::u16string>* staged,
                      std::u16string* longResult) {
    // A failure answers 500 with its message in UTF-8.
    TCallOutcome outcome = RunCallValue(javaScript, browser, name, jsonArguments, staged);
    if (outcome.Failed) {
        return {500, Utf16ToUtf8(outcome.Message)};
    }
    TJsVariant& result = outcome.Value;
    // A string result of 70000 units, above kBridgeInlineUnits of 65536, moves into *longResult
    // and the body is "[70000]", which the script then fetches with result/ requests.
    if (longResult != nullptr && result.Type == TJsVarType::String &&
        result.StrValue.size() > kBridgeInlineUnits) {
        *longResult = std::move(result.StrValue);
        std::string length = std::to_string(longResult->size());
        return {200, std::string(1, '[').append(length).append(1, ']')};
    }
    return {200, JsValueToJson(result)};
}

// The length of text as UTF-8; nullopt when it holds a surrogate without its pair.
std::optional<std::size_t> Utf8Length(std::u16string_view text) {
    // u"aé€" followed by one emoji pair gives 1 + 2 + 3 + 4 = 10 bytes.
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            ++length;
        } else if (c < 0x800) {
            length += 2;
        } else if (!IsSurrogate(c)) {
            length += 3;
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            length += 4;
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return length;
}

} // namespace

TBridgeRequest ParseBridgeUrl(std::string_view url) {
    // Without a scheme and "//" authority the URL is not the bridge's and comes back as None,
    // content for the protocol.
    const std::string_view origin = OriginOf(url);
    if (origin.empty()) {
        return {};
    }
    std::string_view path = url.substr(origin.size());
    // Query and fragment are dropped before matching, and the prefix match is case-sensitive.
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.starts_with(kBridgePathPrefix)) {
        return {};
    }
    const std::string_view rest = path.substr(kBridgePathPrefix.size());
    if (rest.starts_with("call/") && rest.size() > 5) {
        return {TBridgeRequestKind::Call, Utf8ToUtf16(PercentDecode(rest.substr(5)))};
    }
    if (rest.starts_with("text/")) {
        return ParseTextPath(rest.substr(5));
    }
    if (rest.starts_with("result/")) {
        const auto offset = PathNumber(rest.substr(7));
        // A result/ path whose number fails PathNumber is Unknown rather than a read from offset
        // 0.
        return offset ? TBridgeRequest{TBridgeRequestKind::Result, {}, 0, *offset}
                      : TBridgeRequest{TBridgeRequestKind::Unknown, {}};
    }
    if (rest == "close") {
        return {TBridgeRequestKind::Close, {}};
    }
    if (rest == "error") {
        return {TBridgeRequestKind::ScriptError, {}};
    }
    return {TBridgeRequestKind::Unknown, {}};
}

bool IsTrustedBridgeRequest(std::string_view viewUri, const std::optional<std::string>& origin,
                            std::string_view url) {
    // Both the view and the request must have the qmp: scheme in any letter case, and a request
    // without an Origin header is refused.
    if (!StartsWithNoCase(viewUri, "qmp:") || !StartsWithNoCase(url, "qmp:") || !origin) {
        return false;
    }
    const std::string_view own = OriginOf(url);
    return !own.empty() && own.size() == origin->size() && StartsWithNoCase(*origin, own);
}

std::optional<std::vector<TJsVariant>>
ParseJsArguments(std::string_view json, std::map<std::size_t, std::u16string>* staged) {
    return TJsonReader(json, staged).Arguments();
}

std::string JsValueToJson(const TJsVariant& value) {
    switch (value.Type) {
    // Empty is undefined, answered as an empty body.
    case TJsVarType::Empty:
        return {};
    case TJsVarType::Null:
        return "null";
    case TJsVarType::Bool:
        return value.BoolValue ? "true" : "false";
    case TJsVarType::Int:
        return std::to_string(value.IntValue);
    case TJsVarType::Double:
        // NaN and the infinities use the same one-string array form the reader accepts, so they
        // round-trip.
        if (std::isnan(value.DoubleValue)) {
            return "[\"NaN\"]";
        }
        if (std::isinf(value.DoubleValue)) {
            return value.DoubleValue > 0 ? "[\"Infinity\"]" : "[\"-Infinity\"]";
        }
        return Utf16ToUtf8(JsNumberToText(value.DoubleValue));
    case TJsVarType::String:
        return JsonString(value.StrValue);
    }
    // Reached only for a type value outside the enumerators.
    return {};
}

// For "foo" the message reads: Object doesn't support property or method 'foo'.
std::u16string UnknownMemberMessage(std::u16string_view name) {
    std::u16string message = u"Object doesn't support property or method '";
    message.append(name);
    message.push_back(u'\'');
    return message;
}

TBridgeAnswer AnswerExternalCall(const TBrowserJs& javaScript, IBrowserHost* browser,
                                 std::u16string_view name, std::string_view jsonArguments) {
    // No staged texts and no long result: every argument and result travels inside this one
    // request.
    return RunCall(javaScript, browser, name, jsonArguments, nullptr, nullptr);
}

TBridgeAnswer TBridgeSession::Call(const TBrowserJs& javaScript, IBrowserHost* browser,
                                   std::u16string_view name, std::string_view jsonArguments) {
    // The previous long result is freed first, so after a new call its remaining pieces can no
    // longer be fetched.
    std::u16string().swap(FResult);
    // Whatever the call's outcome, its staged texts go with it.
    std::map<std::size_t, std::u16string> texts;
    // Each slot's text is reserved at its counted size and built once; every piece body is freed
    // as soon as it is appended, which keeps the pieces and the text from being held in full at
    // the same time.
    for (auto& [slot, staged] : FStaged) {
        std::u16string& text = texts[slot];
        text.reserve(staged.Units);
        AdviseHugePagesInside(text.data(), text.capacity() * sizeof(char16_t));
        for (auto& [json, body] : staged.Pieces) {
            if (json) {
                // AddText stores a JSON piece only after WholeString has read it, so this read is
                // relied on to succeed.
                text.append(*TJsonReader(body, nullptr).WholeString());
            } else {
                AppendUtf8AsUtf16(text, body);
            }
            std::string().swap(body);
        }
    }
    // Staging is cleared before the call runs, so pieces never carry over to a later call,
    // whatever its outcome.
    FStaged.clear();
    // Slot texts the arguments never name are dropped when texts goes out of scope on return.
    return RunCall(javaScript, browser, name, jsonArguments, &texts, &FResult);
}

TBridgeAnswer TBridgeSession::AddText(std::size_t slot, std::size_t offset, bool json,
                                      std::string body) {
    // operator[] creates the slot when it is missing; a missing slot has zero units, so only
    // offset 0 can start it.
    TStagedText& staged = FStaged[slot];
    // With 2097152 units sent, the next piece must come with offset 2097152; any other offset, or
    // an unreadable JSON piece, drops the whole slot.
    if (offset == 0) {
        staged = {};
    } else if (offset != staged.Units) {
        FStaged.erase(slot);
        return {500, "A piece of a long argument is out of order."};
    }
    if (json) {
        const auto piece = TJsonReader(body, nullptr).WholeString();
        if (!piece) {
            FStaged.erase(slot);
            return {500, "The arguments of the call cannot be read."};
        }
        staged.Units += piece->size();
    } else {
        // Units counts UTF-16 units of the decoded text, the same measure the script uses for its
        // offsets.
        staged.Units += Utf16LengthOfUtf8(body);
    }
    staged.Pieces.emplace_back(json, std::move(body));
    // The default answer is status 200 with an empty body.
    return {};
}

TBridgeAnswer TBridgeSession::ResultPiece(std::size_t offset) {
    // This also answers 500 when no long result is held; offsets are not required to follow each
    // other, any offset below the length is served.
    if (offset >= FResult.size()) {
        return {500, "No result is waiting to be read."};
    }
    std::size_t end = std::min(FResult.size(), offset + kBridgePieceUnits);
    // A surrogate pair stays in one piece, so that both pieces are text UTF-8 can carry.
    if (end < FResult.size() && IsHighSurrogate(FResult[end - 1]) && IsLowSurrogate(FResult[end]) &&
        end - 1 > offset) {
        --end;
    }
    const std::u16string_view piece = std::u16string_view(FResult).substr(offset, end - offset);
    TBridgeAnswer answer;
    // A piece that UTF-8 cannot carry is sent as 'j' plus a JSON string, any other as 's' plus its
    // UTF-8 text.
    if (HasUnpairedSurrogate(piece)) {
        answer.Body = std::string(1, 'j').append(JsonString(piece));
    } else {
        answer.Body.reserve(piece.size() + 1);
        answer.Body.push_back('s');
        AppendUtf16AsUtf8(answer.Body, piece);
    }
    // The result is freed after its last piece, so reading it again answers 500.
    if (end == FResult.size()) {
        std::u16string().swap(FResult);
    }
    return answer;
}

TWireAnswer AnswerWireCall(const TBrowserJs& javaScript, IBrowserHost* browser,
                           std::u16string_view name, std::string_view jsonArguments,
                           std::map<std::size_t, std::u16string> texts) {
    // texts is owned here, and the reader moves each [SLOT] text out of it.
    TCallOutcome outcome = RunCallValue(javaScript, browser, name, jsonArguments, &texts);
    TWireAnswer answer;
    if (outcome.Failed) {
        answer.Header.Failed = true;
        answer.Bytes = Utf16ToUtf8(outcome.Message);
    } else if (outcome.Value.Type == TJsVarType::String &&
               outcome.Value.StrValue.size() > kBridgeInlineUnits) {
        std::u16string& text = outcome.Value.StrValue;
        // One pass both shows whether UTF-8 can carry the text and gives its exact size for the
        // reservation; 100000 ASCII units give 100000 bytes.
        if (const auto length = Utf8Length(text)) {
            // The engine's UTF-8 decoder makes the string with one allocation, narrow where
            // every unit allows; its own interface would copy a UTF-16 text twice.
            answer.Header.Kind = TWireAnswerKind::Utf8Text;
            answer.Bytes.reserve(*length);
            AdviseHugePagesInside(answer.Bytes.data(), answer.Bytes.capacity());
            AppendUtf16AsUtf8(answer.Bytes, text);
        } else {
            answer.Header.Kind = TWireAnswerKind::Utf16Text;
            answer.Text16 = std::move(text);
        }
    } else {
        answer.Bytes = JsValueToJson(outcome.Value);
    }
    // Header.Bytes is a byte count, so UTF-16 text counts two bytes per unit.
    answer.Header.Bytes = answer.Header.Kind == TWireAnswerKind::Utf16Text
                              ? answer.Text16.size() * sizeof(char16_t)
                              : answer.Bytes.size();
    return answer;
}

// The result looks like
// {"names":["a","b"],"prefix":"/.quillmark-host/","inlineUnits":65536,"pieceUnits":2097152,"host":...,"reportErrors":false}.
// Names follow the order of JsFunctions and are escaped by JsonString, while the prefix and host
// property are written between quotes unescaped.
std::string BridgeScriptConfig(bool reportScriptErrors) {
    std::string config = "{\"names\":[";
    for (std::size_t i = 0; i < JsFunctions.size(); ++i) {
        if (i > 0) {
            config.push_back(',');
        }
        config.append(JsonString(JsFunctions[i].Name));
    }
    config.append("],\"prefix\":\"");
    config.append(kBridgePathPrefix);
    config.append("\",\"inlineUnits\":");
    config.append(std::to_string(kBridgeInlineUnits));
    config.append(",\"pieceUnits\":");
    config.append(std::to_string(kBridgePieceUnits));
    config.append(",\"host\":\"");
    config.append(kBridgeHostProperty);
    config.append("\",\"reportErrors\":");
    config.append(reportScriptErrors ? "true" : "false");
    config.push_back('}');
    return config;
}

} // namespace Quillmark::Shared
