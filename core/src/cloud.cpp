/*
 * Talks to the backend over a blocking libcurl easy handle and uploads files to presigned URLs. A
 * REST or presign call builds its URL and body, passes them through send_backend for headers,
 * limits and error mapping, then decodes the 2xx body. put_file runs its own transfer, with
 * callbacks that feed the file and watch for stalls. Both paths start at base_options, which
 * resets the shared handle, so a handle can serve only one request at a time. The state the
 * callbacks work on lives on the stack of the function that runs the transfer.
 */
#include "cloud.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "http_tls.hpp"
#include "log.hpp"
#include "progress_reader.hpp"
#include "utf8.hpp"

namespace tessolvane_core::cloud {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto lg = log::target("tessolvane_core::cloud");
    return lg;
}

// The line is an argument to "{}" and not the format string itself, so braces in a URL or an
// answer body are printed as they are.
void info(const std::string& line) { logger()->info("{}", line); }
void warn(const std::string& line) { logger()->warn("{}", line); }

// libcurl's global setup runs once per process; threads that arrive during the first call wait
// until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* easy(HttpClient& c) { return static_cast<CURL*>(c.handle()); }

// Owns a curl header list.
struct HeaderList {
    // Null is libcurl's empty list: appending to it starts a new list and freeing it does nothing.
    curl_slist* list = nullptr;
    // curl_slist_append copies the text, so a temporary string may be passed.
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
    ~HeaderList() { curl_slist_free_all(list); }
};

// Collects an answer body up to a limit; beyond it the transfer is stopped and the body counts
// as unreadable.
struct BodySink {
    std::string data;
    // Must be set before the transfer: at 0, the first non-empty chunk would already stop it.
    std::size_t limit = 0;
    bool over_limit = false;
};

// libcurl calls this once per received chunk. Any return value other than the chunk's length makes
// the transfer fail, which the callers see as a result code other than CURLE_OK.
size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    const size_t n = size * nmemb;
    // Tested before appending, so data cannot grow past the limit, while a body of exactly the
    // limit passes. With limit 10 and 8 bytes held, a chunk of 2 is taken and a chunk of 3 stops
    // the transfer.
    if (sink->data.size() + n > sink->limit) {
        sink->over_limit = true;
        return 0;  // stops the transfer
    }
    sink->data.append(ptr, n);
    return n;
}

// Options every request starts from. The handle keeps its connections across resets.
void base_options(CURL* h, const std::string& url, char* errbuf, BodySink* sink) {
    // Must come first: it clears what the last request left on the handle, such as the PATCH verb
    // or upload mode, and would also wipe any option set before it.
    curl_easy_reset(h);
    http_tls::apply(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be a problem in a process
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A 3xx answer therefore comes back as a plain non-2xx status, and neither headers nor body
    // are sent on to another address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // A URL from an answer (a presigned upload URL) can only ever reach a web server.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    // The handle stores only the pointer, so the sink has to outlive curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Whether a value can go into a header line as it is: a CR or LF would end the line and start
// another header, a NUL would cut it short.
bool header_safe(std::string_view value) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it and only CR and LF would be found.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The answer's body as text: ill-formed UTF-8 becomes U+FFFD; unreadable → empty.
std::string body_text(const BodySink& sink, bool complete) { return complete ? utf8::lossy(sink.data) : std::string(); }

enum class Method { Get, Post, Patch };

// Serves the log lines only; the verb that is sent is chosen by the switch in send_backend.
const char* method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Patch: return "PATCH";
    }
    return "";
}

// Sends one backend request and waits for its whole answer. Returns the status and body of a 2xx
// answer; fails with Http (no answer), Status (non-2xx) or Json (2xx whose body cannot be read),
// writing the Warn line for the first two.
Result<std::pair<long, std::string>, CloudError> send_backend(HttpClient& client, Method method, const std::string& url,
                                                              const std::string& access_token, const char* prefer,
                                                              const std::string* json_body) {
    // Null means both values can be sent. The token is tested first, so it is the one named when
    // both are unfit. Only the name goes into the message, not the value.
    const char* unsafe = !header_safe(access_token)     ? "the access token"
                         : !header_safe(config::api_key()) ? "the API key"
                                                           : nullptr;
    if (unsafe) {
        const std::string text =
            fmt::format("{}: {} holds a line break or NUL and cannot be sent", sending_error_text(url), unsafe);
        warn(fmt::format("← {} {}  transport error: {}", method_name(method), url, text));
        return err(CloudError::http(text));
    }

    CURL* h = easy(client);
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink sink;
    sink.limit = client.settings().max_answer_bytes;
    base_options(h, url, errbuf, &sink);
    // Bounds the whole request, from connecting to the last byte of the answer, unlike an upload,
    // which has only connect and stall limits.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.settings().request_timeout.count()));

    HeaderList headers;
    headers.add("Authorization: Bearer " + access_token);
    headers.add("apikey: " + config::api_key());
    if (prefer) headers.add(std::string("Prefer: ") + prefer);
    if (json_body) headers.add("Content-Type: application/json");
    // A header name with nothing after the colon tells libcurl to leave that header out.
    headers.add("Expect:");  // no 100-continue round trip
    // libcurl keeps a pointer to the list and does not copy it; headers is a local that is freed
    // only after the transfer has returned.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    switch (method) {
        case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
        // Nothing to set, because CURLOPT_POSTFIELDS below turns the request into a POST. A Post
        // call must therefore pass a body; without one the handle would stay at its default, GET.
        case Method::Post: break;
        // Replaces only the verb; the body is still sent through the POST options below.
        case Method::Patch: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    }
    if (json_body) {
        // The explicit size goes in before the data, so libcurl does not measure the body as a C
        // string. CURLOPT_POSTFIELDS does not copy: the caller's string must stay unchanged until
        // the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The status decides here, not the result code: 0 means no status line arrived, as with a
    // refused connection or an early timeout. A transfer that broke after the status line goes on
    // to the checks below.
    if (status == 0) {
        const std::string text = sending_error_text(url);
        warn(fmt::format("← {} {}  transport error: {}", method_name(method), url, text));
        return err(CloudError::http(text));
    }
    // False when the answer was cut off, ran into the timeout or exceeded the sink's limit, even
    // though a status is known.
    const bool complete = rc == CURLE_OK;
    if (!is_2xx(status)) {
        // A cut-off error body becomes empty text, so a 401 of that kind is classified as
        // StaleToken by classify_401.
        std::string body = body_text(sink, complete);
        warn(fmt::format("← {} {}  HTTP {}: {}", method_name(method), url, status, body));
        return err(CloudError::status_error(static_cast<std::uint16_t>(status), std::move(body)));
    }
    // The backend accepted the request but its answer is unusable. This is kept apart from Http,
    // because a write may already have taken effect.
    if (!complete) return err(CloudError::json(DECODING_ERROR_TEXT));
    return std::pair<long, std::string>{status, std::move(sink.data)};
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The debug form of an optional text: None, or Some("…") with the text escaped.
std::string debug_option(const std::optional<std::string>& v) {
    if (!v) return "None";
    return "Some(" + debug_quoted(*v) + ")";
}

// The presigned URL without its query (where the signature stands) and fragment.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// No slash is added between the two parts, so path has to begin with one.
std::string rest_url(const char* path) { return config::backend_url() + path; }

// Lower-cases a text as far as matching "api key" and "apikey" needs: ASCII letters, and the two
// characters outside ASCII whose lower case holds an ASCII letter (KELVIN SIGN → "k"; LATIN CAPITAL
// LETTER I WITH DOT ABOVE → "i" + COMBINING DOT ABOVE). Any other character cannot take part in a
// match, lower-cased or not.
std::string lower_for_match(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Plain range arithmetic, so the result does not depend on the process locale: "API Key"
        // becomes "api key".
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out += 'k';
            // Skips two bytes, and the loop's own step skips the third. Near the end of the text
            // compare sees fewer than three bytes and reports a difference, so nothing is read
            // past the end.
            i += 2;
        } else if (s.compare(i, 2, "\xC4\xB0") == 0) {
            // The combining dot stays behind the "i", so a text spelled with this letter does not
            // match: the dot separates the "i" from the space or "k" that the search expects next.
            out += "i\xCC\x87";
            i += 1;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

std::string fmt_cloud_error(const CloudError& e) {
    switch (e.kind) {
        case CloudError::Case::Http: return "HTTP: " + e.text;
        case CloudError::Case::Status: return fmt::format("HTTP {}: {}", e.status, e.body);
        case CloudError::Case::Json: return "JSON: " + e.text;
        case CloudError::Case::Io: return "I/O: " + e.text;
    }
    return {};
}

// A 401 whose body says "Invalid API key" gives ApiKey, one that says "JWT expired" or has no body
// gives StaleToken, and a 403 gives NotAuth whatever its body says.
AuthFailureKind classify_401(const CloudError& e) {
    if (e.kind != CloudError::Case::Status || e.status != 401) return AuthFailureKind::NotAuth;
    const std::string lower = lower_for_match(e.body);
    if (lower.find("api key") != std::string::npos) return AuthFailureKind::ApiKey;
    if (lower.find("apikey") != std::string::npos) return AuthFailureKind::ApiKey;
    return AuthFailureKind::StaleToken;
}

// Prints the URL as given, so put_file strips the query before calling it.
std::string sending_error_text(const std::string& url) { return fmt::format("error sending request for url ({})", url); }

// ---------------------------------------------------------------------------------------------
// The client

HttpClient::HttpClient(void* handle, HttpClientSettings settings) : handle_(handle), settings_(settings) {}

// The source is left with a null handle, so its destructor frees nothing. A moved-from client must
// not be used for another request.
HttpClient::HttpClient(HttpClient&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), settings_(o.settings_) {}

HttpClient& HttpClient::operator=(HttpClient&& o) noexcept {
    // Without this test, moving a client onto itself would close the handle it is about to keep.
    if (this != &o) {
        // The old handle is closed before the new one is taken over; otherwise it and its open
        // connections would leak.
        if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(o.handle_, nullptr);
        settings_ = o.settings_;
    }
    return *this;
}

HttpClient::~HttpClient() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// The only public way to make a client from nothing, so a client holds a live handle until it is
// moved from. Global setup has to precede curl_easy_init.
Result<HttpClient, std::string> HttpClient::create(HttpClientSettings settings) {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) return err(std::string("the HTTP library could not make a client"));
    return HttpClient(h, settings);
}

// ---------------------------------------------------------------------------------------------
// The backend calls

Result<std::vector<TakeName>, CloudError> take_naming(HttpClient& client, const std::string& access_token,
                                                      const std::vector<std::string>& take_ids) {
    const std::string url = rest_url("/rest/v1/rpc/take_naming");
    info(fmt::format("→ POST {}  (take_naming, {} take_id(s))", url, take_ids.size()));
    // A list holding one pair with a string first is read as an object, so ids a and b give
    // {"p_take_ids":["a","b"]}.
    const std::string body = nlohmann::json{{"p_take_ids", take_ids}}.dump();
    auto answer = send_backend(client, Method::Post, url, access_token, nullptr, &body);
    // send_backend has already logged transport and status failures, so the error is passed on
    // without another line.
    if (!answer) return err(std::move(answer.error()));
    auto rows = decode_take_names(answer.value().second);
    // A 2xx body of the wrong shape is reported with the same text as one that broke off, so
    // callers see a single Json case.
    if (!rows) return err(CloudError::json(DECODING_ERROR_TEXT));
    info(fmt::format("← POST {}  HTTP {} ({} row(s) returned)", url, answer.value().first, rows.value().size()));
    return std::move(rows.value());
}

Result<PresignResponse, CloudError> presign(HttpClient& client, const std::string& access_token,
                                            const std::string& take_id, const std::vector<std::string>& kinds) {
    const std::string url = rest_url("/functions/v1/take_artifacts_upload-presign");
    info(fmt::format("→ POST {}  (presign, take={}, kinds=[{}])", url, take_id, join(kinds, ",")));
    const std::string body = nlohmann::json{{"kinds", kinds}, {"takeId", take_id}}.dump();
    auto answer = send_backend(client, Method::Post, url, access_token, nullptr, &body);
    if (!answer) return err(std::move(answer.error()));
    auto resp = decode_presign_response(answer.value().second);
    if (!resp) return err(CloudError::json(DECODING_ERROR_TEXT));
    // The log line lists the kinds the answer holds, which need not equal the ones asked for. The
    // URLs are kept out of it because their query carries the signature.
    std::vector<std::string> issued;
    for (const auto& [kind, _] : resp.value().urls) issued.push_back(kind);
    info(fmt::format("← POST {}  HTTP {} (URLs issued for: [{}])", url, answer.value().first, join(issued, ",")));
    return std::move(resp.value());
}

Result<std::unordered_map<std::string, KindSet>, CloudError> uploaded_kinds(HttpClient& client,
                                                                           const std::string& access_token,
                                                                           const std::vector<std::string>& take_ids) {
    std::unordered_map<std::string, KindSet> out;
    if (take_ids.empty()) return out;
    // Ids a and b give take_id=in.(a,b). They enter the URL unescaped, so they must hold no
    // character with a meaning in a URL or in the filter list.
    const std::string url = fmt::format("{}/rest/v1/take_artifacts?take_id=in.({})&r2_key=not.is.null&select=take_id,kind",
                                        config::backend_url(), join(take_ids, ","));
    info(fmt::format("→ GET {}  (uploaded_kinds, {} take_id(s))", url, take_ids.size()));
    auto answer = send_backend(client, Method::Get, url, access_token, nullptr, nullptr);
    if (!answer) return err(std::move(answer.error()));
    auto rows = decode_artifact_rows(answer.value().second);
    if (!rows) return err(CloudError::json(DECODING_ERROR_TEXT));
    // Rows are grouped by take, and a repeated kind collapses in the set. A take without a
    // matching row has no entry at all, so look it up with find rather than at.
    for (auto& row : rows.value()) out[std::move(row.take_id)].insert(std::move(row.kind));
    info(fmt::format("← GET {}  HTTP {} ({} uploaded artifact row(s))", url, answer.value().first, rows.value().size()));
    return out;
}

// Unlike uploaded_kinds, this has no filter on r2_key, so it also reports kinds whose row exists
// but whose key is not recorded yet.
Result<KindSet, CloudError> existing_artifact_kinds(HttpClient& client, const std::string& access_token,
                                                    const std::string& take_id) {
    const std::string url =
        fmt::format("{}/rest/v1/take_artifacts?take_id=eq.{}&select=kind", config::backend_url(), take_id);
    info(fmt::format("→ GET {}  (existing_artifact_kinds)", url));
    auto answer = send_backend(client, Method::Get, url, access_token, nullptr, nullptr);
    if (!answer) return err(std::move(answer.error()));
    auto rows = decode_kind_rows(answer.value().second);
    if (!rows) return err(CloudError::json(DECODING_ERROR_TEXT));
    KindSet kinds;
    for (auto& row : rows.value()) kinds.insert(std::move(row.kind));
    // Counts distinct kinds, because the set has already merged repeated ones.
    info(fmt::format("← GET {}  HTTP {} ({} existing row(s))", url, answer.value().first, kinds.size()));
    return kinds;
}

Result<std::optional<std::string>, CloudError> take_org(HttpClient& client, const std::string& access_token,
                                                        const std::string& take_id) {
    const std::string url =
        fmt::format("{}/rest/v1/takes?id=eq.{}&select=organization_id", config::backend_url(), take_id);
    info(fmt::format("→ GET {}  (take_org)", url));
    auto answer = send_backend(client, Method::Get, url, access_token, nullptr, nullptr);
    if (!answer) return err(std::move(answer.error()));
    auto rows = decode_take_org_rows(answer.value().second);
    if (!rows) return err(CloudError::json(DECODING_ERROR_TEXT));
    std::optional<std::string> org;
    // No matching row leaves org empty and is not an error; rows after the first are ignored.
    if (!rows.value().empty()) org = std::move(rows.value().front().organization_id);
    info(fmt::format("← GET {}  HTTP {} (org: {})", url, answer.value().first, debug_option(org)));
    return org;
}

namespace {
// A write answered with return=representation: a JSON array whose elements are not looked at.
Result<std::size_t, CloudError> count_array(const std::string& body) {
    // An empty array counts as 0, which both callers take to mean that nothing was written.
    auto n = count_array_elements(body);
    if (!n) return err(CloudError::json(DECODING_ERROR_TEXT));
    return n.value();
}
}  // namespace

Result<bool, CloudError> insert_take_artifact(HttpClient& client, const std::string& access_token,
                                              const TakeArtifactInsert& row) {
    const std::string url = rest_url("/rest/v1/take_artifacts");
    info(fmt::format("→ POST {}  (insert take_artifact, take={}, kind={})", url, row.take_id, row.kind));
    const std::string body = take_artifact_insert_json(row);
    // return=representation makes the backend send back the rows it wrote, and ignore-duplicates
    // turns a conflict into a success with no rows. Repeating an insert thus yields false rather
    // than an error.
    auto answer = send_backend(client, Method::Post, url, access_token,
                               "return=representation,resolution=ignore-duplicates", &body);
    if (!answer) return err(std::move(answer.error()));
    auto n = count_array(answer.value().second);
    if (!n) return err(std::move(n.error()));
    const bool created = n.value() > 0;
    info(fmt::format("← POST {}  HTTP {} ({})", url, answer.value().first,
                     created ? "row created" : "no-op: row already existed"));
    return created;
}

Result<bool, CloudError> set_r2_key(HttpClient& client, const std::string& access_token, const std::string& take_id,
                                    const std::string& kind, const std::string& key) {
    // The r2_key=is.null filter makes the write conditional within the one request: a key that is
    // already recorded is not overwritten, and no separate read is needed beforehand.
    const std::string url = fmt::format("{}/rest/v1/take_artifacts?take_id=eq.{}&kind=eq.{}&r2_key=is.null",
                                        config::backend_url(), take_id, kind);
    info(fmt::format("→ PATCH {}  (set r2_key, key={})", url, key));
    // Ill-formed UTF-8 in the key is written as U+FFFD; the default handler would throw an
    // exception here.
    const std::string body = nlohmann::json{{"r2_key", key}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto answer = send_backend(client, Method::Patch, url, access_token, "return=representation", &body);
    if (!answer) return err(std::move(answer.error()));
    auto n = count_array(answer.value().second);
    if (!n) return err(std::move(n.error()));
    const bool wrote = n.value() > 0;
    info(fmt::format("← PATCH {}  HTTP {} ({} row(s) — {})", url, answer.value().first, n.value(),
                     wrote ? "wrote the key" : "no-op: already set, or no such row"));
    return wrote;
}

// ---------------------------------------------------------------------------------------------
// The file upload

namespace {

// The request body of a file upload. libcurl asks for up to its upload buffer at a time; the
// reader is read in pieces of at most UPLOAD_READ_PIECE bytes to fill it. libcurl stops asking
// once the declared length is sent, so the read that finds the end of the file is made here as
// soon as the last byte has been read.
struct UploadBody {
    upload::ProgressReader reader;
    // The length declared to libcurl, measured once before the transfer starts.
    std::uint64_t size;
    // Set once the file has been read to its end; put_file relies on it to judge a 2xx answer
    // whose transfer then failed.
    bool at_end = false;
    // Keeps the reader's own error, since a libcurl callback can only return an abort code.
    std::optional<upload::IoError> failure;

    // The bytes read go to a scratch buffer and are dropped; only success or failure counts. When
    // it returns false, failure is set, which put_file relies on.
    bool read_end() {
        char scratch[upload::UPLOAD_READ_PIECE];
        auto r = reader.read(std::span<char>(scratch, sizeof scratch));
        if (!r) {
            failure = std::move(r.error());
            return false;
        }
        at_end = true;  // bytes beyond the declared length are not sent
        return true;
    }
};

// Watches a transfer for stalls: fails it once no byte has moved, either way, for the limit.
struct StallWatch {
    std::chrono::milliseconds limit;
    // Real counters start at 0, so -1 makes the first callback count as movement and restart the
    // clock there.
    curl_off_t last_up = -1;
    curl_off_t last_down = -1;
    // A steady clock, so a change of the system time can neither trigger nor delay a stall.
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    bool stalled = false;
};

// libcurl calls this regularly, even while nothing moves. Connecting and waiting for the answer
// count as well, since both counters stand still then. With a limit of 30 s and the last byte at
// 12 s, the first call at or after 42 s aborts.
int watch_progress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<StallWatch*>(userdata);
    const auto now = std::chrono::steady_clock::now();
    if (ulnow != w->last_up || dlnow != w->last_down) {
        w->last_up = ulnow;
        w->last_down = dlnow;
        w->last_move = now;
        return 0;
    }
    if (now - w->last_move >= w->limit) {
        w->stalled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

size_t read_body(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* body = static_cast<UploadBody*>(userdata);
    const size_t room = size * nitems;
    size_t filled = 0;
    // Goes on after short reads until the buffer is full or the file has ended. Once at_end is
    // set, a further call returns 0, which is libcurl's sign for the end of the body.
    while (filled < room && !body->at_end) {
        const size_t want = std::min(room - filled, upload::UPLOAD_READ_PIECE);
        auto r = body->reader.read(std::span<char>(buffer + filled, want));
        if (!r) {
            body->failure = std::move(r.error());
            return CURL_READFUNC_ABORT;
        }
        if (r.value() == 0) {
            body->at_end = true;
            break;
        }
        filled += r.value();
        // If the closing read fails, the abort replaces the byte count, so the piece just read is
        // not handed over and the server does not receive a complete body.
        if (body->reader.sent() >= body->size && !body->read_end()) return CURL_READFUNC_ABORT;
    }
    return filled;
}

}  // namespace

Status<CloudError> put_file(HttpClient& client, const std::string& upload_url, const std::filesystem::path& path,
                            const std::string& content_type, std::uint64_t base, std::uint64_t total,
                            const UploadProgressFn& progress, const CancelFlag& cancel) {
    // The content type comes from the presign answer: it is checked before it becomes a header
    // (an empty one would make the HTTP library drop the header).
    if (content_type.empty() || !header_safe(content_type)) {
        const std::string text =
            fmt::format("{}: {}", sending_error_text(without_query(upload_url)),
                        content_type.empty() ? "the upload's content type is empty"
                                             : "the upload's content type holds a line break or NUL");
        warn(fmt::format("← PUT R2  transport error: {}", text));
        return err(CloudError::http(text));
    }
    // Opening and measuring come before any network use, so a missing file ends as an Io error
    // without a request.
    auto file = upload::ReadFile::open(path);
    if (!file) return err(CloudError::io(file.error().text()));
    auto size = file.value().size();
    if (!size) return err(CloudError::io(size.error().text()));
    const std::uint64_t file_size = size.value();

    info(fmt::format("→ PUT R2 ({}, {} bytes from {})", content_type, file_size, path.string()));

    // The reader takes over the open file; the remaining values fill the fields in the order they
    // are declared.
    UploadBody body{upload::ProgressReader(progress, cancel, std::move(file.value()), base, total), file_size, false, std::nullopt};
    // The common exit for read errors, stalls and missing answers. All become Http errors, so a
    // file that fails while being read differs in kind from one that cannot be opened, which is
    // Io.
    const auto transport_failure = [&](const std::string& reason) -> Status<CloudError> {
        std::string text = sending_error_text(without_query(upload_url));
        if (!reason.empty()) text += ": " + reason;
        warn(fmt::format("← PUT R2  transport error: {}", text));
        return err(CloudError::http(text));
    };

    // libcurl does not ask an empty body for anything; its one read (the end) happens here.
    if (file_size == 0 && !body.read_end()) return transport_failure(body.failure->text());

    CURL* h = easy(client);
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink sink;
    sink.limit = client.settings().max_answer_bytes;
    base_options(h, upload_url, errbuf, &sink);
    // Makes the request a PUT whose body comes from the read callback.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // Gives libcurl the length for Content-Length; with an unknown size it would fall back to
    // chunked encoding on HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    // Like the sink and the stall watch, body is handed over as a bare pointer and must stay in
    // place until the transfer returns.
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    // No limit on the whole transfer: a large file takes as long as it takes while bytes move.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(client.settings().upload_connect_timeout.count()));
    StallWatch watch{client.settings().upload_stall_timeout};
    // Progress reporting is off by default, and watch_progress would not be called without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);

    HeaderList headers;
    headers.add("Content-Type: " + content_type);
    headers.add("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // Checked before status and result code: a failed read also shows up as an aborted transfer,
    // and only the reader's error tells the real reason. The stall check below comes early for the
    // same reason.
    if (body.failure) return transport_failure(body.failure->text());
    if (watch.stalled) {
        // Converted to fractional seconds, so a limit of 1500 ms reads as 1.5.
        return transport_failure(fmt::format("no data moved for {} seconds",
                                             std::chrono::duration<double>(watch.limit).count()));
    }
    // Fails when no answer came, or when a 2xx arrived but the transfer broke before the file was
    // read to its end. If the file had been read to its end, a broken answer body does not matter,
    // because the status alone is needed.
    if (status == 0 || (rc != CURLE_OK && is_2xx(status) && !body.at_end)) {
        // libcurl's detailed message is preferred, with the generic text for the code as fallback.
        // A clean result code without a status leaves the reason empty.
        return transport_failure(rc != CURLE_OK ? (errbuf[0] ? errbuf : curl_easy_strerror(rc)) : "");
    }
    if (!is_2xx(status)) {
        std::string text = body_text(sink, rc == CURLE_OK);
        warn(fmt::format("← PUT R2  HTTP {}: {}", status, text));
        return err(CloudError::status_error(static_cast<std::uint16_t>(status), std::move(text)));
    }
    info(fmt::format("← PUT R2  HTTP {} (uploaded {} bytes)", status, file_size));
    return {};
}

}  // namespace tessolvane_core::cloud
