// The stored session: its JSON form and its load from the credential store's entries.
//
// An input without a NUL byte is a session's JSON text: when it decodes, writing it and reading it
// back gives the same session, and storing it (in the in-memory credential store, limits and all)
// and loading it again gives it back too. An input with NUL bytes is the store's content: the index
// entry's text, then the chunk entries' texts in order, separated by NUL; loading must give what
// the index says: the joined chunks' session, the single entry's session, or the right error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "utf8.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"

namespace cs = tessolvane_core::platform;
namespace ss = tessolvane_core::session_store;
using Case = ss::SessionStoreError::Case;

namespace {

constexpr const char* INDEX_USER = "oauth-session";

// A count: an optional "+" and one or more digits, within 64 unsigned bits.
std::optional<std::uint64_t> count_of(const std::string& text) {
    std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    unsigned __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

void put(cs::CredentialStore& store, const std::string& user, const std::string& secret) {
    auto entry = cs::credential_entry(tessolvane_core::config::CREDENTIAL_SERVICE, user);
    FUZZ_CHECK(entry.ok());
    FUZZ_CHECK(store.set(entry.value(), secret).ok());
}

std::optional<std::string> get(cs::CredentialStore& store, const std::string& user) {
    auto entry = cs::credential_entry(tessolvane_core::config::CREDENTIAL_SERVICE, user);
    FUZZ_CHECK(entry.ok());
    auto got = store.get(entry.value());
    if (!got) return std::nullopt;
    return got.value();
}

std::string chunk_user(std::size_t n) { return std::string(INDEX_USER) + "-" + std::to_string(n); }

// A session saved into an empty store loads back unchanged, and what the store holds joins to its
// JSON form.
void check_round_trip(cs::CredentialStore& store, const ss::Session& session) {
    auto encoded = ss::encode_session(session);
    FUZZ_CHECK(encoded.ok());
    auto decoded = ss::decode_session(encoded.value());
    FUZZ_CHECK(decoded.ok());
    FUZZ_CHECK(decoded.value() == session);

    auto saved = ss::save_session(session);
    if (!saved.ok()) std::fprintf(stderr, "save_session: %s\n", saved.error().text().c_str());
    FUZZ_CHECK(saved.ok());
    auto index = get(store, INDEX_USER);
    FUZZ_CHECK(index.has_value());
    auto count = count_of(*index);
    FUZZ_CHECK(count.has_value());
    std::string joined;
    for (std::uint64_t n = 0; n < *count; ++n) {
        auto chunk = get(store, chunk_user(n));
        FUZZ_CHECK(chunk.has_value() && !chunk->empty());
        FUZZ_CHECK(tessolvane_core::utf8::is_valid(*chunk));  // no chunk boundary splits a character
        joined += *chunk;
    }
    FUZZ_CHECK(joined == encoded.value());
    auto loaded = ss::load_session();
    FUZZ_CHECK(loaded.ok() && loaded.value().has_value());
    FUZZ_CHECK(*loaded.value() == session);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarsk_fuzz::as_text(data, size);
    auto store = cs::make_memory_credential_store();
    cs::set_active_credential_store(store);

    if (text.find('\0') == std::string_view::npos) {
        auto session = ss::decode_session(text);
        if (session.ok()) {
            FUZZ_CHECK(tessolvane_core::utf8::is_valid(text));
            if (size <= 8192) {
                const auto lenient = nlohmann::json::parse(text);
                FUZZ_CHECK(lenient["email"] == session.value().email);
                FUZZ_CHECK(lenient["expires_at"] == session.value().expires_at);
            }
            check_round_trip(*store, session.value());
        }
        return 0;
    }

    // The store's content: index, then chunks 0, 1, ...
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\0', start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    put(*store, INDEX_USER, parts[0]);
    for (std::size_t n = 1; n < parts.size(); ++n) put(*store, chunk_user(n - 1), parts[n]);

    auto loaded = ss::load_session();
    const auto count = count_of(parts[0]);
    if (count && *count > parts.size() - 1) {
        // A missing chunk is the store's failure.
        FUZZ_CHECK(!loaded.ok() && loaded.error().kind == Case::Keyring);
    } else {
        std::string joined;
        if (count) {
            for (std::uint64_t n = 1; n <= *count; ++n) joined += parts[n];
        } else {
            joined = parts[0];
        }
        auto expected = ss::decode_session(joined);
        if (expected.ok()) {
            FUZZ_CHECK(loaded.ok() && loaded.value().has_value());
            FUZZ_CHECK(*loaded.value() == expected.value());
        } else {
            FUZZ_CHECK(!loaded.ok() && loaded.error().kind == Case::Decode);
        }
    }
    // A loaded session replaces the damaged content and then loads back unchanged.
    if (loaded.ok() && loaded.value()) check_round_trip(*store, *loaded.value());
    return 0;
}
