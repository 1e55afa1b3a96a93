#pragma once

#include "shared/FolderArchive.h"
#include "shared/IniFile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GFileMonitor GFileMonitor;

// An author's preview: the runtime without an attached archive, started by `quillmark-pack
// preview DIR`, reads the publication from DIR through the same archive interface as a packed
// book, and reloads the page when a file below DIR changes.
namespace Quillmark::Gtk {

// The environment variable that names the folder; a runtime that carries a publication never
// reads it.
inline constexpr const char* kPreviewVariable = "QUILLMARK_PREVIEW";

class TPreview {
public:
    // The preview of folder; throws Platform::EZipError when it is not a readable folder.
    explicit TPreview(const std::string& folder);
    ~TPreview();
    TPreview(const TPreview&) = delete;
    TPreview& operator=(const TPreview&) = delete;

    const Platform::IArchive& Archive() const { return FArchive; }
    const Platform::TMemIniFile& Settings() const { return FSettings; }
    // Where the pages' files go: the per-user folder named after DIR, never DIR itself, so
    // that a page writing a file does not reload itself.
    std::u16string PageFilesFolder(std::u16string_view userDataHome) const;

    // Calls changed (on the main loop, a moment after the last of a burst of changes) once the
    // folder has been scanned again.
    void Watch(std::function<void()> changed);

private:
    void WatchFolder(const std::string& path);
    static void OnChanged(GFileMonitor* monitor, void* file, void* other, int event,
                          TPreview* self);
    static int OnSettled(TPreview* self);

    Platform::TFolderArchive FArchive;
    Platform::TMemIniFile FSettings;
    std::vector<GFileMonitor*> FMonitors;
    std::function<void()> FChanged;
    unsigned FPending = 0;
};

} // namespace Quillmark::Gtk
