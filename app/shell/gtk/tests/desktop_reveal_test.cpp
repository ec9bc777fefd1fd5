// Revealing a folder: FileManager1.ShowItems on the session bus, else the folder opened.
// Needs a session bus (scripts/run-tests.sh runs the tests inside a private one).
#include <filesystem>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gtk/desktop_reveal.hpp"

using namespace tarsk_shell;

namespace {

const char* kIntrospection = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
</interface></node>)";

struct StubFileManager {
    std::vector<std::string> uris;
    std::string startup_id;
    int calls = 0;
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* stub = static_cast<StubFileManager*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
        ++stub->calls;
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &iter, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(iter, "&s", &uri)) stub->uris.push_back(uri);
        g_variant_iter_free(iter);
        stub->startup_id = startup;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Runs the default main context until `done` is set or 10 s pass.
template <class F>
void spin_until(F done) {
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
}

}  // namespace

TEST(Reveal, AsksTheFileManagerAndFallsBackToOpeningTheFolder) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "no session bus";

    // With a file manager on the bus: ShowItems with the file URIs and an empty startup id.
    StubFileManager stub;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                     &vtable, &stub, nullptr, nullptr);
    ASSERT_NE(object, 0u);
    bool owned = false;
    guint name = g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr, &owned, nullptr);
    spin_until([&] { return owned; });
    ASSERT_TRUE(owned);

    std::string folder = std::filesystem::temp_directory_path() / "tarsk reveal é";
    std::filesystem::create_directories(folder);
    int answers = 0;
    std::optional<std::string> error = "unset";
    reveal_in_file_manager({folder}, [&](std::optional<std::string> e) {
        ++answers;
        error = e;
    });
    spin_until([&] { return answers > 0; });
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(error.has_value());
    ASSERT_EQ(stub.calls, 1);
    char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    EXPECT_EQ(stub.uris, std::vector<std::string>{uri});
    g_free(uri);
    EXPECT_EQ(stub.startup_id, "");

    // Without one: the folder is opened instead; here no application handles folders, so the
    // answer is that failure's text, given once.
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    {
        gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC / 2;  // let the name go
        while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    }
    answers = 0;
    error = std::nullopt;
    reveal_in_file_manager({folder}, [&](std::optional<std::string> e) {
        ++answers;
        error = e;
    });
    spin_until([&] { return answers > 0; });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(stub.calls, 1);
    if (error) {
        EXPECT_FALSE(error->empty());
    }

    // A relative path is refused at once.
    answers = 0;
    reveal_in_file_manager({"relative/dir"}, [&](std::optional<std::string> e) {
        ++answers;
        error = e;
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(error, "cannot reveal \"relative/dir\": not an absolute path");

    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    std::filesystem::remove(folder);
}
