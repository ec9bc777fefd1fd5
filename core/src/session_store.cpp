#include "session_store.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/credential_store.hpp"
#include "strict_json.hpp"

namespace tessolvane_core::session_store {

namespace cs = tessolvane_core::platform;

std::string SessionStoreError::text() const {
    return (kind == Case::Keyring ? "keyring: " : "session decode: ") + detail;
}

namespace {

constexpr const char* INDEX_USER = "oauth-session";
constexpr std::size_t CHUNK_CHARS = 1000;
// How many missing chunk entries in a row end the clearing walk (see clear_locked).
constexpr std::uint64_t MAX_MISSING_CHUNKS_IN_A_ROW = 64;

// One lock makes each store operation whole: a save and a clear on two threads never leave a mix
// of two sessions' chunks behind.
std::mutex g_store_lock;

// The exit's view of the store (see hold_for_exit), under g_exit_mutex: the PendingWrites and
// OwedClears alive, the writes under way, whether the exit has begun (no new PendingWrite is
// admitted), whether it closed the store (no write begins), and whether it carried out an owed
// clear itself.
std::mutex g_exit_mutex;
std::condition_variable g_exit_changed;
int g_pending = 0;
int g_owed_clears = 0;
int g_writing = 0;
bool g_exiting = false;
bool g_closed = false;
bool g_exit_cleared = false;

// One write of the store (a save or a clear) under the store lock, counted as under way for the
// exit. `open` is false when the exit has already closed the store: the write must not begin.
class WriteTurn {
public:
    WriteTurn() : lock_(g_store_lock) {
        std::lock_guard exit(g_exit_mutex);
        open_ = !g_closed;
        if (open_) ++g_writing;
    }
    ~WriteTurn() {
        if (!open_) return;
        std::lock_guard exit(g_exit_mutex);
        if (--g_writing == 0) g_exit_changed.notify_all();
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    bool open() const { return open_; }

private:
    std::unique_lock<std::mutex> lock_;
    bool open_;
};

// Wipes a string that held a secret when it goes out of scope.
struct Wiped {
    std::string s;
    ~Wiped() { cs::secure_zero(s); }
};

SessionStoreError keyring(const cs::CredentialError& e) { return {SessionStoreError::Case::Keyring, e.text()}; }
SessionStoreError decode(std::string message) { return {SessionStoreError::Case::Decode, std::move(message)}; }
SessionStoreError closed() { return {SessionStoreError::Case::Keyring, ENDING_TEXT}; }

std::string chunk_user(std::uint64_t n) { return fmt::format("{}-{}", INDEX_USER, n); }

Result<cs::CredentialEntry, SessionStoreError> open_entry(const std::string& user) {
    auto e = cs::credential_entry(config::CREDENTIAL_SERVICE, user);
    if (!e) return err(keyring(e.error()));
    return std::move(e).value();
}

// An index text is a count when it is an optional "+" and one or more decimal digits whose value
// fits 64 unsigned bits.
std::optional<std::uint64_t> parse_count(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The compact JSON form, members in the record's order.
Result<std::string, std::string> encode(const Session& s) {
    nlohmann::ordered_json j;
    j["access_token"] = s.access_token;
    j["refresh_token"] = s.refresh_token;
    j["user_id"] = s.user_id;
    j["email"] = s.email;
    j["expires_at"] = s.expires_at;
    try {
        return j.dump();  // throws on a text that is not UTF-8
    } catch (const nlohmann::json::exception& e) {
        return err(std::string(e.what()));
    }
}

// Splits a UTF-8 text into pieces of `chars` code points (the last one the rest). A piece also
// ends early where one more character would take its UTF-16 form past `max_units` code units: a
// character outside the Basic Multilingual Plane takes two, so 1,000 of them would not fit a
// credential's blob. A reader joins the pieces in order whatever their lengths.
std::vector<std::string> split_chunks(const std::string& text, std::size_t chars, std::size_t max_units) {
    std::vector<std::string> out;
    std::size_t start = 0, count = 0, units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        const std::size_t need = c >= 0xF0 ? 2 : 1;  // a 4-byte sequence is a surrogate pair
        if (count == chars || units + need > max_units) {
            out.push_back(text.substr(start, i - start));
            start = i;
            count = 0;
            units = 0;
        }
        ++count;
        units += need;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Read-and-delete of the stored entries; the caller holds the lock.
Status<SessionStoreError> clear_locked() {
    auto index = open_entry(INDEX_USER);
    if (!index) return err(index.error());
    Wiped text;
    {
        auto got = cs::credential_get(index.value());
        if (!got) {
            if (got.error().kind == cs::CredentialError::Case::NoEntry) return {};
            return err(keyring(got.error()));
        }
        text.s = std::move(got).value();
    }
    if (auto count = parse_count(text.s)) {
        // The chunks are written from 0 without gaps, so a long run of missing ones means the
        // stored chunks are behind us: a damaged count ("4000000000") must not make this walk
        // billions of absent entries. A few missing chunks among stored ones are still passed over.
        std::uint64_t missing_in_a_row = 0;
        for (std::uint64_t n = 0; n < *count && missing_in_a_row < MAX_MISSING_CHUNKS_IN_A_ROW; ++n) {
            auto chunk = open_entry(chunk_user(n));
            if (!chunk) return err(chunk.error());
            auto done = cs::credential_delete(chunk.value());
            if (done) {
                missing_in_a_row = 0;
            } else if (done.error().kind == cs::CredentialError::Case::NoEntry) {
                ++missing_in_a_row;
            } else {
                return err(keyring(done.error()));
            }
        }
    }
    auto done = cs::credential_delete(index.value());
    if (!done && done.error().kind != cs::CredentialError::Case::NoEntry) return err(keyring(done.error()));
    return {};
}

}  // namespace

Result<Session, std::string> decode_session(std::string_view text) {
    namespace sj = strict_json;
    auto doc = sj::parse(text);
    if (!doc) return err(doc.error());
    auto f = sj::record_fields(doc.value(), doc.value().root(), "struct Session",
                               {"access_token", "refresh_token", "user_id", "email", "expires_at"},
                               sj::Positional::Refused);
    if (!f) return err(f.error());
    const auto& v = f.value();
    Session s;
    auto access = sj::as_string(v[0], "access_token");
    if (!access) return err(access.error());
    auto refresh = sj::as_string(v[1], "refresh_token");
    if (!refresh) return err(refresh.error());
    auto user = sj::as_string(v[2], "user_id");
    if (!user) return err(user.error());
    auto email = sj::as_string(v[3], "email");
    if (!email) return err(email.error());
    auto exp = sj::as_i64(v[4], "expires_at");
    if (!exp) return err(exp.error());
    s.access_token = std::move(access).value();
    s.refresh_token = std::move(refresh).value();
    s.user_id = std::move(user).value();
    s.email = std::move(email).value();
    s.expires_at = exp.value();
    return s;
}

Result<std::string, std::string> encode_session(const Session& session) { return encode(session); }

Result<std::optional<Session>, SessionStoreError> load_session() {
    std::lock_guard lock(g_store_lock);
    auto index = open_entry(INDEX_USER);
    if (!index) return err(index.error());
    Wiped text;
    {
        auto got = cs::credential_get(index.value());
        if (!got) {
            if (got.error().kind == cs::CredentialError::Case::NoEntry) return std::optional<Session>{};
            return err(keyring(got.error()));
        }
        text.s = std::move(got).value();
    }
    Wiped joined;
    const std::string* json_text = &text.s;  // the single-entry form
    if (auto count = parse_count(text.s)) {
        for (std::uint64_t n = 0; n < *count; ++n) {
            auto chunk = open_entry(chunk_user(n));
            if (!chunk) return err(chunk.error());
            auto got = cs::credential_get(chunk.value());
            if (!got) return err(keyring(got.error()));
            Wiped piece{std::move(got).value()};
            joined.s += piece.s;
        }
        json_text = &joined.s;
    }
    auto session = decode_session(*json_text);
    if (!session) return err(decode(session.error()));
    return std::optional<Session>(std::move(session).value());
}

Status<SessionStoreError> save_session(const Session& session) {
    Wiped text;
    {
        auto encoded = encode(session);
        if (!encoded) return err(decode(encoded.error()));
        text.s = std::move(encoded).value();
    }
    WriteTurn turn;
    if (!turn.open()) return err(closed());
    if (auto cleared = clear_locked(); !cleared) return cleared;
    auto chunks = split_chunks(text.s, CHUNK_CHARS, cs::CRED_BLOB_MAX / 2);
    Status<SessionStoreError> result;
    for (std::size_t n = 0; n < chunks.size() && result.ok(); ++n) {
        auto entry = open_entry(chunk_user(n));
        if (!entry) {
            result = err(entry.error());
        } else if (auto set = cs::credential_set(entry.value(), chunks[n]); !set) {
            result = err(keyring(set.error()));
        }
    }
    for (auto& c : chunks) cs::secure_zero(c);
    if (!result.ok()) return result;
    auto index = open_entry(INDEX_USER);
    if (!index) return err(index.error());
    if (auto set = cs::credential_set(index.value(), std::to_string(chunks.size())); !set) {
        return err(keyring(set.error()));
    }
    return {};
}

PendingWrite::PendingWrite() {
    std::lock_guard lock(g_exit_mutex);
    admitted_ = !g_exiting;
    if (admitted_) ++g_pending;
}

PendingWrite::~PendingWrite() {
    if (!admitted_) return;
    std::lock_guard lock(g_exit_mutex);
    if (--g_pending == 0) g_exit_changed.notify_all();
}

OwedClear::OwedClear() {
    std::lock_guard lock(g_exit_mutex);
    ++g_owed_clears;
    g_exit_changed.notify_all();
}

OwedClear::~OwedClear() {
    std::lock_guard lock(g_exit_mutex);
    --g_owed_clears;
}

namespace {

// The owed clear, carried out by the exit once the writes under way have ended (the store is
// closed to everyone else by then).
void clear_for_exit() {
    {
        std::lock_guard store(g_store_lock);
        (void)clear_locked();
    }
    std::lock_guard lock(g_exit_mutex);
    g_exit_cleared = true;
    g_exit_changed.notify_all();
}

}  // namespace

bool hold_for_exit(std::chrono::milliseconds answer_wait, std::chrono::milliseconds write_wait) {
    std::unique_lock lock(g_exit_mutex);
    g_exiting = true;
    const bool answered = g_exit_changed.wait_until(lock, std::chrono::steady_clock::now() + answer_wait,
                                                    [] { return g_pending == 0 || g_owed_clears > 0; });
    // An answer not in hand by now is not waited for; a write that has begun is let end.
    g_closed = true;
    const auto write_deadline = std::chrono::steady_clock::now() + write_wait;
    if (!g_exit_changed.wait_until(lock, write_deadline, [] { return g_writing == 0; })) return false;
    if (g_owed_clears == 0) return answered;
    // On a thread of its own, so that a clear blocked in the credential store (a keyring prompt)
    // keeps the exit waiting no longer than the bound.
    try {
        std::thread(clear_for_exit).detach();
    } catch (const std::system_error&) {
        lock.unlock();
        clear_for_exit();
        lock.lock();
    }
    return g_exit_changed.wait_until(lock, write_deadline, [] { return g_exit_cleared; }) && answered;
}

Status<SessionStoreError> clear_session() {
    WriteTurn turn;
    if (!turn.open()) return err(closed());
    return clear_locked();
}

bool session_expires_within(const Session& session, std::int64_t secs) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (since_epoch.count() < 0) now = 0;  // a clock set before 1970
    return session_expires_within_at(session, secs, now);
}

bool session_expires_within_at(const Session& session, std::int64_t secs, std::int64_t now) {
    // expires_at - now with two's-complement wrap-around instead of overflow.
    const auto left = static_cast<std::int64_t>(static_cast<std::uint64_t>(session.expires_at) -
                                                static_cast<std::uint64_t>(now));
    return left < secs;
}

}  // namespace tessolvane_core::session_store
