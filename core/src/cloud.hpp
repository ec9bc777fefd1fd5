// The backend REST client: six calls under /rest/v1/, the presign function under /functions/v1/,
// and the upload of one file to a presigned URL. Every call makes exactly one request, logs one
// line before it and one after it at target "tessolvane_core::cloud", and never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common.hpp"
#include "records.hpp"

namespace tessolvane_core::cloud {

struct CloudError {
    enum class Case { Http, Status, Json, Io };
    Case kind;
    std::string text;          // Http, Json, Io: the description
    std::uint16_t status = 0;  // Status
    std::string body;          // Status: the answer's body as text

    static CloudError http(std::string text) { return {Case::Http, std::move(text), 0, {}}; }
    static CloudError status_error(std::uint16_t status, std::string body) {
        return {Case::Status, {}, status, std::move(body)};
    }
    static CloudError json(std::string text) { return {Case::Json, std::move(text), 0, {}}; }
    static CloudError io(std::string text) { return {Case::Io, std::move(text), 0, {}}; }
};

// "HTTP: {}", "HTTP {}: {}", "JSON: {}" or "I/O: {}".
std::string fmt_cloud_error(const CloudError& error);

// How an authed operation should treat a failure.
enum class AuthFailureKind {
    StaleToken,  // a 401 not about the API key: refresh the session and retry once
    ApiKey,      // a 401 whose body mentions the API key: retrying cannot help
    NotAuth,     // every other failure
};
AuthFailureKind classify_401(const CloudError& error);

// The texts the client gives for a request without an answer and for an undecodable 2xx body.
std::string sending_error_text(const std::string& url);
inline constexpr const char* DECODING_ERROR_TEXT = "error decoding response body";

// The limits of the backend HTTP client.
struct HttpClientSettings {
    // Each REST, token and presign request, from start to the end of the answer.
    std::chrono::milliseconds request_timeout{30'000};
    // A file upload is not bounded as a whole: its connection must be set up within this time...
    std::chrono::milliseconds upload_connect_timeout{30'000};
    // ...and it fails once no byte has moved, either way, for this long.
    std::chrono::milliseconds upload_stall_timeout{30'000};
    // Bodies of REST answers above this size count as unreadable.
    std::size_t max_answer_bytes = 64 * 1024 * 1024;
};

// One blocking HTTP client (a libcurl easy handle): used for every request of one authed
// operation, so connections are reused within it. Redirects are never followed. Move-only.
class HttpClient {
public:
    static Result<HttpClient, std::string> create(HttpClientSettings settings = {});
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    const HttpClientSettings& settings() const { return settings_; }
    void* handle() const { return handle_; }  // the CURL easy handle

private:
    HttpClient(void* handle, HttpClientSettings settings);
    void* handle_ = nullptr;
    HttpClientSettings settings_;
};

using KindSet = std::unordered_set<std::string>;

Result<std::vector<TakeName>, CloudError> take_naming(HttpClient& client, const std::string& access_token,
                                                      const std::vector<std::string>& take_ids);

Result<PresignResponse, CloudError> presign(HttpClient& client, const std::string& access_token,
                                            const std::string& take_id, const std::vector<std::string>& kinds);

// Take id → kinds that have an artifact row with a recorded object key. No request for no ids.
Result<std::unordered_map<std::string, KindSet>, CloudError> uploaded_kinds(HttpClient& client,
                                                                           const std::string& access_token,
                                                                           const std::vector<std::string>& take_ids);

Result<KindSet, CloudError> existing_artifact_kinds(HttpClient& client, const std::string& access_token,
                                                    const std::string& take_id);

Result<std::optional<std::string>, CloudError> take_org(HttpClient& client, const std::string& access_token,
                                                        const std::string& take_id);

// True when the row was created, false when it already existed.
Result<bool, CloudError> insert_take_artifact(HttpClient& client, const std::string& access_token,
                                              const TakeArtifactInsert& row);

// True when the key was written, false when it was already set or no such row exists.
Result<bool, CloudError> set_r2_key(HttpClient& client, const std::string& access_token, const std::string& take_id,
                                    const std::string& kind, const std::string& key);

// PUTs one file to a presigned URL, streaming it through a ProgressReader. Sends only
// Content-Type and Content-Length of its own, never a credential; never logs the URL.
Status<CloudError> put_file(HttpClient& client, const std::string& upload_url, const std::filesystem::path& path,
                            const std::string& content_type, std::uint64_t base, std::uint64_t total,
                            const UploadProgressFn& progress, const CancelFlag& cancel);

}  // namespace tessolvane_core::cloud
