/*
 * Runs the library commands by name through the dispatcher, with an in-memory shell and temporary
 * folders, and compares the JSON the page would receive. Where a rule is hard to reach through a
 * command, the tests call the helpers behind it directly: the placement check, the building and
 * sorting of take records, and the JSON writer. Scan order depends on file creation times, so
 * tests that need distinct times pause between files. Expected times are read back from the file
 * system because they cannot be set in advance.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "commands_library.hpp"
#include "memory_shell.hpp"
#include "page_json.hpp"
#include "platform/creation_time.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tarsk_app;
using tarsk_test::call;
using tarsk_test::kOddName;
using tarsk_test::kOddNameShown;
using tarsk_test::TempTree;
using tarsk_test::u8path;
using tarsk_test::u8text;
using tarsk_test::TestApp;
using tessolvane_core::takes_local::KindFiles;
using tessolvane_core::takes_local::LocalTake;

namespace {

// Pads n with zeros to 22 digits after "tk", so take_id(7) is "tk", 21 zeros and "7". The fixed
// width makes text order equal number order, which the tests on ascending ids rely on. n must not
// be negative, or the sign would land inside the padding.
std::string take_id(int n) {
    std::string digits = std::to_string(n);
    return "tk" + std::string(22 - digits.size(), '0') + digits;
}

// Files made one after another get distinct, increasing creation times.
void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Truncates to whole milliseconds, the unit of createdAtMs, so that the two can be compared for
// equality.
std::uint64_t created_ms(const fs::path& p) {
    const auto t = tessolvane_core::platform::file_creation_time(p);
    EXPECT_TRUE(t.has_value()) << p;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

// Keeps the list's order, since that order is what the callers check. A record without an id makes
// at() throw, which fails the test.
std::vector<std::string> ids_of(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.at("id").get<std::string>());
    return out;
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
nlohmann::json scan(const TestApp& app, const std::string& dest) {
    auto out = call(app.handle(), "scan_takes", {{"dest", dest}});
    EXPECT_TRUE(out.handled && out.answered && out.answer.ok) << out.answer.error;
    return out.value();
}

}  // namespace

TEST(ScanTakes, NewestFirstByTheCamFileElseTheFirstKind) {
    TempTree t;
    TestApp app;
    // Creation order: take 5's comp, take 1's cam, take 3's cam, take 2's cam, take 5's background.
    const auto comp5 = t.file("Raw/" + take_id(5) + "/comp.mp4");
    next_tick();
    t.file("Raw/" + take_id(1) + "/cam.mp4");
    next_tick();
    t.file("Raw/" + take_id(3) + "/cam.mp4");
    next_tick();
    t.file("Raw/" + take_id(2) + "/cam.mp4");
    next_tick();
    t.file("Raw/" + take_id(5) + "/background.mp4");
    // Take 2's thumb is created after its cam file: the sort key stays the cam file's time.
    next_tick();
    t.file("Raw/" + take_id(2) + "/thumb.jpg");

    const auto list = scan(app, t.root().string());
    // Take 5 has no cam file: its background file (first in kind order) is the newest sort key.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{take_id(5), take_id(2), take_id(3), take_id(1)}));
    // createdAtMs is the earliest of all files: take 5's comp file, older than its sort key.
    EXPECT_EQ(list[0].at("createdAtMs").get<std::uint64_t>(), created_ms(comp5));
    // Kinds come in kind order, not creation order: the comp file was made first but is listed
    // second.
    EXPECT_EQ(list[0].at("kinds"), (nlohmann::json{"background", "comp"}));
    EXPECT_EQ(list[0].at("compPath"), u8text(comp5));
    EXPECT_EQ(list[1].at("createdAtMs").get<std::uint64_t>(), created_ms(t / ("Raw/" + take_id(2) + "/cam.mp4")));
    // A take without a comp file still has the compPath key, with null as its value; at() would
    // throw if the key were left out.
    EXPECT_TRUE(list[1].at("compPath").is_null());
}

TEST(ScanTakes, EqualKeysKeepAscendingTakeIds) {
    TempTree t;
    TestApp app;
    // Forty takes whose cam files are hard links of one file share one creation time; an unstable
    // sort of that many equal keys would mix them up.
    const auto shared = t.file("shared.mp4");
    std::vector<std::string> expected;
    // The folders are made from 40 down to 1, the reverse of the expected order, so a scan that
    // just kept the order of making would fail.
    for (int n = 40; n >= 1; --n) {
        const auto dir = t.dir("Takes/" + std::to_string(n));
        fs::create_hard_link(shared, dir / ("T_" + take_id(n) + "_cam.mp4"));
    }
    // Without this pause take 99 could share the linked files' time and, having the highest id,
    // sort last instead of first.
    next_tick();
    t.file("Raw/" + take_id(99) + "/cam.mp4");
    expected.push_back(take_id(99));
    for (int n = 1; n <= 40; ++n) expected.push_back(take_id(n));
    EXPECT_EQ(ids_of(scan(app, t.root().string())), expected);
}

TEST(ScanTakes, RecordJsonAndPlacement) {
    TempTree t;
    TestApp app;
    const std::string id = take_id(7);
    const auto cam = t.file("Raw/" + id + "/cam.mp4");
    // This second comp file competes with the one under Takes. The expected record lists the kind
    // once and gives the path under Takes.
    t.file("Raw/" + id + "/comp.mp4");
    const auto comp = t.file(u8path("Takes/Beach \xE2\x80\x94 " + kOddName + "/Sunset_" + id + "_comp.mov"));  // em dash, then a non-UTF-8 byte
    t.file("RawExtra/" + take_id(8) + "/cam.mp4");  // not the Raw folder: no take

    auto out = call(app.handle(), "scan_takes", {{"dest", t.root().string()}});
    ASSERT_TRUE(out.answer.ok);
    // The byte that is not UTF-8 appears in its replaced form in the JSON text, so the expected
    // path is built from the shown name and not from the name on disk.
    const std::string comp_text =
        u8text(t.root() / u8path("Takes/Beach \xE2\x80\x94 " + kOddNameShown + "/Sunset_" + id + "_comp.mov"));
    // The whole text is compared, so the order of the keys and the lack of spaces are part of the
    // check. The name is the Takes file's name without "_comp.mov", and the time is the cam
    // file's, the first one made.
    const std::string expected = "[{\"id\":\"" + id + "\",\"name\":\"Sunset_" + id +
                                 "\",\"kinds\":[\"cam\",\"comp\"],\"inRaw\":true,\"inTakes\":true,\"compPath\":" +
                                 nlohmann::json(comp_text).dump() + ",\"createdAtMs\":" + std::to_string(created_ms(cam)) + "}]";
    EXPECT_EQ(out.answer.value_json, expected);
    EXPECT_TRUE(fs::exists(comp));
}

// Comparing characters would put /l/RawExtra below /l/Raw, since one text starts with the other.
// Comparing components does not. The folder itself counts as below, and a doubled or trailing
// slash changes nothing.
TEST(ScanTakes, PlacementComparesWholeComponents) {
    struct Case {
        fs::path path, folder;
        bool below;
    };
    const Case cases[] = {
        {"/l/Raw/tk/cam.mp4", "/l/Raw", true},
        {"/l/RawExtra/tk/cam.mp4", "/l/Raw", false},
        {"/l/Raw", "/l/Raw", true},
        {"/l//Raw/x", "/l/Raw", true},
        {"Raw/x", "Raw", true},
        {"/l/Raw/x", "/l/Raw/", true},
        {"/l/Takes/x", "/l/Raw", false},
        {"/l", "/l/Raw", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_below(c.path, c.folder), c.below) << c.path << " " << c.folder;
}

TEST(ScanTakes, UnreadableTimesSortAtTheEpochAndGiveNull) {
    TempTree t;
    const auto thumb = t.file("Raw/x/thumb.jpg");
    // Nothing creates the "gone" folder, so reading this file's creation time fails.
    const fs::path missing = t / "gone/cam.mp4";

    // The cam file (the sort key) cannot be read: the key is the epoch, createdAtMs the thumb's.
    const auto a = take_info_from_local(LocalTake{take_id(1), KindFiles{{"cam", missing}, {"thumb", thumb}}},
                                        t / "Raw", t / "Takes");
    // The key does not fall back to the thumb, although its time is readable: the cam file alone
    // decides it when there is one.
    EXPECT_EQ(a.sort_key, std::chrono::system_clock::time_point{});
    EXPECT_EQ(a.info.created_at_ms, created_ms(thumb));
    // No file's time can be read.
    const auto b = take_info_from_local(LocalTake{take_id(2), KindFiles{{"depth", missing}}}, t / "Raw", t / "Takes");
    EXPECT_EQ(b.info.created_at_ms, std::nullopt);
    EXPECT_EQ(earliest_file_time_ms(KindFiles{{"depth", missing}}), std::nullopt);
    // An unreadable file is passed over and does not turn the whole result into nullopt.
    EXPECT_EQ(earliest_file_time_ms(KindFiles{{"depth", missing}, {"thumb", thumb}}), created_ms(thumb));

    // A readable take sorts before both, which keep their (id) order.
    const auto c = take_info_from_local(LocalTake{take_id(3), KindFiles{{"thumb", thumb}}}, t / "Raw", t / "Takes");
    // The readable take is put last, so the sort has to move it ahead of two records with equal
    // keys without swapping those two.
    std::vector<KeyedTakeInfo> records{a, b, c};
    sort_scan_records(records);
    const auto infos = strip_sort_keys(records);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].id, take_id(3));
    EXPECT_EQ(infos[1].id, take_id(1));
    EXPECT_EQ(infos[2].id, take_id(2));
}

TEST(ScanTakes, FileSystemsWithoutBirthTimesUseTheModificationTime) {
    // procfs records no birth time.
    const auto t = tessolvane_core::platform::file_creation_time("/proc/self/stat");
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(*t, std::chrono::system_clock::time_point{});
    EXPECT_EQ(tessolvane_core::platform::file_creation_time("/nonexistent/x"), std::nullopt);
}

TEST(ScanTakes, EmptyAndBlankDestAreRelativePathsAndNothingIsWritten) {
    TempTree t;
    TestApp app;
    t.file("Raw/" + take_id(1) + "/comp.mp4");
    // The working folder belongs to the whole process. It is put back before the first ASSERT,
    // which could return early and leave later tests running inside this tree.
    const auto before = fs::current_path();
    fs::current_path(t.root());
    const auto relative = scan(app, "");
    // A single space is not trimmed to an empty path: it names a folder called " ", which does not
    // exist here, so the list is empty.
    const auto blank = scan(app, " ");
    fs::current_path(before);
    ASSERT_EQ(relative.size(), 1u);
    // With an empty dest the paths in the answer stay relative too, starting at "Raw".
    EXPECT_EQ(relative[0].at("compPath"), u8text(fs::path("Raw") / take_id(1) / "comp.mp4"));
    EXPECT_TRUE(relative[0].at("inRaw").get<bool>());
    EXPECT_EQ(blank, nlohmann::json::array());
    EXPECT_EQ(scan(app, (t / "missing").string()), nlohmann::json::array());
    // Raw is still the sole entry, so scanning did not create a Takes folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.root())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Raw"});
}

TEST(ScanTakes, ArgumentIsRequired) {
    TestApp app;
    auto out = call(app.handle(), "scan_takes", nlohmann::json::object());
    // A missing argument is still a handled command. The dispatcher knows the name and answers
    // with an error text.
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.answer.error,
              "invalid args `dest` for command `scan_takes`: command scan_takes missing required key dest");
}

TEST(ListDir, TreeJsonJoinsAndMissingFolders) {
    TempTree t;
    TestApp app;
    t.file("lib/Takes/Beach/x.mp4");
    t.file(u8path("lib/Takes/" + kOddName + ".txt"));
    t.file("lib/Takes/.DS_Store");
    const std::string lib = (t / "lib").string();
    // A folder's contents follow it directly, one level deeper: Beach at depth 0, x.mp4 at 1, then
    // back to 0 for the text file. The .DS_Store file made above is left out.
    const std::string takes_json =
        "[{\"name\":\"Beach\",\"depth\":0,\"isDir\":true},{\"name\":\"x.mp4\",\"depth\":1,\"isDir\":false},"
        "{\"name\":\"" + kOddNameShown + ".txt\",\"depth\":0,\"isDir\":false}]";

    struct Case {
        std::string dest, sub, json;
    };
    const Case cases[] = {
        {lib, "Takes", takes_json},
        {"/somewhere/else", lib + "/Takes", takes_json},  // an absolute sub replaces dest
        {lib + "/Takes", "", takes_json},                 // an empty sub lists dest
        {lib, "Raw", "[]"},                               // no Raw folder
        {"", "", "[]"},
    };
    for (const auto& c : cases) {
        auto out = call(app.handle(), "list_dir", {{"dest", c.dest}, {"sub", c.sub}});
        ASSERT_TRUE(out.answer.ok) << out.answer.error;
        if (c.dest.empty()) continue;  // the working folder: only that it answers
        EXPECT_EQ(out.answer.value_json, c.json) << c.dest << " + " << c.sub;
    }
}

TEST(ListDir, ArgumentsAreDecodedInOrder) {
    TestApp app;
    // Both keys are missing here, yet the error names dest, the first one decoded.
    EXPECT_EQ(call(app.handle(), "list_dir", nlohmann::json::object()).answer.error,
              "invalid args `dest` for command `list_dir`: command list_dir missing required key dest");
    EXPECT_EQ(call(app.handle(), "list_dir", {{"dest", "/x"}}).answer.error,
              "invalid args `sub` for command `list_dir`: command list_dir missing required key sub");
}

TEST(AllowMediaDir, AsksTheShellAndPassesItsError) {
    TestApp app;
    auto ok = call(app.handle(), "allow_media_dir", {{"dest", "/lib"}});
    ASSERT_TRUE(ok.answer.ok);
    EXPECT_EQ(ok.answer.value_json, "null");
    EXPECT_EQ(app.shell->allowed(), std::vector<std::string>{"/lib"});

    app.shell->set_scope_error("cannot allow that folder");
    auto bad = call(app.handle(), "allow_media_dir", {{"dest", "/other"}});
    EXPECT_FALSE(bad.answer.ok);
    EXPECT_EQ(bad.answer.error, "cannot allow that folder");
    // The refused folder is not recorded, so the list still holds just the one from the first
    // call.
    EXPECT_EQ(app.shell->allowed(), std::vector<std::string>{"/lib"});
}

TEST(ScanTakes, DirectJsonEqualsTheDocumentForm) {
    std::string controls;
    // Collects the 31 control characters from 0x01 to 0x1F, which JSON does not allow unescaped
    // inside a string.
    for (char c = 1; c < 0x20; ++c) controls.push_back(c);
    // The records cover what two JSON writers could treat differently: quotes and backslashes,
    // control characters, UTF-8 sequences of two to four bytes, absent values, the largest 64-bit
    // number, and malformed UTF-8 (a stray 0xFF, a cut-off sequence and an overlong one).
    const std::vector<TakeInfo> infos{
        {take_id(1), "Sunset \"quoted\" \\ back/slash", {"cam", "comp"}, true, false, "C:\\takes\\a.mp4", 0},
        {take_id(2), controls + "\x7f", {}, false, true, std::nullopt, std::nullopt},
        {take_id(3), "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC", {"thumb"}, true, true, "/l/\xC3\xA9/x", 18446744073709551615ull},
        {take_id(4), "bad \xff bytes \xE2\x82", {"meta"}, false, false, "/l/\xC0\xAF", 1},
    };
    // The same records go through the document form, one object each, and must give the same bytes
    // as the direct writer. A field added to one form has to be added to the other.
    PageJson list = PageJson::array();
    for (const auto& info : infos) list.push_back(take_info_json(info));
    EXPECT_EQ(take_infos_page_json(infos), page_json(list));
    EXPECT_EQ(take_infos_page_json({}), "[]");
}
