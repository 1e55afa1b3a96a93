/*
 * Converts values crossing the window.external bridge as JavaScript would and dispatches each
 * function ID to the browser or the active main window. ExecuteFunction reads arguments by script
 * position through ScriptArg, converts them with JsToText, JsToInt16 or JsToFlag, and writes
 * results only through SetResult, so a null varResult is allowed everywhere. The number helpers
 * follow ECMAScript's ToNumber on strings, ToInt32 and radix-10 Number::toString. TArgText keeps
 * text arguments as views into the caller's params, which must outlive their use.
 */
#include "shared/BrowserJs.h"

#include "shared/GlobalMainForm.h"
#include "shared/JsConstants.h"
#include "shared/MemoryAdvice.h"
#include "shared/Shell.h"
#include "shared/SoundPlayer.h"
#include "shared/Text.h"
#include "shared/WindowHost.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace Quillmark::Shared {

namespace {

std::u16string Ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// ECMAScript's StrWhiteSpaceChar: white space and line terminators.
bool IsJsSpace(char16_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Accumulates in a double, so long digit strings lose precision instead of overflowing; letters of
// either case count from 10 upward, so "ff" in radix 16 gives 255, while an empty string or any
// digit at or above radix gives nullopt.
std::optional<double> ParseUnsignedRadix(std::u16string_view digits, int radix) {
    if (digits.empty()) {
        return std::nullopt;
    }
    double value = 0;
    for (char16_t c : digits) {
        int digit = -1;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'z') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'Z') {
            digit = c - u'A' + 10;
        }
        if (digit < 0 || digit >= radix) {
            return std::nullopt;
        }
        value = value * radix + digit;
    }
    return value;
}

// ECMAScript's ToNumber applied to a string.
double JsTextToNumber(std::u16string_view text) {
    // Surrounding white space is ignored, and text that is empty or only white space gives 0.
    while (!text.empty() && IsJsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsJsSpace(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return 0;
    }
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The radix prefix is checked before any sign, so "-0x10" reaches the decimal scan and gives
    // NaN; size > 2 keeps "0x" alone out of this branch, and it too ends as NaN.
    if (text.size() > 2 && text[0] == u'0') {
        const char16_t prefix = AsciiLower(text[1]);
        const int radix = prefix == u'x' ? 16 : prefix == u'o' ? 8 : prefix == u'b' ? 2 : 0;
        if (radix != 0) {
            return ParseUnsignedRadix(text.substr(2), radix).value_or(nan);
        }
    }
    bool negative = false;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        text.remove_prefix(1);
    }
    if (text == u"Infinity") {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    // StrUnsignedDecimalLiteral: digits [. digits] [e [sign] digits], or . digits [exponent].
    std::string ascii;
    // ascii collects the accepted characters so from_chars sees plain ASCII; ".5" and "5." are
    // accepted, but "." alone has no mantissa digits and gives NaN.
    std::size_t i = 0;
    std::size_t mantissaDigits = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        ascii += char(text[i++]);
        ++mantissaDigits;
    }
    if (i < text.size() && text[i] == u'.') {
        ascii += '.';
        ++i;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            ascii += char(text[i++]);
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) {
        return nan;
    }
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ascii += 'e';
        ++i;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
            ascii += char(text[i++]);
        }
        std::size_t expDigits = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            ascii += char(text[i++]);
            ++expDigits;
        }
        if (expDigits == 0) {
            return nan;
        }
    }
    // Anything left over, such as "12px", makes the whole text NaN rather than a prefix value.
    if (i != text.size()) {
        return nan;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; JavaScript rounds to infinity or zero.
        const auto e = ascii.find('e');
        // Example: "1e400" becomes Infinity and "1e-400" becomes 0; the sign read earlier is
        // applied afterwards.
        const bool hugeExponent = e != std::string::npos && ascii[e + 1] != '-';
        value = hugeExponent ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != ascii.data() + ascii.size()) {
        return nan;
    }
    return negative ? -value : value;
}

// ECMAScript's ToInt32.
std::int32_t JsToInt32(double value) {
    // NaN and both infinities give 0; otherwise the value is truncated, reduced modulo 2^32 into
    // [0, 2^32) and read as signed: 4294967297 gives 1, -1 gives 4294967295 and then -1,
    // 2147483648 gives -2147483648.
    if (!std::isfinite(value)) {
        return 0;
    }
    double truncated = std::trunc(value);
    double modulo = std::fmod(truncated, 4294967296.0);
    if (modulo < 0) {
        modulo += 4294967296.0;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(modulo));
}

// Keeps the low 16 bits and reads them as signed: 70000 gives 4464 and 65535 gives -1.
std::int16_t Low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
}

void SetResult(TJsVariant* varResult, TJsVariant value) {
    if (varResult != nullptr) {
        *varResult = std::move(value);
    }
}

// Booleans are returned as Int 1 or 0, not as a Bool variant.
void SetBoolResult(TJsVariant* varResult, bool value) {
    SetResult(varResult, TJsVariant::Int(value ? 1 : 0));
}

// The text of an argument, not copied when it is text already: page texts can be tens of
// megabytes.
class TArgText {
public:
    // FConverted is declared before FText, so it is built first and the view can point into it;
    // for a String the view borrows value.StrValue instead.
    explicit TArgText(const TJsVariant& value)
        : FConverted(value.Type == TJsVarType::String ? std::u16string() : JsToText(value)),
          FText(value.Type == TJsVarType::String ? std::u16string_view(value.StrValue)
                                                 : std::u16string_view(FConverted)) {}
    // A copy's view would still point into the original's FConverted; the arg lambda can return by
    // value only through guaranteed copy elision.
    TArgText(const TArgText&) = delete;
    TArgText& operator=(const TArgText&) = delete;
    operator std::u16string_view() const { return FText; }

private:
    std::u16string FConverted;
    std::u16string_view FText;
};

} // namespace

// Example: script arguments (a, b, c) are stored as {c, b, a}, so ScriptArg(0) is a again; the
// elements are moved.
TJsParams TJsParams::FromScriptOrder(std::vector<TJsVariant> args) {
    return TJsParams{std::vector<TJsVariant>(std::make_move_iterator(args.rbegin()),
                                             std::make_move_iterator(args.rend()))};
}

std::u16string JsNumberToText(double value) {
    if (std::isnan(value)) {
        return u"NaN";
    }
    if (value == 0) {
        return u"0";
    }
    if (std::isinf(value)) {
        return value < 0 ? u"-Infinity" : u"Infinity";
    }
    if (value < 0) {
        return u"-" + JsNumberToText(-value);
    }
    // Shortest round-trip digits d.ddd and exponent: value = digits * 10^(n - k).
    char buffer[64];
    // The scientific format without a precision gives the shortest digits that read back to the
    // same double, such as "1.2345e+02" for 123.45.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, result.ptr - buffer);
    const auto ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::string_view expText = sci.substr(ePos + 1);
    if (!expText.empty() && expText.front() == '+') {
        expText.remove_prefix(1);
    }
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    // k is the digit count and n the decimal point's position after the first digit. Example:
    // 123.45 gives digits "12345", k 5, n 3, so the second branch writes "123.45"; 1500 gives
    // "15", k 2, n 4, and the first branch pads to "1500".
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    std::string text;
    if (k <= n && n <= 21) {
        text = digits + std::string(n - k, '0');
    } else if (0 < n && n <= 21) {
        text = digits.substr(0, n) + "." + digits.substr(n);
    } else if (-6 < n && n <= 0) {
        text = "0.";
        text.append(static_cast<std::size_t>(-n), '0');
        text += digits;
    } else {
        const int e = n - 1;
        text = digits.substr(0, 1);
        if (k > 1) {
            text += '.';
            text.append(digits, 1);
        }
        text += e < 0 ? "e-" : "e+";
        text += std::to_string(e < 0 ? -e : e);
    }
    return Ascii(text);
}

std::u16string JsToText(const TJsVariant& value) {
    switch (value.Type) {
    case TJsVarType::Empty:
    case TJsVarType::Null:
        return {};
    case TJsVarType::Bool:
        return value.BoolValue ? u"true" : u"false";
    case TJsVarType::Int:
        return Ascii(std::to_string(value.IntValue));
    case TJsVarType::Double:
        return JsNumberToText(value.DoubleValue);
    case TJsVarType::String:
        return value.StrValue;
    }
    return {};
}

// Example: Int 70000 gives 4464, Double 3.9 gives 3, String " 0x10 " gives 16 and String "abc"
// gives 0, since NaN maps to 0.
std::int16_t JsToInt16(const TJsVariant& value) {
    switch (value.Type) {
    case TJsVarType::Empty:
    case TJsVarType::Null:
        return 0;
    case TJsVarType::Bool:
        return value.BoolValue ? 1 : 0;
    case TJsVarType::Int:
        return Low16(value.IntValue);
    case TJsVarType::Double:
        return Low16(JsToInt32(value.DoubleValue));
    case TJsVarType::String:
        return Low16(JsToInt32(JsTextToNumber(value.StrValue)));
    }
    return 0;
}

bool JsToFlag(const TJsVariant& value) {
    switch (value.Type) {
    case TJsVarType::Empty:
    case TJsVarType::Null:
        return false;
    case TJsVarType::Bool:
        return value.BoolValue;
    case TJsVarType::Int:
        return Low16(value.IntValue) != 0;
    case TJsVarType::Double: {
        const double d = value.DoubleValue;
        // NaN and both zeros are false; whole doubles such as 65536.0 then follow the integer rule
        // and are false, while fractions such as 0.5 and infinities are true.
        if (std::isnan(d) || d == 0) {
            return false;
        }
        // Whole numbers follow the integer rule, whatever tag the engine gave them.
        if (std::isfinite(d) && std::trunc(d) == d) {
            return Low16(JsToInt32(d)) != 0;
        }
        return true;
    }
    case TJsVarType::String:
        // Any non-empty text is true, including "0" and "false".
        return !value.StrValue.empty();
    }
    return false;
}

std::int32_t TBrowserJs::FunctionIDByName(std::u16string_view name) const {
    for (const TJsFunction& function : JsFunctions) {
        if (AsciiEqualsIgnoreCase(function.Name, name)) {
            return function.ID;
        }
    }
    return -1;
}

std::u16string TBrowserJs::FunctionNameByID(std::int32_t id) const {
    for (const TJsFunction& function : JsFunctions) {
        if (function.ID == id) {
            return std::u16string(function.Name);
        }
    }
    return {};
}

void TBrowserJs::ExecuteFunction(IBrowserHost* browser, std::int32_t funcID,
                                 const TJsParams& params, TJsVariant* varResult) const {
    // mainForm is read once; each case that uses it checks it for null, so with no active main
    // window those functions do nothing and leave varResult alone.
    const std::size_t count = params.Count();
    TGlobalMainForm* mainForm = ActiveMainForm;
    // Passed straight into a call, the returned temporary lives until the end of that full
    // expression, so the view it yields stays valid for the call.
    auto arg = [&params](std::size_t index) { return TArgText(params.ScriptArg(index)); };

    switch (funcID) {
    case JsWebFind:
        if (browser != nullptr) {
            browser->ShowFindBar();
        }
        return;
    case JsWebPreview:
        if (browser != nullptr) {
            browser->ShowPrintPreview();
        }
        return;
    case JsAppPlayWav:
        if (mainForm != nullptr && (count == 1 || count == 2)) {
            const bool loop = count == 2 && JsToFlag(params.ScriptArg(1));
            mainForm->PlayWavSound(arg(0), loop);
        }
        return;
    case JsAppStopWav:
        if (mainForm != nullptr && mainForm->SoundPlayer() != nullptr) {
            mainForm->SoundPlayer()->Stop();
        }
        return;
    case JsAppOpenFile:
        if (mainForm != nullptr && count == 1) {
            mainForm->OpenFile(arg(0));
        }
        return;
    case JsAppParamStr:
        if (mainForm != nullptr && count == 1) {
            const std::vector<std::u16string>& commandLine = mainForm->CommandLine();
            // Element 0 of the command line is not counted as a parameter, so a list of three
            // gives 2 and an empty list 0.
            const int paramCount = commandLine.empty() ? 0 : int(commandLine.size()) - 1;
            const int index = JsToInt16(params.ScriptArg(0));
            // A negative index returns empty text and one past the last element leaves varResult
            // untouched. Example: with {p, a, b}, index 2 gives "b", index 0 gives "p" and index 3
            // gives nothing.
            if (index < 0) {
                SetResult(varResult, TJsVariant::String({}));
            } else if (index <= paramCount && index < int(commandLine.size())) {
                SetResult(varResult, TJsVariant::String(commandLine[index]));
            }
        }
        return;
    case JsAppParamCount:
        if (mainForm != nullptr) {
            const std::size_t size = mainForm->CommandLine().size();
            SetResult(varResult,
                      TJsVariant::String(Ascii(std::to_string(size == 0 ? 0 : size - 1))));
        }
        return;
    case JsAppIsRuntime:
        if (mainForm != nullptr) {
            SetBoolResult(varResult, mainForm->IsRuntime());
        }
        return;
    case JsAppOpenFileWith:
        if (mainForm != nullptr && count == 2) {
            mainForm->OpenFileWith(arg(0), arg(1));
        }
        return;
    case JsAppShellExec:
        // The target is the last argument the script passed, whatever came before it.
        if (mainForm != nullptr && count >= 1 && mainForm->Shell() != nullptr) {
            mainForm->Shell()->Open(JsToText(params.Args[0]));
        }
        return;
    case JsAppReadFile:
        if (mainForm != nullptr && count == 1) {
            std::u16string text = mainForm->ReadFile(arg(0));
            SetResult(varResult, TJsVariant::String(std::move(text)));
        }
        return;
    case JsAppWriteFile:
        if (mainForm != nullptr && count == 2) {
            mainForm->WriteFile(arg(0), arg(1));
        }
        return;
    case JsAppMinimize:
        if (mainForm != nullptr && mainForm->ApplicationHost() != nullptr) {
            mainForm->ApplicationHost()->MinimizeApplication();
        }
        return;
    case JsAppRestore:
        if (mainForm != nullptr && mainForm->ApplicationHost() != nullptr) {
            mainForm->ApplicationHost()->RestoreApplication();
        }
        return;
    case JsAppFileExists:
        if (mainForm != nullptr && count == 1) {
            SetBoolResult(varResult, mainForm->DoFileExists(arg(0)));
        }
        return;
    case JsSayHello:
        if (count == 1) {
            const TArgText name = arg(0);
            const std::u16string_view text = name;
            std::u16string hello;
            hello.reserve(text.size() + 7);
            // The reservation covers "Hello ", the name and "!" before the advice call, so the
            // appends need no reallocation and fill the advised buffer.
            AdviseHugePagesInside(hello.data(), hello.capacity() * sizeof(char16_t));
            hello.append(u"Hello ").append(text).push_back(u'!');
            SetResult(varResult, TJsVariant::String(std::move(hello)));
        } else {
            SetResult(varResult, TJsVariant::String(u"Hello!"));
        }
        return;
    default:
        return;
    }
}

} // namespace Quillmark::Shared
