/*
 * Reveal requests run as a chain of GIO callbacks that hand one heap-allocated RevealJob along.
 * reveal_in_file_manager checks the paths and asks for the session bus, on_session_bus sends the
 * D-Bus call, and on_show_items_done reads its result. A failure of either step leads to
 * reveal_fallback. The function that calls done also deletes the job, so nothing may touch it
 * afterwards.
 */
#include "gtk/desktop_reveal.hpp"

#include <sys/stat.h>

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "log.hpp"

namespace tarsk_shell {

namespace {

struct RevealJob {
    std::vector<std::string> paths;
    std::function<void(std::optional<std::string>)> done;
};

bool is_directory(const std::string& path) {
    // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be read
    // counts as no folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the folder itself (or, for a file, the folder holding it) with the system's handler.
void reveal_fallback(RevealJob* job) {
    // Only the first path is used, and front() relies on the entry check for an empty list.
    // "/a/b.txt" opens /a, while a folder opens itself.
    std::string target = job->paths.front();
    if (!is_directory(target)) {
        char* dir = g_path_get_dirname(target.c_str());
        target = dir;
        g_free(dir);
    }
    GError* error = nullptr;
    char* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (ok) {
        job->done(std::nullopt);
    } else {
        // The message is copied before g_clear_error frees it.
        std::string text = error ? error->message : "cannot open " + target;
        g_clear_error(&error);
        job->done(text);
    }
    delete job;
}

void on_show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<RevealJob*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        tessolvane_core::log::target("tarsk_shell")
            ->info("the file manager could not show the item ({}); opening the folder instead",
                   error ? error->message : "no answer");
        g_clear_error(&error);
        reveal_fallback(job);
        return;
    }
    g_variant_unref(reply);
    job->done(std::nullopt);
    delete job;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<RevealJob*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_clear_error(&error);
        reveal_fallback(job);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : job->paths) {
        char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        // A path that cannot be turned into a URI is left out of the call, and the others are
        // still shown.
        if (uri) g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    // After 5000 ms without a reply the call ends with an error, which on_show_items_done turns
    // into the fallback.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_done, job);
    g_object_unref(bus);
}

}  // namespace

void reveal_in_file_manager(std::vector<std::string> paths, std::function<void(std::optional<std::string>)> done) {
    if (paths.empty()) {
        done(std::string("nothing to reveal"));
        return;
    }
    // One bad path refuses the whole request, before a job exists; done then runs before this
    // function returns.
    for (const auto& p : paths) {
        if (p.empty() || p.front() != '/') {
            done("cannot reveal \"" + p + "\": not an absolute path");
            return;
        }
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new RevealJob{std::move(paths), std::move(done)});
}

}  // namespace tarsk_shell
