#pragma once

#include "win32/Com.h"

#include <string>
#include <string_view>
#include <vector>

// The environment options and the custom scheme registration as plain COM objects: the SDK's
// own implementation (WebView2EnvironmentOptions.h) needs WRL.
namespace Quillmark::Win32 {

// A scheme registered for the process's pages: secure, with an authority ("qmp://site/..."), so
// that pages of one book share one origin and fetch and XHR work between them.
TComPtr<ICoreWebView2CustomSchemeRegistration> NewSchemeRegistration(std::u16string_view scheme);

// Options with the given browser arguments and schemes.
TComPtr<ICoreWebView2EnvironmentOptions>
NewEnvironmentOptions(std::u16string_view browserArguments,
                      std::vector<TComPtr<ICoreWebView2CustomSchemeRegistration>> schemes);

} // namespace Quillmark::Win32
