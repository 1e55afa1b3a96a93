// The settings text: decoding, parsing and every query the runtime makes.
#include "shared/IniFile.h"

#include <string_view>

// Any input that loads must then survive every read the runtime makes; a rejected input simply
// ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark::Platform;
    TMemIniFile ini;
    try {
        ini.LoadFromBytes({data, size});
    } catch (const ESettingsError&) {
        return 0;
    }
    // Every read uses the one section the runtime reads.
    constexpr std::u16string_view section = u"Quillmark";
    for (const std::u16string_view key : {u"AppTheme", u"AppTitle", u"AppPassword", u"RootDirName",
                                          u"IndexPage", u"ExtractFileExts", u"ExecuteFileExts"}) {
        // Results are discarded; each key only exercises the reader for its own type, with a
        // default that shows when the key is absent.
        ini.ReadString(section, key, u"default");
    }
    for (const std::u16string_view key :
         {u"AppWindowWidth", u"AppWindowHeight", u"AppWindowStyle", u"AppBorderStyle",
          u"AppWindowMinWidth", u"AppWindowMaxWidth", u"AppWindowMinHeight", u"AppWindowMaxHeight",
          u"AppWindowOrder"}) {
        ini.ReadInteger(section, key, 7);
    }
    for (const std::u16string_view key :
         {u"UseTrayIcon", u"AppEscapeClose", u"HideJsErrors", u"AllowCopyText"}) {
        ini.ReadBool(section, key, true);
    }
    return 0;
}
