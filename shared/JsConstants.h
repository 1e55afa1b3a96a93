/*
 * Pairs each function that scripts may call on window.external with the number the engine
 * dispatches on. JsFunctions holds all sixteen constants, each once, in rising ID order with
 * SayHello last. The IDs are not table positions, since the last one is 9999, so finding a
 * function means walking the table and comparing names or numbers. A new function needs a new
 * constant and a new row, and the array's declared size must grow with them.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Quillmark::Shared {

// One function of window.external: the number the engine dispatches on and the name scripts call.
struct TJsFunction {
    // Distinct in every row, so one number names exactly one function.
    std::int32_t ID;
    // Views u"" literals with static storage, so the table stays valid for the whole run.
    std::u16string_view Name;
};

inline constexpr std::int32_t JsWebFind = 1;
inline constexpr std::int32_t JsWebPreview = 2;
inline constexpr std::int32_t JsAppPlayWav = 3;
inline constexpr std::int32_t JsAppStopWav = 4;
inline constexpr std::int32_t JsAppOpenFile = 5;
inline constexpr std::int32_t JsAppParamStr = 6;
inline constexpr std::int32_t JsAppParamCount = 7;
inline constexpr std::int32_t JsAppIsRuntime = 8;
inline constexpr std::int32_t JsAppOpenFileWith = 9;
inline constexpr std::int32_t JsAppShellExec = 10;
inline constexpr std::int32_t JsAppReadFile = 11;
inline constexpr std::int32_t JsAppWriteFile = 12;
inline constexpr std::int32_t JsAppMinimize = 13;
inline constexpr std::int32_t JsAppRestore = 14;
inline constexpr std::int32_t JsAppFileExists = 15;
inline constexpr std::int32_t JsSayHello = 9999;

// The order is the search order of the name lookup.
inline constexpr std::array<TJsFunction, 16> JsFunctions = {{
    {JsWebFind, u"webFind"},
    {JsWebPreview, u"webPreview"},
    {JsAppPlayWav, u"appPlayWav"},
    {JsAppStopWav, u"appStopWav"},
    {JsAppOpenFile, u"appOpenFile"},
    {JsAppParamStr, u"appParamStr"},
    {JsAppParamCount, u"appParamCount"},
    {JsAppIsRuntime, u"appIsRuntime"},
    {JsAppOpenFileWith, u"appOpenFileWith"},
    {JsAppShellExec, u"appShellExec"},
    {JsAppReadFile, u"appReadFile"},
    {JsAppWriteFile, u"appWriteFile"},
    {JsAppMinimize, u"appMinimize"},
    {JsAppRestore, u"appRestore"},
    {JsAppFileExists, u"appFileExists"},
    {JsSayHello, u"SayHello"},
}};

} // namespace Quillmark::Shared
