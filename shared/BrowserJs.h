#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

class IBrowserHost;

enum class TJsVarType { Empty, Null, Bool, Int, Double, String };

// One value crossing the script bridge, tagged with its type. Empty is JavaScript's undefined.
struct TJsVariant {
    TJsVarType Type = TJsVarType::Empty;
    bool BoolValue = false;
    std::int32_t IntValue = 0;
    double DoubleValue = 0;
    std::u16string StrValue;

    static TJsVariant Undefined() { return {}; }
    static TJsVariant Null() { return {TJsVarType::Null}; }
    static TJsVariant Bool(bool value) { return {TJsVarType::Bool, value}; }
    static TJsVariant Int(std::int32_t value) { return {TJsVarType::Int, false, value}; }
    static TJsVariant Double(double value) { return {TJsVarType::Double, false, 0, value}; }
    static TJsVariant String(std::u16string value) {
        return {TJsVarType::String, false, 0, 0, std::move(value)};
    }

    bool operator==(const TJsVariant&) const = default;
};

// The arguments of one call. As in the engine's argument block they are held in reverse order:
// the script's last argument is Args[0]. Named arguments do not exist here.
struct TJsParams {
    std::vector<TJsVariant> Args;

    std::size_t Count() const { return Args.size(); }
    // The argument at the position the script wrote it (0 = first); index < Count().
    const TJsVariant& ScriptArg(std::size_t index) const { return Args[Args.size() - 1 - index]; }

    static TJsParams FromScriptOrder(std::vector<TJsVariant> args);
    static TJsParams FromScriptOrder(std::initializer_list<TJsVariant> args) {
        return FromScriptOrder(std::vector<TJsVariant>(args));
    }
};

// Arguments of another type than the function expects never fail; they are converted as
// JavaScript would convert them:
// - to text (String(x)): undefined and null become the empty text, a Boolean "true"/"false",
//   a number its shortest JavaScript form (3 -> "3", 1.5 -> "1.5", 1e21 -> "1e+21");
// - to an integer: the low 16 bits, signed, of JavaScript's ToInt32 of the value (text is read
//   as a number, and text that is no number, undefined and null give 0; true gives 1);
// - to a flag: an integer by its low 16 bits (any value other than 0 is true), any other value
//   by JavaScript truthiness (null, undefined, 0, NaN and the empty text are false).
std::u16string JsToText(const TJsVariant& value);
std::int16_t JsToInt16(const TJsVariant& value);
bool JsToFlag(const TJsVariant& value);
// Number::toString for radix 10.
std::u16string JsNumberToText(double value);

// The window.external function table: lookup by name and dispatch. Holds no state.
class TBrowserJs {
public:
    // The ID of the first function whose name equals name with only A-Z folded; -1 for none.
    std::int32_t FunctionIDByName(std::u16string_view name) const;
    // The name of the function with that ID; the empty text for none.
    std::u16string FunctionNameByID(std::int32_t id) const;
    // Runs function funcID for the window browser (used by webFind and webPreview only; may be
    // null). varResult may be null; it is left untouched when the function has no result or does
    // nothing. An unknown funcID or a wrong argument count does nothing. Failures of the
    // main-window services propagate (EScriptError) for the caller to hand to the script.
    void ExecuteFunction(IBrowserHost* browser, std::int32_t funcID, const TJsParams& params,
                         TJsVariant* varResult) const;
};

} // namespace Quillmark::Shared
