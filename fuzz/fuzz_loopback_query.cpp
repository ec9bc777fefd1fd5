// The loopback callback's query: the request target the browser's redirect brings, and the form
// encoding of the token request that goes the other way.
//
// Properties: the four members come out as a plain reading of the query gives them (first "?",
// pieces at "&", name before the first "=", last one wins, values "+"/"%XX"-decoded); every value
// is valid UTF-8, and a value that was valid UTF-8 to begin with comes out unchanged; the form
// writer's output holds only its safe bytes and reads back to exactly the fields written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "fuzz_check.hpp"
#include "utf8.hpp"
#include "loopback.hpp"

namespace lb = tessolvane_core::loopback;
namespace auth = tessolvane_core::auth;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" as a space and "%XX" as its byte; any other "%" stays.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

void check_lossy(std::string_view bytes) {
    const std::string out = lb::utf8_lossy(bytes);
    FUZZ_CHECK(tessolvane_core::utf8::is_valid(out));
    if (tessolvane_core::utf8::is_valid(bytes)) FUZZ_CHECK(out == bytes);
    else FUZZ_CHECK(out.find("\xEF\xBF\xBD") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target = tarsk_fuzz::as_text(data, size);
    check_lossy(target);

    // The callback's target.
    std::map<std::string, std::string> expected;
    if (auto mark = target.find('?'); mark != std::string_view::npos) {
        for (auto piece : split(target.substr(mark + 1), '&')) {
            const auto eq = piece.find('=');
            const std::string name(piece.substr(0, eq));
            if (name != "code" && name != "state" && name != "error" && name != "error_description") continue;
            const std::string raw = unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
            check_lossy(raw);
            expected[name] = lb::utf8_lossy(raw);
        }
    }
    const lb::CallbackQuery q = lb::parse_callback_target(target);
    auto same = [&](const std::optional<std::string>& got, const char* name) {
        auto it = expected.find(name);
        if (it == expected.end()) return !got.has_value();
        return got.has_value() && *got == it->second && tessolvane_core::utf8::is_valid(*got);
    };
    FUZZ_CHECK(same(q.code, "code"));
    FUZZ_CHECK(same(q.state, "state"));
    FUZZ_CHECK(same(q.error, "error"));
    FUZZ_CHECK(same(q.error_description, "error_description"));

    // The form writer: NUL-separated names and values.
    auth::FormFields fields;
    auto pieces = split(target, '\0');
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) fields.emplace_back(pieces[i], pieces[i + 1]);
    const std::string form = auth::form_urlencode(fields);
    for (char c : form) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '*' || c == '-' || c == '.' || c == '_' || c == '%' || c == '+' || c == '=' || c == '&';
        FUZZ_CHECK(safe);
    }
    if (fields.empty()) {
        FUZZ_CHECK(form.empty());
    } else {
        auto written = split(form, '&');
        FUZZ_CHECK(written.size() == fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto eq = written[i].find('=');
            FUZZ_CHECK(eq != std::string_view::npos);
            FUZZ_CHECK(unescape(written[i].substr(0, eq)) == fields[i].first);
            FUZZ_CHECK(unescape(written[i].substr(eq + 1)) == fields[i].second);
            // What the listener would read of such a value.
            if (tessolvane_core::utf8::is_valid(fields[i].second)) {
                FUZZ_CHECK(lb::decode_query_value(written[i].substr(eq + 1)) == fields[i].second);
            }
        }
    }
    return 0;
}
