/*
 * Pins down when the active configuration counts as staging, the shape of the compiled-in client
 * id and the text given for an operating system error. The active configuration is shared by the
 * whole process, so the test that replaces it also resets it.
 */
#include <gtest/gtest.h>

#include "common.hpp"
#include "config.hpp"

namespace cfg = tessolvane_core::config;

TEST(Config, StagingIsASubstringMatch) {
    // The second field occurs inside the URL, so this is staging; the next two cases keep that
    // field and vary only the URL.
    cfg::set_active_config({"https://abcdefghijklmnopqrst.example.co", "abcdefghijklmnopqrst", "x", "k"});
    EXPECT_TRUE(cfg::is_staging());
    cfg::set_active_config({"https://zzzzzzzzzzzzzzzzzzzz.example.co", "abcdefghijklmnopqrst", "x", "k"});
    EXPECT_FALSE(cfg::is_staging());
    cfg::set_active_config({"https://ABCDEFGHIJKLMNOPQRST.example.co", "abcdefghijklmnopqrst", "x", "k"});
    EXPECT_FALSE(cfg::is_staging()) << "the match is case-sensitive";
    cfg::reset_active_config();
    EXPECT_EQ(cfg::backend_url(), cfg::compiled_config().base_url);
}

TEST(Config, CompiledClientIdIsAUuid) {
    const auto id = cfg::oauth_client_id();
    // A UUID is 8-4-4-4-12 hex digits, so dashes fall at 8, 13, 18 and 23; uppercase digits fail.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-');
        } else {
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
        }
    }
}

TEST(Common, OsErrorText) {
#ifdef _WIN32
    // A Win32 code with the system's message (its wording is the system's, and wine's differs).
    EXPECT_TRUE(tessolvane_core::os_error_text(2).ends_with(". (os error 2)")) << tessolvane_core::os_error_text(2);
#else
    EXPECT_EQ(tessolvane_core::os_error_text(2), "No such file or directory (os error 2)");
#endif
}
