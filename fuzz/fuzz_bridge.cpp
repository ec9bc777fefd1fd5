// Page messages through the bridge into the real dispatcher.
//
// The input is one message text from the page. Messages that would reach the phone or open the
// browser (pull, sign_in) are left out; the library commands get a scratch folder as their
// destination. Nobody is signed in, so the cloud commands answer from their task without a job.
//
// Properties: every message gets exactly one answer, a JSON object with the message's integer id
// (null when it had none), "ok" and either "value" or a text "error"; no late second answer ever
// follows.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "bridge.hpp"
#include "dispatcher.hpp"
#include "fuzz_check.hpp"
#include "memory_shell.hpp"
#include "platform/credential_store.hpp"

using namespace tarsk_shell;
using nlohmann::json;
namespace fs = std::filesystem;

namespace tarsk_shell {
const EmbeddedAssetTable& test_page_assets();  // the fixture page of app/shell/tests
}

namespace {

class StubDesktop : public DesktopServices {
public:
    void pick_folder(const std::string&, const std::optional<std::string>&,
                     std::function<void(FolderPick)> done) override {
        done(FolderPick::cancelled());
    }
    void reveal_items(const std::vector<std::string>&, Responder r) override { r(ok_value(nullptr)); }
    void open_url(const std::string&, Responder r) override { r(failure("not here")); }
};

// What the bridge hands to the page, from any thread.
struct Page {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> texts;
    std::uint64_t delivered = 0;

    void deliver(std::string text) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(text));
        ++delivered;
        cv.notify_all();
    }
};

struct World {
    tarsk_test::TestApp app;
    AppContext context = build_app_context(test_page_assets());
    StubDesktop desktop;
    Page page;
    std::uint64_t sent = 0;
    std::string scratch;
    Bridge bridge{context,
                  [this](const std::string& name, const json& args, Responder respond) {
                      return tarsk_app::invoke_handler(app.handle(), name, args, std::move(respond));
                  },
                  desktop, [this](std::string t) { page.deliver(std::move(t)); }};
};

World* g_world = nullptr;

void remove_scratch() {
    std::error_code ec;
    if (g_world) fs::remove_all(g_world->scratch, ec);
}

const std::set<std::string> kLeftOut = {"pull", "sign_in"};
const std::set<std::string> kLibrary = {"scan_takes", "list_dir", "check_cloud", "check_cloud_one",
                                        "upload_take", "upload_all", "organize"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    // sign_out clears the stored session: never the user's real one.
    tessolvane_core::platform::set_active_credential_store(tessolvane_core::platform::make_memory_credential_store());
    g_world = new World();
    std::string templ = (fs::temp_directory_path() / "tarsk-fuzz-bridge-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    g_world->scratch = templ;
    fs::create_directories(fs::path(templ) / "Raw" / "take-1");
    fs::create_directories(fs::path(templ) / "Takes");
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = *g_world;
    std::string text(tarsk_fuzz::as_text(data, size));

    json expected_id = nullptr;
    // A byte-order mark or a NUL byte makes the text no JSON message (the lenient reader here would
    // skip the one and stop at the other).
    const bool plain = text.rfind("\xEF\xBB\xBF", 0) != 0 && text.find('\0') == std::string::npos;
    json msg = plain ? json::parse(text, nullptr, /*allow_exceptions=*/false) : json();
    if (msg.is_object()) {
        auto id = msg.find("id");
        if (id != msg.end() && id->is_number_integer()) expected_id = *id;
        auto cmd = msg.find("cmd");
        if (cmd != msg.end() && cmd->is_string()) {
            const auto name = cmd->get<std::string>();
            if (kLeftOut.count(name)) return 0;
            auto args = msg.find("args");
            if (kLibrary.count(name) && args != msg.end() && args->is_object() && args->contains("dest")) {
                if (tarsk_fuzz::nesting(text) > 200) return 0;
                if ((*args)["dest"].is_string()) (*args)["dest"] = w.scratch;
                if (args->contains("sub") && (*args)["sub"].is_string()) (*args)["sub"] = "Raw";
                text = msg.dump();
            }
        }
    }
    msg = nullptr;

    const bool local = size % 5 != 0;
    const std::string label = size % 7 == 0 ? "other" : "main";
    w.app.shell = std::make_shared<tarsk_test::MemoryShell>();
    w.bridge.page_reset();
    {
        std::lock_guard lock(w.page.mutex);
        FUZZ_CHECK(w.page.delivered == w.sent);  // no late second answer to an earlier message
        w.page.texts.clear();
    }
    w.bridge.handle_message(text, label, local);
    ++w.sent;

    std::string answer;
    {
        std::unique_lock lock(w.page.mutex);
        const bool got = w.page.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !w.page.texts.empty(); });
        if (!got) std::fprintf(stderr, "no answer to the message\n");
        FUZZ_CHECK(got);
        answer = w.page.texts.front();
    }
    FUZZ_CHECK(json::accept(answer));
    const json reply = json::parse(answer);
    FUZZ_CHECK(reply.is_object());
    FUZZ_CHECK(reply.contains("id") && reply["id"] == expected_id);
    FUZZ_CHECK(reply.contains("ok") && reply["ok"].is_boolean());
    if (reply["ok"].get<bool>()) {
        FUZZ_CHECK(reply.contains("value") && reply.size() == 3);
    } else {
        FUZZ_CHECK(reply.contains("error") && reply["error"].is_string() && reply.size() == 3);
    }
    return 0;
}
