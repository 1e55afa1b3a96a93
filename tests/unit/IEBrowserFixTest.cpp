/*
 * Tests TIEBrowserFix against an in-memory IRegistry and against a TRegistryStore file shared by
 * forked processes. Initialize is expected to write a DWORD 11001 under the browser emulation key
 * and a DWORD 1 under the GPU rendering key, each named after the program. Uninitialize is
 * expected to delete both names, even ones that were there before Initialize. GpuRendering reads
 * the GPU value back. Each case calls Initialize before Uninitialize on the same registry and
 * name.
 */
#include "shared/IEBrowserFix.h"
#include "platform/gio/RegistryStore.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

using namespace Quillmark::Shared;
using namespace Quillmark::Platform;

namespace {

// An in-memory registry in which chosen keys can neither be opened nor created.
class TMemoryRegistry final : public IRegistry {
public:
    // Key paths are lowercased before lookup, so paths differing only in ASCII case reach the same
    // key. A key in FBroken fails both opening and creating.
    bool EditKey(std::u16string_view path, bool create,
                 const std::function<void(TRegistryKey&)>& edit) override {
        const std::u16string key = AsciiLower(path);
        if (FBroken.count(key) != 0) {
            return false;
        }
        auto it = FKeys.find(key);
        if (it == FKeys.end()) {
            if (!create) {
                return false;
            }
            // A new key starts empty; edit runs on the stored key itself, so its writes persist in
            // FKeys.
            it = FKeys.emplace(key, TRegistryKey()).first;
        }
        edit(it->second);
        return true;
    }
    // Returns a copy of the value, or nullopt when the key or the name is missing; how names are
    // matched is left to TRegistryKey::FindValue.
    std::optional<TRegistryValue> ReadValue(std::u16string_view path,
                                            std::u16string_view name) override {
        const auto it = FKeys.find(AsciiLower(path));
        if (it == FKeys.end() || it->second.FindValue(name) == nullptr) {
            return std::nullopt;
        }
        return *it->second.FindValue(name);
    }
    std::map<std::u16string, TRegistryKey> FKeys;
    std::set<std::u16string> FBroken;
};

// Yields nullopt both for a missing value and for one that AsDword does not accept, such as a
// binary value.
std::optional<std::uint32_t> Read(IRegistry& registry, std::u16string_view key,
                                  std::u16string_view name) {
    const auto value = registry.ReadValue(key, name);
    return value ? value->AsDword() : std::nullopt;
}

// The names include a space and a non-ASCII letter, so the value name is used as given rather than
// limited to simple file names.
TEST(IEBrowserFix, WritesBothValuesNamedAfterTheProgramAndDeletesThem) {
    for (const std::u16string_view name : {u"Book.exe", u"Other Copy", u"caf\u00E9.bin"}) {
        TMemoryRegistry registry;
        TIEBrowserFix::Initialize(registry, name);
        EXPECT_EQ(Read(registry, kFeatureBrowserEmulationKey, name), 11001u);
        EXPECT_EQ(Read(registry, kFeatureGpuRenderingKey, name), 1u);
        EXPECT_EQ(TIEBrowserFix::GpuRendering(registry, name), 1u);
        TIEBrowserFix::Uninitialize(registry, name);
        EXPECT_FALSE(registry.ReadValue(kFeatureBrowserEmulationKey, name).has_value());
        EXPECT_FALSE(registry.ReadValue(kFeatureGpuRenderingKey, name).has_value());
        EXPECT_FALSE(TIEBrowserFix::GpuRendering(registry, name).has_value());
    }
}

// The test writes "BOOK.EXE" and reads "Book.exe" back as 9000, so it expects value names to match
// regardless of case and Initialize to leave an existing value as it is.
TEST(IEBrowserFix, KeepsAValueThatWasThereBeforeAndDeletesItAtTheEnd) {
    TMemoryRegistry registry;
    registry.EditKey(kFeatureBrowserEmulationKey, true, [](TRegistryKey& key) {
        key.WriteValue(u"BOOK.EXE", TRegistryValue::Dword(9000));
        key.WriteValue(u"Neighbour.exe", TRegistryValue::Dword(7000));
    });
    registry.EditKey(kFeatureGpuRenderingKey, true, [](TRegistryKey& key) {
        key.WriteValue(u"Book.exe", {kRegBinary, {1, 2, 3}}); // another type is kept as well
    });
    TIEBrowserFix::Initialize(registry, u"Book.exe");
    EXPECT_EQ(Read(registry, kFeatureBrowserEmulationKey, u"Book.exe"), 9000u);
    EXPECT_EQ(registry.ReadValue(kFeatureGpuRenderingKey, u"Book.exe")->Data.size(), 3u);
    // The kept value is binary, so GpuRendering reports nothing rather than 1.
    EXPECT_FALSE(TIEBrowserFix::GpuRendering(registry, u"Book.exe").has_value());

    TIEBrowserFix::Uninitialize(registry, u"Book.exe");
    EXPECT_FALSE(registry.ReadValue(kFeatureBrowserEmulationKey, u"Book.exe").has_value());
    EXPECT_FALSE(registry.ReadValue(kFeatureGpuRenderingKey, u"Book.exe").has_value());
    EXPECT_EQ(Read(registry, kFeatureBrowserEmulationKey, u"Neighbour.exe"), 7000u);
}

// Both starts share one set of names, so the first Uninitialize already removes what the second
// start relied on.
TEST(IEBrowserFix, TheFirstInstanceToEndDeletesTheValuesOfBoth) {
    TMemoryRegistry registry;
    TIEBrowserFix::Initialize(registry, u"Book.exe");
    TIEBrowserFix::Initialize(registry, u"Book.exe");
    TIEBrowserFix::Uninitialize(registry, u"Book.exe");
    EXPECT_FALSE(registry.ReadValue(kFeatureGpuRenderingKey, u"Book.exe").has_value());
    TIEBrowserFix::Uninitialize(registry, u"Book.exe"); // the second finds nothing to delete
    EXPECT_FALSE(registry.ReadValue(kFeatureBrowserEmulationKey, u"Book.exe").has_value());
}

TEST(IEBrowserFix, AKeyThatCannotBeCreatedDoesNotStopTheOther) {
    TMemoryRegistry registry;
    // Only the emulation key is broken; the GPU key must still be written and later deleted.
    registry.FBroken.insert(AsciiLower(kFeatureBrowserEmulationKey));
    TIEBrowserFix::Initialize(registry, u"Book.exe");
    EXPECT_EQ(Read(registry, kFeatureGpuRenderingKey, u"Book.exe"), 1u);
    TIEBrowserFix::Uninitialize(registry, u"Book.exe");
    EXPECT_FALSE(registry.ReadValue(kFeatureGpuRenderingKey, u"Book.exe").has_value());
}

TEST(IEBrowserFix, ProgramsStartingAndEndingTogetherKeepTheStoreWhole) {
    // mkdtemp replaces the six X's in place, so pattern then holds the created directory, which is
    // removed at the end.
    char pattern[] = "/tmp/qm-iefix-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/registry.reg";
    // The parent writes an unrelated value first; it must survive the children's concurrent writes
    // to the same file.
    TRegistryStore store(path);
    store.EditKey(kFeatureBrowserEmulationKey, true, [](TRegistryKey& key) {
        key.WriteValue(u"Keep.exe", TRegistryValue::Dword(9000));
    });
    constexpr int kPrograms = 3;
    std::vector<pid_t> children;
    for (int p = 0; p < kPrograms; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Each child opens its own store on the shared file and leaves with _exit, which skips the
        // atexit handlers and test teardown it inherited from the parent.
        if (pid == 0) {
            TRegistryStore own(path);
            const std::u16string name = Utf8ToUtf16("Program" + std::to_string(p) + ".exe");
            // Ten start-and-end rounds per child interleave writes and deletes between the
            // processes; a GPU value other than 1 ends the child with status 1.
            for (int round = 0; round < 10; ++round) {
                TIEBrowserFix::Initialize(own, name);
                if (TIEBrowserFix::GpuRendering(own, name) != 1u) {
                    ::_exit(1);
                }
                TIEBrowserFix::Uninitialize(own, name);
            }
            TIEBrowserFix::Initialize(own, name); // the last start leaves its values
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Any lost update between the processes would show here as a missing Keep.exe value or a
    // missing program value.
    EXPECT_EQ(Read(store, kFeatureBrowserEmulationKey, u"Keep.exe"), 9000u);
    for (int p = 0; p < kPrograms; ++p) {
        const std::u16string name = Utf8ToUtf16("Program" + std::to_string(p) + ".exe");
        EXPECT_EQ(Read(store, kFeatureBrowserEmulationKey, name), 11001u);
        EXPECT_EQ(Read(store, kFeatureGpuRenderingKey, name), 1u);
    }
    std::filesystem::remove_all(pattern);
}

} // namespace
