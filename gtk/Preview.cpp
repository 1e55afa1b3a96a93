/*
 * Serves a book from a plain folder and reloads it when files change. Construction reads the
 * settings entry through the folder archive. Watch then puts a GIO monitor on the folder and on
 * every non-link subfolder beneath it. Change events share one pending timeout, FPending; when it
 * fires, the archive is rescanned and the caller's callback runs. The destructor drops that
 * timeout and cancels every monitor, so no callback reaches a destroyed object.
 */
#include "gtk/Preview.h"

#include "runtime/ExeHtmlSite.h"
#include "shared/Streams.h"
#include "shared/Text.h"

#include <gio/gio.h>

#include <filesystem>

namespace Quillmark::Gtk {

namespace {

// Editors save in several steps (a temporary file, a rename): one reload for the lot.
constexpr unsigned kSettleMilliseconds = 150;

} // namespace

TPreview::TPreview(const std::string& folder) : FArchive(folder) {
    Shared::TMemoryStream entry;
    FArchive.ExtractToStream(Runtime::kSettingsEntry, entry);
    FSettings.LoadFromBytes(entry.Bytes());
}

TPreview::~TPreview() {
    if (FPending != 0) {
        g_source_remove(FPending);
    }
    for (GFileMonitor* monitor : FMonitors) {
        g_signal_handlers_disconnect_by_data(monitor, this);
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
    }
}

// For example, a home of "/data" and a folder "tale" give "/data/quillmark/tale/".
std::u16string TPreview::PageFilesFolder(std::u16string_view userDataHome) const {
    std::string name = std::filesystem::path(FArchive.Folder()).lexically_normal().filename();
    // A folder given as "." or with a trailing slash has no usable last part, so the absolute path
    // is tried; if that is still empty, "preview" is used.
    if (name.empty() || name == "." || name == "..") {
        name = std::filesystem::absolute(FArchive.Folder()).lexically_normal().filename();
    }
    std::u16string folder(userDataHome);
    if (!folder.empty() && folder.back() != u'/') {
        folder += u'/';
    }
    return folder + u"quillmark/" + Shared::Utf8ToUtf16(name.empty() ? "preview" : name) + u"/";
}

void TPreview::Watch(std::function<void()> changed) {
    FChanged = std::move(changed);
    WatchFolder(FArchive.Folder());
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(FArchive.Folder(), ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        // Linked folders are skipped, so the walk never follows a link into another tree.
        if (it->is_directory(kindError) && !it->is_symlink(kindError)) {
            WatchFolder(it->path().string());
        }
    }
}

void TPreview::WatchFolder(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileMonitor* monitor =
        g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(file);
    if (monitor == nullptr) {
        return;
    }
    g_signal_connect(monitor, "changed", G_CALLBACK(OnChanged), this);
    FMonitors.push_back(monitor);
}

void TPreview::OnChanged(GFileMonitor* /*monitor*/, void* file, void* /*other*/, int event,
                         TPreview* self) {
    if (event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN) {
        // A new folder is watched too, so that files put into it later count.
        char* path = g_file_get_path(G_FILE(file));
        if (path != nullptr && g_file_test(path, G_FILE_TEST_IS_DIR) &&
            !g_file_test(path, G_FILE_TEST_IS_SYMLINK)) {
            self->WatchFolder(path);
        }
        g_free(path);
    }
    // Attribute-only changes bring no reload.
    if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) {
        return;
    }
    // A timer already running absorbs the event, so a burst brings one rescan.
    if (self->FPending == 0) {
        self->FPending = g_timeout_add(kSettleMilliseconds, G_SOURCE_FUNC(OnSettled), self);
    }
}

int TPreview::OnSettled(TPreview* self) {
    // Cleared first, so a change made during the callback starts a new timer.
    self->FPending = 0;
    self->FArchive.Rescan();
    if (self->FChanged) {
        self->FChanged();
    }
    return G_SOURCE_REMOVE;
}

} // namespace Quillmark::Gtk
