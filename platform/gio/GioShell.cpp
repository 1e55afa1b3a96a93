#include "platform/gio/GioShell.h"

#include "shared/Text.h"

#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quillmark::Platform {

namespace {

struct TGFree {
    void operator()(void* p) const { g_free(p); }
};
struct TGObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct TGErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using TGChars = std::unique_ptr<gchar, TGFree>;
template <typename T> using TGObject = std::unique_ptr<T, TGObjectUnref>;
using TGError = std::unique_ptr<GError, TGErrorFree>;

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Only the bus daemon is asked before the request; a bus that does not answer quickly is
// treated as absent rather than holding the user interface.
constexpr int kBusTimeoutMs = 2000;

// What a target text names: a file-system entry (by its canonical absolute path) or a URI of
// another scheme.
struct TTarget {
    std::string Path;
    std::string Uri;
};

std::optional<std::string> Utf8(std::u16string_view text) {
    if (text.empty() || text.find(u'\0') != std::u16string_view::npos) {
        return std::nullopt;
    }
    return Shared::Utf16ToUtf8(text);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string CanonicalPath(const std::string& path) {
    // GFile resolves relative paths from the current folder and "." and ".." on the text.
    TGObject<GFile> file(g_file_new_for_path(path.c_str()));
    TGChars canonical(g_file_get_path(file.get()));
    return canonical ? std::string(canonical.get()) : path;
}

// An executable ELF file or "#!" script that this user may run; everything else goes to the
// default handler of its type, as a document does.
bool IsProgram(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        access(path.c_str(), X_OK) != 0) {
        return false;
    }
    std::array<char, 4> head{};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    const std::size_t got = std::fread(head.data(), 1, head.size(), file);
    std::fclose(file);
    return (got >= 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
           (got >= 2 && head[0] == '#' && head[1] == '!');
}

std::optional<TTarget> Resolve(const std::string& text) {
    if (Exists(text)) {
        return TTarget{CanonicalPath(text), {}};
    }
    TGChars scheme(g_uri_parse_scheme(text.c_str()));
    if (scheme) {
        if (g_ascii_strcasecmp(scheme.get(), "file") == 0) {
            TGChars path(g_filename_from_uri(text.c_str(), nullptr, nullptr));
            if (path && Exists(path.get())) {
                return TTarget{CanonicalPath(path.get()), {}};
            }
            return std::nullopt;
        }
        return TTarget{{}, text};
    }
    // A bare program name is looked for on the search path, as the shell finds programs.
    if (text.find('/') == std::string::npos) {
        TGChars found(g_find_program_in_path(text.c_str()));
        if (found && IsProgram(found.get())) {
            return TTarget{found.get(), {}};
        }
    }
    return std::nullopt;
}

bool LaunchDefault(const std::string& uri) {
    GError* raw = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    TGError error(raw);
    return launched;
}

bool LaunchDefaultForPath(const std::string& path) {
    TGChars uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri && LaunchDefault(uri.get());
}

bool Spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child: nothing to wait for or reap.
    const bool started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                       nullptr, nullptr, &raw);
    TGError error(raw);
    return started;
}

bool OpenTarget(const TTarget& target, const std::vector<std::string>& arguments) {
    if (!target.Uri.empty()) {
        return LaunchDefault(target.Uri);
    }
    if (IsProgram(target.Path)) {
        return Spawn(target.Path, arguments);
    }
    return LaunchDefaultForPath(target.Path);
}

std::optional<std::vector<std::string>> SplitArguments(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return std::vector<std::string>{}; // g_shell_parse_argv refuses an empty text
    }
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr)) {
        return std::nullopt;
    }
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);
    return arguments;
}

std::string ParentFolder(const std::string& path) {
    TGObject<GFile> file(g_file_new_for_path(path.c_str()));
    TGObject<GFile> parent(g_file_get_parent(file.get()));
    if (!parent) {
        return path; // the root holds itself
    }
    TGChars parentPath(g_file_get_path(parent.get()));
    return parentPath ? std::string(parentPath.get()) : path;
}

bool BusHasFileManager(GDBusConnection* bus) {
    const auto ask = [bus](const char* method, GVariant* parameters,
                           const GVariantType* replyType) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, parameters, replyType,
                                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
    };
    if (GVariant* reply =
            ask("NameHasOwner", g_variant_new("(s)", kFileManagerName), G_VARIANT_TYPE("(b)"))) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned) {
            return true;
        }
    }
    // Not running yet, but the bus can start it.
    GVariant* reply = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (reply == nullptr) {
        return false;
    }
    bool found = false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (!found && g_variant_iter_next(names, "&s", &name)) {
        found = g_strcmp0(name, kFileManagerName) == 0;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

void OnShowItemsDone(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    TGError error(raw);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    LaunchDefaultForPath(*folder);
}

} // namespace

bool TGioShell::Open(std::u16string_view path) {
    const auto text = Utf8(path);
    const auto target = text ? Resolve(*text) : std::nullopt;
    return target && OpenTarget(*target, {});
}

bool TGioShell::Exec(std::u16string_view path, std::u16string_view arguments) {
    const auto text = Utf8(path);
    const auto argumentList = SplitArguments(Shared::Utf16ToUtf8(arguments));
    const auto target = text ? Resolve(*text) : std::nullopt;
    return target && argumentList && OpenTarget(*target, *argumentList);
}

bool TGioShell::Explore(std::u16string_view path) {
    const auto text = Utf8(path);
    const auto target = text ? Resolve(*text) : std::nullopt;
    if (!target || target->Path.empty()) {
        return false;
    }
    const std::string folder = ParentFolder(target->Path);
    TGChars uri(g_filename_to_uri(target->Path.c_str(), nullptr, nullptr));
    TGObject<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!uri || !bus || !BusHasFileManager(bus.get())) {
        return LaunchDefaultForPath(folder);
    }
    const std::array<const gchar*, 2> uris = {uri.get(), nullptr};
    // Not waited for: a file manager that is being started may take a while to answer. Its
    // failure falls back to the folder when the main loop delivers the reply.
    g_dbus_connection_call(bus.get(), kFileManagerName, kFileManagerPath, kFileManagerName,
                           "ShowItems", g_variant_new("(^ass)", uris.data(), ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnShowItemsDone,
                           new std::string(folder));
    return true;
}

} // namespace Quillmark::Platform
