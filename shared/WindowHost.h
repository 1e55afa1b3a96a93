#pragma once

namespace Quillmark::Shared {

// The browser window that made a script call: the find bar and print preview act on it.
class IBrowserHost {
public:
    virtual ~IBrowserHost() = default;
    virtual void ShowFindBar() = 0;
    virtual void ShowPrintPreview() = 0;
};

// The program as a whole, for appMinimize and appRestore.
class IApplicationHost {
public:
    virtual ~IApplicationHost() = default;
    virtual void MinimizeApplication() = 0;
    virtual void RestoreApplication() = 0;
};

} // namespace Quillmark::Shared
