// The page's own origin (request path to embedded file) and the opener's URL patterns.
//
// Page paths: every request path is answered, with an entry of the table, its bytes and its type;
// a path that decodes to an entry's key gets that entry; the percent-decoder never decodes a NUL and
// reads back what it escaped; the lookup finds exactly the keys of the table.
// URL patterns: an input with a NUL is a pattern and a text, one without is a URL against the
// opener's scope; either way the glob agrees with a plain reference matcher ("*" any run, "?" one
// character, everything else literal, "*" included in the text).
#include <cstdint>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "fuzz_check.hpp"
#include "url_encoding.hpp"

using namespace tarsk_shell;
using tessolvane_core::url::percent_decode;

namespace tarsk_shell {
const EmbeddedAssetTable& test_page_assets();  // the fixture page of app/shell/tests
}

namespace {

const AppContext* g_context = nullptr;

bool is_key(const EmbeddedAssetTable& table, std::string_view key) {
    for (const auto& e : table.entries) {
        if (e.key == key) return true;
    }
    return false;
}

// Whether `text` matches `pattern`, by dynamic programming over both.
bool reference_glob(std::string_view pattern, std::string_view text) {
    std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
    row[0] = 1;  // the empty pattern matches the empty text
    for (char p : pattern) {
        next.assign(text.size() + 1, 0);
        if (p == '*') {
            char any = 0;
            for (std::size_t t = 0; t <= text.size(); ++t) next[t] = any = static_cast<char>(any || row[t]);
        } else {
            for (std::size_t t = 1; t <= text.size(); ++t) next[t] = row[t - 1] && (p == '?' || p == text[t - 1]);
        }
        row.swap(next);
    }
    return row[text.size()];
}

void check_page_path(std::string_view raw) {
    const auto& table = test_page_assets();
    auto page = serve_page_path(table, raw);
    FUZZ_CHECK(page.has_value());
    FUZZ_CHECK(is_key(table, page->key));
    auto bytes = find_asset(table, page->key);
    FUZZ_CHECK(bytes && *bytes == page->bytes);
    FUZZ_CHECK(page->content_type == content_type_for(page->key));

    auto decoded = percent_decode(raw);
    if (decoded) {
        // An escaped NUL is refused; only one sent as it is can be in the result.
        if (raw.find('\0') == std::string_view::npos) FUZZ_CHECK(decoded->find('\0') == std::string::npos);
        if (raw.find('%') == std::string_view::npos) FUZZ_CHECK(*decoded == raw);
        std::string escaped;
        for (unsigned char c : *decoded) {
            static const char digits[] = "0123456789ABCDEF";
            escaped += '%';
            escaped += digits[c >> 4];
            escaped += digits[c & 15];
        }
        if (decoded->find('\0') == std::string::npos) FUZZ_CHECK(percent_decode(escaped) == decoded);
        // A path naming an entry exactly (one trailing "/" allowed) is served that entry.
        std::string key = *decoded;
        if (key.size() > 1 && key.back() == '/') key.pop_back();
        if (is_key(table, key)) FUZZ_CHECK(page->key == key);
        if (key.empty() || key == "/") FUZZ_CHECK(page->key == "/index.html");
    }
    FUZZ_CHECK(find_asset(table, raw).has_value() == is_key(table, raw));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    static const AppContext context = build_app_context(test_page_assets());
    g_context = &context;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarsk_fuzz::as_text(data, size);
    check_page_path(text);

    if (size > 512) return 0;  // the reference matcher is quadratic
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto pattern = text.substr(0, nul), subject = text.substr(nul + 1);
        FUZZ_CHECK(glob_match(pattern, subject) == reference_glob(pattern, subject));
    } else {
        bool any = false;
        for (const auto& p : g_context->opener_url_scope.urls) any = any || reference_glob(p, text);
        FUZZ_CHECK(g_context->opener_url_scope.allows(text) == any);
    }
    return 0;
}
