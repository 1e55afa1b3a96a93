/*
 * Tests TGioShell's Open, Exec and Explore, and the TSysUtils wrappers over them, against a fake
 * desktop. The desktop is a temporary tree with a desktop entry whose command is a recording shell
 * script, plus a mimeapps.list that makes it the default for text/plain and folders.
 * GioShell.InAFreshProcess builds that tree, then reruns this binary limited to GioShellInChild.*,
 * with the XDG variables pointed at the tree and the bus and display variables removed. The parent
 * passes only if the child passes with nothing skipped or failed. Each child test waits for the
 * file the launched script writes; the Explore tests add a private D-Bus with a fake file manager.
 */
#include "platform/gio/GioShell.h"
#include "shared/SysUtils.h"
#include "shared/Text.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// GIO reads the XDG folders once per process and keeps them, so the tests that use a fake
// default handler run in a fresh child of this test binary (GioShellInChild), whose environment
// points GIO at a temporary desktop entry. GioShell.InAFreshProcess starts that child.

using Quillmark::Platform::TGioShell;
using Quillmark::Shared::TSysUtils;
using Quillmark::Shared::Utf16ToUtf8;
using Quillmark::Shared::Utf8ToUtf16;
namespace fs = std::filesystem;

namespace {

// Marks the child process and carries the root of the fake desktop; set only by InAFreshProcess.
constexpr const char* kChildVariable = "QM_GIO_SHELL_CHILD";

std::u16string U16(const std::string& text) {
    return Utf8ToUtf16(text);
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A script that writes its arguments, one a line, to record; the file appears whole.
void WriteRecorder(const fs::path& script, const fs::path& record) {
    // The script writes to record.part and then renames it, so WaitForRecord never reads a
    // half-written file. printf '%s\n' puts each argument on its own line and, with no arguments,
    // prints one empty line.
    WriteText(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part' && mv '" +
                          record.string() + ".part' '" + record.string() + "'\n");
    // owner_all makes the script executable, which both the desktop entry and Exec need.
    fs::permissions(script, fs::perms::owner_all);
}

// The fixture of the child: the fake viewer is the default handler of text and folders.
void MakeDesktop(const fs::path& root) {
    // "viewer dir", "tool dir" and "my docs" contain spaces, so quoting of paths in the entry's
    // command and in arguments is exercised. The command passes %f, a single local file path.
    const fs::path viewerDir = root / "viewer dir";
    fs::create_directories(viewerDir);
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "tool dir");
    fs::create_directories(root / "my docs" / "inner");
    WriteRecorder(viewerDir / "viewer.sh", root / "viewer.record");
    WriteRecorder(root / "tool dir" / "record args.sh", root / "tool.record");
    WriteText(root / "my docs" / "report.txt", "text\n");
    WriteText(root / "data" / "applications" / "qm-fake-viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake Viewer\nExec=\"" +
                  (viewerDir / "viewer.sh").string() +
                  "\" %f\nMimeType=text/plain;inode/directory;\nTerminal=false\n");
    // Found through XDG_CONFIG_HOME; it makes the fake viewer the default for text/plain and
    // inode/directory.
    WriteText(root / "config" / "mimeapps.list",
              "[Default Applications]\ntext/plain=qm-fake-viewer.desktop\n"
              "inode/directory=qm-fake-viewer.desktop\n");
}

class TTempDir : public Quillmark::Testing::TTempDir {
public:
    // A temporary folder named with the prefix "qm-gioshell".
    TTempDir() : Quillmark::Testing::TTempDir("qm-gioshell") {}
};

class GioShellInChild : public testing::Test {
protected:
    void SetUp() override {
        // Outside the child the variable is unset, so every test of this fixture is skipped.
        // Inside, old records are removed so each test waits only for its own.
        const char* root = std::getenv(kChildVariable);
        if (root == nullptr) {
            GTEST_SKIP() << "runs inside GioShell.InAFreshProcess";
        }
        FRoot = root;
        fs::remove(FRoot / "viewer.record");
        fs::remove(FRoot / "tool.record");
    }

    // The launched handler runs on its own; this waits (boundedly) for what it recorded,
    // running the main context meanwhile for the replies of the bus.
    std::optional<std::string> WaitForRecord(const std::string& name) {
        // Up to 2000 tries of 10 ms, about 20 seconds. Each try first drains the pending
        // main-context events without blocking.
        const fs::path record = FRoot / name;
        for (int i = 0; i < 2000; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (fs::exists(record)) {
                return ReadText(record);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    fs::path FRoot;
    TGioShell FShell;
};

// A fake file manager on a private session bus.
class TFakeFileManager {
public:
    // Connects to address as a bus client and registers ShowItems(as, s) at
    // /org/freedesktop/FileManager1. Only then does it request the name
    // org.freedesktop.FileManager1, so no call can arrive before the handler exists. With fail,
    // every call is answered with an error.
    explicit TFakeFileManager(const char* address, bool fail) : FFail(fail) {
        FConnection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        FInfo = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            &TFakeFileManager::OnCall, nullptr, nullptr, {}};
        FObject = g_dbus_connection_register_object(FConnection, "/org/freedesktop/FileManager1",
                                                    FInfo->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            FConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }
    TFakeFileManager(const TFakeFileManager&) = delete;
    TFakeFileManager& operator=(const TFakeFileManager&) = delete;
    // Unregisters the object, then closes and releases the connection, which gives up the name.
    ~TFakeFileManager() {
        g_dbus_connection_unregister_object(FConnection, FObject);
        g_dbus_connection_close_sync(FConnection, nullptr, nullptr);
        g_object_unref(FConnection);
        g_dbus_node_info_unref(FInfo);
    }

    // The URI list of each ShowItems call, in arrival order.
    std::vector<std::vector<std::string>> Calls;

private:
    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        // The call is recorded before the reply is sent, so even the failing manager's calls are
        // counted.
        auto* manager = static_cast<TFakeFileManager*>(self);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> call;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) {
            call.emplace_back(uri);
        }
        g_variant_iter_free(uris);
        manager->Calls.push_back(call);
        if (manager->FFail) {
            g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_FAILED,
                                                          "cannot show");
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    bool FFail;
    GDBusConnection* FConnection = nullptr;
    GDBusNodeInfo* FInfo = nullptr;
    guint FObject = 0;
};

std::string FileUri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri;
    g_free(uri);
    return result;
}

} // namespace

TEST(GioShell, InAFreshProcess) {
    // The child skips this test, otherwise it would start another child.
    if (std::getenv(kChildVariable) != nullptr) {
        GTEST_SKIP() << "already the child";
    }
    TTempDir dir;
    MakeDesktop(dir.Path());

    gchar** env = g_get_environ();
    env = g_environ_setenv(env, kChildVariable, dir.Path().c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_DATA_HOME", (dir.Path() / "data").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CONFIG_HOME", (dir.Path() / "config").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CONFIG_DIRS", (dir.Path() / "config").c_str(), TRUE);
    // No real desktop: no session bus, no display, no desktop-specific defaults.
    env = g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS");
    env = g_environ_unsetenv(env, "DISPLAY");
    env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
    env = g_environ_unsetenv(env, "XDG_CURRENT_DESKTOP");
    // /proc/self/exe names this binary; g_spawn_sync runs it with the prepared environment,
    // collects stdout and stderr and waits.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()),
                               const_cast<char*>("--gtest_filter=GioShellInChild.*"), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  &out, &err, &status, &error);
    g_strfreev(env);
    const std::string spawnError = error != nullptr ? error->message : "";
    if (error != nullptr) {
        g_error_free(error);
    }
    ASSERT_TRUE(ran) << spawnError;
    const std::string output = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
    g_free(out);
    g_free(err);
    // The child must exit cleanly, print the "[  PASSED  ]" summary and report nothing SKIPPED or
    // FAILED. A child that skipped its tests because the variable was missing therefore fails
    // here.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
}

// The handler receives the document's path through %f.
TEST_F(GioShellInChild, OpensADocumentWithItsDefaultHandler) {
    const fs::path document = FRoot / "my docs" / "report.txt";
    ASSERT_TRUE(FShell.Open(U16(document.string())));
    EXPECT_EQ(WaitForRecord("viewer.record"), document.string() + "\n");
}

TEST_F(GioShellInChild, OpensAFolderWithItsDefaultHandler) {
    const fs::path folder = FRoot / "my docs";
    // A folder goes to the inode/directory handler, here the same fake viewer.
    ASSERT_TRUE(TSysUtils::ShellOpen(&FShell, U16(folder.string())));
    EXPECT_EQ(WaitForRecord("viewer.record"), folder.string() + "\n");
}

// The current folder is restored before the assertion, so Open must resolve "../report.txt"
// against the folder current at the call. A file URI of the same document must reach the handler
// as the same local path.
TEST_F(GioShellInChild, RelativePathsAndFileUrisNameTheSameDocument) {
    const fs::path document = FRoot / "my docs" / "report.txt";
    const fs::path old = fs::current_path();
    fs::current_path(FRoot / "my docs" / "inner");
    const bool opened = FShell.Open(u"../report.txt");
    fs::current_path(old);
    ASSERT_TRUE(opened);
    EXPECT_EQ(WaitForRecord("viewer.record"), document.string() + "\n");

    fs::remove(FRoot / "viewer.record");
    ASSERT_TRUE(FShell.Open(U16(FileUri(document))));
    EXPECT_EQ(WaitForRecord("viewer.record"), document.string() + "\n");
}

// False for a missing path or URI, an empty string, a path with an embedded NUL, an Exec of a
// missing program, and an Explore of a missing file.
TEST_F(GioShellInChild, NothingToOpenIsFalse) {
    EXPECT_FALSE(FShell.Open(U16((FRoot / "no such file.txt").string())));
    EXPECT_FALSE(FShell.Open(U16(FileUri(FRoot / "no such file.txt"))));
    EXPECT_FALSE(FShell.Open(u""));
    EXPECT_FALSE(FShell.Open(U16((FRoot / "my docs").string()) + u'\0' + u"x"));
    EXPECT_FALSE(FShell.Exec(U16((FRoot / "missing tool").string()), u"a b"));
    EXPECT_FALSE(FShell.Explore(U16((FRoot / "no such file.txt").string())));
}

TEST_F(GioShellInChild, StartsProgramsDirectlyWithShellSplitArguments) {
    // QuoteArgument wraps the path with its apostrophe. The parameters are then split by shell
    // rules: double quotes keep "two words" together and a backslash escapes the space. Opening
    // the executable itself runs it with no arguments.
    const std::u16string program = U16((FRoot / "tool dir" / "record args.sh").string());
    const std::string document = (FRoot / "my docs" / "it's here.txt").string();
    const std::u16string parameters =
        TSysUtils::QuoteArgument(U16(document)) + u" -x \"two words\" back\\ slash";
    ASSERT_TRUE(TSysUtils::ShellExec(&FShell, program, parameters));
    EXPECT_EQ(WaitForRecord("tool.record"), document + "\n-x\ntwo words\nback slash\n");

    fs::remove(FRoot / "tool.record");
    ASSERT_TRUE(FShell.Open(program));
    EXPECT_EQ(WaitForRecord("tool.record"), "\n"); // printf with no arguments prints one line

    // An unbalanced quote is refused before anything starts.
    fs::remove(FRoot / "tool.record");
    EXPECT_FALSE(FShell.Exec(program, u"'unbalanced"));
    EXPECT_FALSE(fs::exists(FRoot / "tool.record"));
}

TEST_F(GioShellInChild, ExecOfADocumentOpensItWithoutTheParameters) {
    // A document given to Exec is opened with its default handler, and "--ignored" never reaches
    // it.
    const fs::path document = FRoot / "my docs" / "report.txt";
    ASSERT_TRUE(FShell.Exec(U16(document.string()), u"--ignored"));
    EXPECT_EQ(WaitForRecord("viewer.record"), document.string() + "\n");
}

TEST_F(GioShellInChild, ExploreWithoutASessionBusOpensTheFolder) {
    // The child has no DBUS_SESSION_BUS_ADDRESS, so Explore of a file opens its containing folder
    // with the folder handler.
    const fs::path document = FRoot / "my docs" / "report.txt";
    ASSERT_TRUE(TSysUtils::ShellExplore(&FShell, U16(document.string())));
    EXPECT_EQ(WaitForRecord("viewer.record"), (FRoot / "my docs").string() + "\n");
}

TEST_F(GioShellInChild, ExploreAsksTheFileManagerToShowTheItem) {
    // GTestDBus starts a private bus and points this process's session bus address at it.
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    const fs::path document = FRoot / "my docs" / "report.txt";
    const fs::path folder = FRoot / "my docs" / "inner";
    {
        TFakeFileManager manager(g_test_dbus_get_bus_address(bus), false);
        // Explore returns before the file manager answers. The file is shown by its own URI, and a
        // folder with a trailing slash by its URI without the slash.
        ASSERT_TRUE(FShell.Explore(U16(document.string())));
        ASSERT_TRUE(FShell.Explore(U16(folder.string() + "/")));
        // Runs the main context so both asynchronous calls are sent and dispatched, waiting at
        // most about 20 seconds.
        for (int i = 0; i < 2000 && manager.Calls.size() < 2; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(manager.Calls,
                  (std::vector<std::vector<std::string>>{{FileUri(document)}, {FileUri(folder)}}));
        // Give the replies their turn, so that nothing falls back to opening the folder.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_FALSE(fs::exists(FRoot / "viewer.record"));
    }
    {
        // A file manager that answers with an error: the folder is opened instead.
        TFakeFileManager failing(g_test_dbus_get_bus_address(bus), true);
        ASSERT_TRUE(FShell.Explore(U16(document.string())));
        EXPECT_EQ(WaitForRecord("viewer.record"), (FRoot / "my docs").string() + "\n");
        EXPECT_EQ(failing.Calls.size(), 1u);
    }
    {
        // A bus without a file manager.
        fs::remove(FRoot / "viewer.record");
        ASSERT_TRUE(FShell.Explore(U16(document.string())));
        EXPECT_EQ(WaitForRecord("viewer.record"), (FRoot / "my docs").string() + "\n");
    }
    // Stops the private bus and releases it.
    g_test_dbus_down(bus);
    g_object_unref(bus);
}
