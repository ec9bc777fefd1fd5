// The name rules beyond the pull's own table (pull_local_test): the superscript device names and
// when Windows takes two names for one entry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "name_rules.hpp"

using namespace tessolvane_core;

TEST(NameRules, SuperscriptDigitsMakeDeviceNamesToo) {
    struct Case {
        std::string name;
        bool windows_ok;
    };
    const std::vector<Case> cases = {
        {"COM\u00b9", false},     {"com\u00b2.mp4", false}, {"LPT\u00b3", false},  {"lpt\u00b9 .txt", false},
        {"COM\u2074", true},      // ⁴ is no device
        {"COM\u00b9x", true},     {"xCOM\u00b2", true},     {"COM\u00b9\u00b2", true},
        {"COM\u00b9\u00b9", true}, {"AUX\u00b9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_entry_name(c.name, NameRules::Windows), c.windows_ok) << c.name;
        EXPECT_TRUE(is_plain_entry_name(c.name, NameRules::Linux)) << c.name;
    }
    // The reason names the name and the rule.
    EXPECT_EQ(entry_name_problem("com\u00b3.log", NameRules::Windows), "\"com\u00b3.log\" is a device name on Windows");
    EXPECT_EQ(entry_name_problem("Take 10:30", NameRules::Windows),
              "\"Take 10:30\" holds a character Windows does not allow in names (< > : \" / \\ | ? * or a control "
              "character)");
    EXPECT_EQ(entry_name_problem("clip ", NameRules::Windows), "\"clip \" ends with a dot or a space, which Windows drops");
    EXPECT_EQ(entry_name_problem("clip ", NameRules::Linux), std::nullopt);
}

#ifdef _WIN32
// The key is the system's own upper-casing: every letter Windows folds, not only some scripts'.
TEST(NameRules, WindowsNameKeyMatchesNamesThatDifferOnlyInCase) {
    struct Case {
        std::string a, b;
        bool one_entry;
    };
    const std::vector<Case> cases = {
        {"Clip.mov", "clip.mov", true},
        {"CLIP.MOV", "clip.mov", true},
        {"\u00c9t\u00e9.mov", "\u00e9T\u00c9.MOV", true},            // Latin-1
        {"\u00ff", "\u0178", true},                                    // ÿ Ÿ
        {"\u0141\u00f3d\u017a", "\u0142\u00d3D\u0179", true},          // Latin Extended-A: Łódź
        {"\u0219\u021b", "\u0218\u021a", true},                        // Latin Extended-B: ș ț
        {"\u01ce", "\u01cd", true},                                    // ǎ Ǎ
        {"\u01c6", "\u01c4", true},                                    // ǆ Ǆ
        {"\u03c3\u03bf", "\u03a3\u039f", true},                        // Greek
        {"\u1f00", "\u1f08", true},                                    // Greek Extended: ἀ Ἀ
        {"\u0401\u0436", "\u0451\u0416", true},                        // Cyrillic Ё ж
        {"\u0491\u04bb", "\u0490\u04ba", true},                        // Cyrillic ґ һ
        {"\u0561", "\u0531", true},                                    // Armenian ա Ա
        {"Vi\u1ec7t", "VI\u1ec6T", true},                              // Latin Extended Additional
        {"\uff41", "\uff21", true},                                    // full-width a A
        {"\u0130", "i", false},                                        // İ is not the capital of i
        {"\u00df", "SS", false},                                       // ß has no one-letter capital
        {"caf\u00e9", "cafe\u0301", false},                            // no normalisation
        {"\U00010428", "\U00010400", false},                           // Deseret: beyond the table
        {"a", "b", false},
        {std::string("x\xff", 2), std::string("X\xff", 2), true},    // not UTF-8: as decoded
        {std::string("\xc3\xa9", 2), std::string("\xc3", 1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_name_key(c.a) == windows_name_key(c.b), c.one_entry) << c.a << " / " << c.b;
    }
    EXPECT_EQ(windows_name_key("Clip \u00e9.mov"), "CLIP \u00c9.MOV");
}
#endif
