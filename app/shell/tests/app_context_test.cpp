// The compiled-in application context.
#include <functional>

#include <gtest/gtest.h>

#include "app_context.hpp"

using namespace tarsk_shell;

// Pins down the compiled-in application context, and with it semantic version parsing and wildcard
// matching. Most tests build the context with an empty asset table, so identity, window, grants
// and icon are checked without any page; the broken-constant test hands its own JSON texts to
// build_app_context_from instead. The matcher is tried on picked cases and then compared with a
// slow recursive definition over every short pattern and text. No state is shared: a test that
// needs a context builds its own.
TEST(AppContext, BuildsTheConfiguredIdentityWindowAndGrants) {
    AppContext ctx = build_app_context(EmbeddedAssetTable{});
    EXPECT_EQ(ctx.config.product_name, "Tarsk Orvel");
    EXPECT_EQ(ctx.config.identifier, "pro.tessolvane.sync");
    EXPECT_FALSE(ctx.config.csp.has_value());
    EXPECT_TRUE(ctx.config.asset_protocol_scope.empty());
    EXPECT_EQ(ctx.package_info.name, "Tarsk Orvel");
    EXPECT_EQ(ctx.package_info.version.text(), "0.0.5");
    // The number is checked beside the text, so a version that is kept as a string but split
    // wrongly still fails.
    EXPECT_EQ(ctx.package_info.version.patch, 5u);

    // An ASSERT, because the next line takes element 0, which an empty list does not have.
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const WindowSettings& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Tarsk Orvel");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1200.0);
    EXPECT_EQ(w.height, 820.0);
    EXPECT_FALSE(w.x.has_value());
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.create);
    EXPECT_FALSE(w.incognito || w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);

    // Exactly the five shell commands the page uses, each for the window "main" and the local page.
    std::vector<std::string> granted;
    for (const auto& g : ctx.allow_list.grants()) {
        granted.push_back(g.command);
        EXPECT_EQ(g.window_pattern, "main");
        EXPECT_TRUE(g.local_only);
    }
    // Vectors compare by order and length too, so a grant added, repeated or moved fails here.
    EXPECT_EQ(granted, (std::vector<std::string>{"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                                                 "plugin:dialog|open", "plugin:opener|reveal_item_in_dir"}));
    EXPECT_TRUE(ctx.allow_list.allows("main", "plugin:dialog|open", true));
    // From here each call differs from the allowed one in a single point: the origin, then the
    // window label, then the command.
    EXPECT_FALSE(ctx.allow_list.allows("main", "plugin:dialog|open", false));
    EXPECT_FALSE(ctx.allow_list.allows("other", "plugin:dialog|open", true));
    // A grant covers one command, not its whole plugin: reveal_item_in_dir is granted, open_url is
    // not.
    EXPECT_FALSE(ctx.allow_list.allows("main", "plugin:opener|open_url", true));
    EXPECT_FALSE(ctx.allow_list.allows("main", "plugin:window|close", true));

    EXPECT_EQ(ctx.opener_url_scope.urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(ctx.opener_url_scope.allows("https://example.org/a"));
    EXPECT_FALSE(ctx.opener_url_scope.allows("file:///etc/passwd"));
    EXPECT_FALSE(ctx.opener_url_scope.allows("javascript:alert(1)"));
}

TEST(AppContext, DefaultWindowIconIsTheLogoAt32Pixels) {
    AppContext ctx = build_app_context(EmbeddedAssetTable{});
    auto drawn = draw_logo_icon(32);
    // 32 × 32 pixels of four bytes make 4096. The size is settled first because std::equal takes
    // its length from this range.
    ASSERT_EQ(drawn.size(), 4096u);
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), ctx.default_window_icon.begin()));
    // Rows lie one after another, four bytes to a pixel with alpha last: pixel (16, 1) starts at
    // byte (1 * 32 + 16) * 4 = 192.
    auto px = [&](int x, int y) { return &ctx.default_window_icon[(y * 32 + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0) << "the rounded corner is transparent";
    EXPECT_EQ(px(16, 1)[3], 255);
    // The centre of the cube's top face is tile colour (blue dominant); the cube's edge is white.
    EXPECT_GT(px(9, 16)[2], px(9, 16)[0]);
    // The whole image is searched, so the edge may move by a pixel; above 240 also takes nearly
    // white, but only where fully opaque.
    bool has_white = false;
    for (int i = 0; i < 32 * 32; ++i) {
        const unsigned char* p = &ctx.default_window_icon[i * 4];
        if (p[0] > 240 && p[1] > 240 && p[2] > 240 && p[3] == 255) has_white = true;
    }
    EXPECT_TRUE(has_white);
}

TEST(AppContext, ABrokenConstantFailsTheBuildOfTheContext) {
    EXPECT_THROW(build_app_context_from({}, "{not json", "{}"), std::runtime_error);
    EXPECT_THROW(build_app_context_from({}, R"({"productName":"x"})", R"({"permissions":[]})"), std::runtime_error);
    // Complete but for its version, "0.0.x", so the throw below can only come from there; the
    // corrected copy proves it by building.
    std::string conf = R"({"productName":"A","version":"0.0.x","identifier":"i",
        "build":{"devUrl":"","frontendDist":""},"bundle":{"icon":[]},
        "app":{"windows":[{"label":"main","title":"A","url":"index.html","width":1,"height":1}],
               "security":{"assetProtocol":{"scope":[]}}}})";
    EXPECT_THROW(build_app_context_from({}, conf, R"({"windows":["main"],"permissions":[]})"), std::runtime_error);
    std::string good = conf;
    good.replace(good.find("0.0.x"), 5, "0.0.5");
    EXPECT_NO_THROW(build_app_context_from({}, good, R"({"windows":["main"],"permissions":[]})"));
    // Same good configuration, now with a permission the builder does not accept: it throws rather
    // than leaving the entry out.
    EXPECT_THROW(build_app_context_from({}, good, R"({"windows":["main"],"permissions":["core:window:allow-close"]})"),
                 std::runtime_error);
}

TEST(SemVer, ParsesOnlySemanticVersions) {
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {{"0.0.5", true}, {"1.2.3-rc.1+b7", true}, {"10.20.30", true}, {"0.0", false},
                {"01.0.0", false}, {"a.b.c", false}, {"1.2.3-", false}, {"", false}, {"1.2.3.4", false}};
    for (const auto& r : rows) {
        auto v = SemVer::parse(r.text);
        EXPECT_EQ(v.has_value(), r.ok) << r.text;
        // An accepted version must give back its exact text, pre-release and build parts included,
        // as in "1.2.3-rc.1+b7".
        if (v) {
            EXPECT_EQ(v->text(), r.text);
        }
    }
}

TEST(Glob, MatchesWindowLabelsAndUrls) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("http://*", "http://a/b"));
    EXPECT_FALSE(glob_match("http://*", "https://a"));
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
    // The pattern must cover the text to its end: after "aXXbYY" no final "c" is left to match.
    EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
    EXPECT_TRUE(glob_match("m?in", "main"));
    // A '*' in the text is matched like any other character, by a wildcard or a literal '*'.
    EXPECT_TRUE(glob_match("tel:*", "tel:*31#"));
    EXPECT_TRUE(glob_match("tel:*", "tel:**"));
    EXPECT_TRUE(glob_match("a*b", "a*xb"));
    EXPECT_FALSE(glob_match("tel:*", "tex:*31#"));
}

TEST(Glob, AgreesWithAPlainReferenceOnEveryShortText) {
    // Every pattern and text of up to four characters over {a, b, *, ?}, against the definition.
    const std::function<bool(std::string_view, std::string_view)> reference = [&](std::string_view p,
                                                                                  std::string_view t) {
        // A star either stands for nothing and is dropped, or takes one character and stays. Each
        // step shortens the pattern or the text, so the recursion ends.
        if (p.empty()) return t.empty();
        if (p[0] == '*') return reference(p.substr(1), t) || (!t.empty() && reference(p, t.substr(1)));
        return !t.empty() && (p[0] == '?' || p[0] == t[0]) && reference(p.substr(1), t.substr(1));
    };
    std::vector<std::string> words{""};
    // Each round extends just the words of the previous length, which lie in [from, to); `to` is
    // read before the list grows. The list goes 1, 5, 21, 85, 341 words, so 341 * 341 = 116281
    // pairs are compared.
    for (std::size_t len = 1, from = 0; len <= 4; ++len) {
        const std::size_t to = words.size();
        for (std::size_t i = from; i < to; ++i) {
            for (char c : {'a', 'b', '*', '?'}) words.push_back(words[i] + c);
        }
        from = to;
    }
    for (const auto& p : words) {
        // ASSERT stops at the first mismatch, where EXPECT could print thousands.
        for (const auto& t : words) ASSERT_EQ(glob_match(p, t), reference(p, t)) << p << " / " << t;
    }
    // The opener's scope: an address is allowed only under one of its schemes.
    AppContext ctx = build_app_context(EmbeddedAssetTable{});
    for (const std::string url : {"tel:*31#", "mailto:a*b@example.com", "https://x/*?*", "http://*"}) {
        EXPECT_TRUE(ctx.opener_url_scope.allows(url)) << url;
    }
    // A star in the address is plain text and opens nothing, and the scheme must match from the
    // first character and in lower case.
    for (const std::string url : {"file:///etc/passwd", "*", "javascript:*", "tel*:1", " https://x", "HTTPS://x"}) {
        EXPECT_FALSE(ctx.opener_url_scope.allows(url)) << url;
    }
}
