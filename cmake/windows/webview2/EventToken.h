// WebView2.h names the header as the Windows SDK spells it; mingw-w64 spells it in lower case.
#include <eventtoken.h>
