// The presign edge function and the S3-style object store its URLs point at.
#include "jwt.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "util.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace devbackend {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// Inclusive upper bound: object_put refuses a signed X-Amz-Expires above this value, so exactly
// 604800 still passes.
constexpr int64_t kMaxPresignExpiry = 604800;  // a week, the store's own limit
// Seconds by which X-Amz-Date may lie ahead of this clock. object_put applies it to dates in the
// future, not to the expiry.
constexpr int64_t kClockSkew = 900;
constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
// Files of the store that are no object: a body being received, and a key's previous file kept
// while its new record commits. Keys never have a component starting with a dot.
const std::string kUploadPrefix = ".upload-";
const std::string kKeptPrefix = ".replaced-";
// object_put counts how many of these are in the query: none means an unsigned request (403), some
// but not all a malformed one (400), and all six let the checks go on.
const std::set<std::string> kSignedParams{"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                                          "X-Amz-SignedHeaders", "X-Amz-Signature"};

// Fallback for presign when the artifact's row has no usable content type. The result goes into
// the signature and into the answer's contentType, so the client has to send this same value with
// its PUT.
std::string default_content_type(const std::string& kind) {
  if (kind == "cam" || kind == "comp" || kind == "depth" || kind == "matte" || kind == "background") return "video/mp4";
  if (kind == "meta") return "application/json";
  if (kind == "thumb") return "image/jpeg";
  if (kind == "tracking") return "application/x-ndjson";
  return "application/octet-stream";
}

// Accepts 1 to 200 bytes of printable ASCII. Line breaks are excluded, which matters because the
// value becomes one line of the string that sign_upload signs and must come back unchanged in a
// request header.
bool header_safe(const std::string& v) {
  if (v.empty() || v.size() > 200) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Gives the lower-cased extension with its dot, or an empty string when there is none to use:
// "clip.MP4" gives ".mp4", "a.tar.gz" gives ".gz", while a null filename, "clip." and an extension
// longer than 10 characters or with a non-alphanumeric character give nothing.
std::string extension_of(const json& filename) {
  if (!filename.is_string()) return {};
  const std::string& f = filename.get_ref<const std::string&>();
  size_t dot = f.rfind('.');
  if (dot == std::string::npos || dot + 1 >= f.size() || f.size() - dot - 1 > 10) return {};
  std::string ext = f.substr(dot + 1);
  for (char c : ext)
    if (!std::isalnum(uint8_t(c))) return {};
  return "." + lower(ext);
}

// Object keys are a few plain components; nothing may name a parent or hidden folder.
bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > 1024) return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
  // size of the key, finds an empty part and refuses it. Without a further slash, start becomes
  // size + 1 and the loop ends.
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    if (slash == std::string::npos) slash = key.size();
    std::string part = key.substr(start, slash - start);
    // An empty part covers leading, doubled and trailing slashes. The dot test covers "." and ".."
    // as well as the store's own kUploadPrefix and kKeptPrefix names, so an upload cannot land on
    // a working file.
    if (part.empty() || part[0] == '.') return false;
    for (char c : part)
      if (!std::isalnum(uint8_t(c)) && c != '-' && c != '_' && c != '.') return false;
    start = slash + 1;
  }
  return true;
}

// Whether a key cannot be stored because its place in the store folder is taken: by a folder of
// other objects' keys, or, for a part of its path, by another object.
bool place_taken(const fs::path& root, const std::string& key) {
  // Errors are dropped on purpose: a path that does not exist yet is the normal case for a new key
  // and counts as free. symlink_status looks at a link itself and not at what it points to.
  std::error_code ec;
  const fs::path target = root / key;
  if (fs::is_directory(fs::symlink_status(target, ec))) return true;
  // Walks up from the key's folder to the root. For "o/t/cam.mp4" it looks at "o/t" and then "o";
  // a plain file at either one could not hold the new object. The second condition ends the walk
  // at the top of the file system should root not be met.
  for (fs::path place = target.parent_path(); place != root && place != place.parent_path();
       place = place.parent_path()) {
    auto status = fs::symlink_status(place, ec);
    if (fs::exists(status) && !fs::is_directory(status)) return true;
  }
  return false;
}

void function_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

// The MD5 of a file's bytes in hex (the object store's ETag), empty when it cannot be read.
std::string md5_file_hex(const fs::path& file) {
  // Reads in blocks of 1 MiB, so the size of an object does not decide the memory used. The hex
  // form has to equal the etag that object_put records, because recover_store compares the two.
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return {};
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 20);
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) EVP_DigestUpdate(md5, buf.data(), n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, and must
  // be asked before fclose ends the stream.
  const bool ok = !std::ferror(in);
  std::fclose(in);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md5, digest, &dlen);
  EVP_MD_CTX_free(md5);
  return ok ? hex(std::string(reinterpret_cast<char*>(digest), dlen)) : std::string();
}

// Builds the query part of the signed string. The map sorts by name, so signer and verifier get
// the same bytes whatever order the URL has. The signature is left out because it cannot cover
// itself; other parameters stay in, so adding one to a signed URL changes the result.
std::string canonical_query(const std::map<std::string, std::string>& params) {
  std::string out;
  for (auto& [k, v] : params) {
    if (k == "X-Amz-Signature") continue;
    out += (out.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

}  // namespace

// Moves a received body into place as the key's file together with its record, or changes
// neither. The record is written in a transaction; the key's previous file stays linked beside it
// (kKeptPrefix + its name) until that commits, and is put back when it does not. A crash in
// between leaves that link for recover_store() to settle by the record. Of parallel uploads to one
// key, the last one to get here wins both.
bool Backend::store_object(const fs::path& temp, const fs::path& target, const std::vector<json>& record) {
  // For ".../cam.mp4" this is ".../.replaced-cam.mp4". It sits in the same folder because a hard
  // link and a rename both need one file system.
  const fs::path kept = target.parent_path() / (kKeptPrefix + target.filename().string());
  // The kept name is the same for each upload to a key, so two uploads running the steps below at
  // once would overwrite each other's way back.
  std::lock_guard lock(objects_mutex_);
  std::error_code ec;
  bool had_old = false, moved = false;
  try {
    Transaction tx(db_);
    db_.exec("INSERT OR REPLACE INTO objects(key, size, etag, content_type, uploaded_at) VALUES(?1, ?2, ?3, ?4, ?5)",
             record);
    // A leftover link would make link() fail with EEXIST and the upload with it.
    fs::remove(kept, ec);
    // A hard link keeps the old bytes reachable while the target name stays in place until the
    // rename replaces it. ENOENT means that the key had no file before, which is normal; other
    // errors abandon the upload before the old file is touched.
    if (::link(target.c_str(), kept.c_str()) == 0)
      had_old = true;
    else if (errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "cannot keep " + target.string());
    // The file moves before the commit. A crash between the two leaves the old record, the new
    // file and the kept link, from which recover_store can tell that the old file belongs back.
    fs::rename(temp, target);
    moved = true;
    tx.commit();
  } catch (const std::exception& e) {
    // Unwinding has already destroyed tx here, so the files are settled after the transaction has
    // ended. Which step to undo follows from the flags: a moved file is replaced by the kept one,
    // or removed if the key was new; an unmoved one just loses its spare link.
    std::fprintf(stderr, "[devbackend] object %s not stored: %s\n", record[0].get<std::string>().c_str(), e.what());
    if (moved && had_old)
      fs::rename(kept, target, ec);
    else if (moved)
      fs::remove(target, ec);
    else if (had_old)
      fs::remove(kept, ec);
    // After a successful rename temp no longer exists and this does nothing. The caller therefore
    // has no temporary file to clean up in either outcome.
    fs::remove(temp, ec);
    return false;
  }
  fs::remove(kept, ec);
  return true;
}

// At start, under the store's lock and before any request, removes what no answer acknowledged:
//  - kUploadPrefix files: bodies that were being received;
//  - a key's previous file kept while its new record was being committed: when the record
//    describes the file in place, the commit happened and the kept link goes; else the previous
//    file is put back (its record is the one that stayed);
//  - files without a record: moved into place, but their record never committed.
void Backend::recover_store() {
  const fs::path root = fs::path(cfg_.store_dir) / cfg_.bucket;
  // Collects the paths first, since the loops below rename and remove files and changing a folder
  // while iterating over it gives unspecified results. A missing root sets ec and yields an empty
  // list.
  auto files = [&root] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == fs::file_type::regular) out.push_back(it->path());
    return out;
  };
  // Turns a file's path back into its key: the part below the bucket's folder, with forward
  // slashes, as object_put recorded it.
  auto record_of = [&](const fs::path& file) {
    auto rows = db_.query("SELECT size, etag FROM objects WHERE key = ?1",
                          {fs::path(file).lexically_relative(root).generic_string()});
    return rows.empty() ? std::optional<Row>() : std::optional<Row>(rows[0]);
  };
  auto starts = [](const fs::path& file, const std::string& prefix) {
    return file.filename().string().rfind(prefix, 0) == 0;
  };
  std::error_code ec;
  size_t put_back = 0, unfinished = 0, unrecorded = 0;
  for (const fs::path& kept : files()) {
    if (!starts(kept, kKeptPrefix)) continue;
    // Strips the prefix to get the name the link was made from: ".replaced-cam.mp4" belongs to
    // "cam.mp4" in the same folder.
    const fs::path target = kept.parent_path() / kept.filename().string().substr(kKeptPrefix.size());
    auto record = record_of(target);
    // The size is compared first because it is cheap; the whole file is read for its MD5 only when
    // the sizes agree. An unreadable file gives an empty hash, which does not match, and so counts
    // as not committed.
    bool committed = record && fs::is_regular_file(target, ec) &&
                     fs::file_size(target, ec) == (*record)["size"].get<uint64_t>() &&
                     md5_file_hex(target) == (*record)["etag"].get<std::string>();
    // Without a record there is nothing to go back to: the kept link goes here, and the file in
    // place goes in the second pass. With a record that does not fit, the rename puts the old file
    // over the new one in one step.
    if (record && !committed) {
      fs::rename(kept, target, ec);
      ++put_back;
    } else {
      fs::remove(kept, ec);
    }
  }
  // Lists the files afresh, as the first pass has renamed and removed some. It has to come second:
  // a file put back by then has its record again and is left alone.
  for (const fs::path& file : files()) {
    if (starts(file, kUploadPrefix)) {
      fs::remove(file, ec);
      ++unfinished;
    } else if (!starts(file, ".") && !record_of(file)) {
      fs::remove(file, ec);
      ++unrecorded;
    }
  }
  if (put_back + unfinished + unrecorded > 0)
    std::fprintf(stderr,
                 "[devbackend] store %s: removed %zu unfinished upload(s) and %zu file(s) without a record; "
                 "put back %zu object(s) whose new record was not committed\n",
                 root.c_str(), unfinished, unrecorded, put_back);
}

StoreLock::StoreLock(const std::string& store_dir) {
  std::error_code ec;
  // A failure here is not reported by itself; the open below then fails and throws with the path
  // and the reason.
  fs::create_directories(store_dir, ec);
  const std::string path = (fs::path(store_dir) / ".lock").string();
  // There is no O_TRUNC because the file may hold another process's id, which is needed for the
  // message below. O_CLOEXEC keeps a program started through exec from inheriting the descriptor
  // and, with it, the lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // LOCK_NB makes a second emulator fail at once instead of waiting for the first to end.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since pread and close may overwrite errno.
    const int err = errno;
    char holder[32] = {};
    ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
    ::close(fd_);
    // The descriptor is closed by hand above because a destructor does not run for an object whose
    // constructor throws.
    fd_ = -1;
    if (err != EWOULDBLOCK) throw std::runtime_error("cannot lock " + path + ": " + std::strerror(err));
    // pread returns -1 on failure; clamping to 0 gives an empty id, and the message then leaves
    // the process out.
    std::string pid(holder, size_t(std::max<ssize_t>(n, 0)));
    pid = trim(pid.substr(0, pid.find('\n')));
    throw std::runtime_error("the object store " + store_dir + " is in use by another tarsk-devbackend" +
                             (pid.empty() ? std::string() : " (process " + pid + ")") + ": it holds " + path);
  }
  // The holder's process id, for the message above.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Failing to write the id is only logged: the lock itself is held, and a later process just gets
  // a less precise message.
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
    std::fprintf(stderr, "[devbackend] could not write %s\n", path.c_str());
}

// Closing the descriptor releases the flock, and the kernel does the same when the process dies.
// The .lock file stays behind, but its presence alone blocks nobody.
StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

void Backend::function(const httplib::Request& req, httplib::Response& res, Reader reader) {
  std::string name = req.path.size() > 14 ? req.path.substr(14) : std::string();  // after "/functions/v1/"
  if (name != "take_artifacts_upload-presign") {
    res.status = 404;
    res.set_content("Function not found", "text/plain");
    return;
  }
  // Answered before the token checks because browsers send a CORS preflight without the
  // Authorization header.
  if (req.method == "OPTIONS") {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Headers", "authorization, x-client-info, apikey, content-type");
    res.set_content("ok", "text/plain");
    return;
  }

  // The platform's JWT check runs before the function.
  if (!req.has_header("Authorization"))
    return function_json(res, 401, {{"code", 401}, {"message", "Missing authorization header"}});
  std::string h = req.get_header_value("Authorization");
  // Also guards the next substr(7), which would throw on a shorter header. The scheme is compared
  // without regard to case.
  if (lower(h.substr(0, 7)) != "bearer ") return function_json(res, 401, {{"code", 401}, {"message", "Invalid JWT"}});
  const std::string token = trim(h.substr(7));
  // The project's anon key passes the platform's check (the hosted project signed it), and then
  // is no user to the function.
  if (constant_time_equal(token, cfg_.api_key)) return function_json(res, 401, {{"error", "Unauthorized"}});
  auto v = jwt::verify_hs256(token, cfg_.jwt_secret, now_seconds(), 0, "");
  if (!v.ok) return function_json(res, 401, {{"code", 401}, {"message", "Invalid JWT"}});

  Caller caller;
  if (v.claims.value("role", std::string()) != "authenticated" || !v.claims.contains("sub"))
    return function_json(res, 401, {{"error", "Unauthorized"}});
  caller.role = Caller::Role::Authenticated;
  caller.user_id = v.claims.value("sub", std::string());
  // Checked after the token, so a GET without valid credentials is answered with 401 and not 405.
  if (req.method != "POST") return function_json(res, 405, {{"error", "Method not allowed"}});
  presign(req, res, reader, caller);
}

// Checks the body's shape, then that the caller belongs to the take's organization, and signs one
// upload URL per kind that qualifies. Kinds that do not qualify are left out of urls without an
// error, so a 200 may carry fewer entries than were asked for, or none.
void Backend::presign(const httplib::Request& req, httplib::Response& res, Reader reader, const Caller& caller) {
  std::string raw;
  bool too_large = false;
  if (!read_json_body(req, res, reader, raw, too_large)) {
    return function_json(res, 413, {{"error", "Request body too large"}});
  }
  json body = parse_json(raw);
  if (body.is_discarded()) return function_json(res, 400, {{"error", "Invalid JSON body"}});
  // The order matters: is_object and contains come before the [] lookups, because [] on a
  // non-const json object inserts a missing key as null.
  bool shape_ok = body.is_object() && body.contains("takeId") && body["takeId"].is_string() && body.contains("kinds") &&
                  body["kinds"].is_array() && body["kinds"].size() <= 32;
  if (shape_ok)
    for (auto& k : body["kinds"])
      if (!k.is_string()) shape_ok = false;
  if (!shape_ok)
    return function_json(res, 400, {{"error", "takeId (string) and kinds (array of at most 32 strings) are required"}});

  const std::string take_id = body["takeId"].get<std::string>();
  // One query covers both a take that does not exist and one in an organization the caller is not
  // a member of. Both give the same 404, so the answer does not reveal which it was.
  auto take = db_.query(
      "SELECT organization_id FROM takes WHERE id = ?1 AND organization_id IN "
      "(SELECT organization_id FROM memberships WHERE user_id = ?2)",
      {take_id, caller.user_id});
  if (take.empty()) return function_json(res, 404, {{"error", "Take not found"}});

  // Read once, so the URLs and expiresAt agree. With the default lifetime of 900, a request at
  // second 1000 reports 1900, the last second at which object_put accepts the URL.
  int64_t now = now_seconds();
  ordered_json urls = ordered_json::object();
  std::set<std::string> seen;
  for (auto& k : body["kinds"]) {
    std::string kind = k.get<std::string>();
    // A repeated kind is signed once, as insert reports it as already seen. A take id that fails
    // is_take_id skips each kind, which gives an empty urls object.
    if (!seen.insert(kind).second || !is_plain_name(kind, 32) || !is_take_id(take_id)) continue;
    // Only kinds with a registered row and no object yet get a URL.
    auto rows = db_.query(
        "SELECT organization_id, filename, content_type FROM take_artifacts "
        "WHERE take_id = ?1 AND kind = ?2 AND r2_key IS NULL",
        {take_id, kind});
    if (rows.empty()) continue;
    auto& row = rows[0];
    std::string org = row["organization_id"].get<std::string>();
    if (!is_uuid(org)) continue;
    // A null or unprintable content type falls back to the kind's default.
    std::string ct = row["content_type"].is_string() && header_safe(row["content_type"].get<std::string>())
                         ? row["content_type"].get<std::string>()
                         : default_content_type(kind);
    // The object is named after its kind, and the stored filename contributes just the extension:
    // kind "cam" with filename "Holiday.MP4" ends in "/cam.mp4".
    std::string key = org + "/" + take_id + "/" + kind + extension_of(row["filename"]);
    ordered_json entry;
    entry["uploadUrl"] = sign_upload(key, ct, now, cfg_.presign_lifetime);
    entry["key"] = key;
    entry["contentType"] = ct;
    urls[kind] = entry;
  }
  ordered_json out;
  out["expiresAt"] = iso8601_utc(now + cfg_.presign_lifetime);
  out["urls"] = urls;
  res.status = 200;
  res.set_content(json_text(out), "application/json");
}

// The parameter names are those of AWS Signature Version 4, but the signed text is this store's
// own: method, path, sorted query, content type and host, under one HMAC with store_secret_.
// object_put rebuilds the same text byte for byte, so a change to the layout must be made in both
// places.
std::string Backend::sign_upload(const std::string& key, const std::string& content_type, int64_t issued,
                                 int64_t lifetime) {
  // The first 8 characters of the timestamp are its date: "20240131T120000Z" gives "20240131".
  std::map<std::string, std::string> q{
      {"X-Amz-Algorithm", kAlgorithm},
      {"X-Amz-Credential", "devbackend/" + amz_date(issued).substr(0, 8) + "/auto/s3/aws4_request"},
      {"X-Amz-Date", amz_date(issued)},
      {"X-Amz-Expires", std::to_string(lifetime)},
      {"X-Amz-SignedHeaders", "content-type;host"},
  };
  const std::string path = "/r2/" + cfg_.bucket + "/" + key;
  const std::string host = cfg_.host + ":" + std::to_string(port_);
  std::string to_sign = "PUT\n" + path + "\n" + canonical_query(q) + "\ncontent-type:" + content_type + "\nhost:" + host;
  std::string signature = hex(hmac_sha256(store_secret_, to_sign));
  return base_url() + path + "?" + canonical_query(q) + "&X-Amz-Signature=" + signature;
}

// Verifies the signature first and the date, lifetime, method and key after it, so that those
// checks work on signed values. Only then is the body streamed to a temporary file, hashed on the
// way and handed to store_object with its record.
void Backend::object_put(const httplib::Request& req, httplib::Response& res, Reader reader) {
  const std::string resource = req.path;
  // A refused request's body is left unread (the dispatcher takes it off the connection).
  auto refuse = [&](int status, const char* code, const std::string& message) {
    s3_error(res, status, code, message, resource);
  };

  // "/r2/b/o/t/cam.mp4" splits into bucket "b" and key "o/t/cam.mp4". Without a second slash the
  // key is empty, which valid_key refuses further down.
  std::string rest = req.path.size() > 4 ? req.path.substr(4) : std::string();  // after "/r2/"
  size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

  std::map<std::string, std::string> q;
  size_t qm = req.target.find('?');
  if (qm != std::string::npos)
    for (auto& [k, v] : parse_query(std::string_view(req.target).substr(qm + 1), false)) q[k] = v;
  size_t present = 0;
  for (auto& p : kSignedParams) present += q.count(p);
  if (present == 0) return refuse(403, "AccessDenied", "Access Denied");
  if (present != kSignedParams.size())
    return refuse(400, "AuthorizationQueryParametersError",
                  "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
                  "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.");
  if (q["X-Amz-Algorithm"] != kAlgorithm)
    return refuse(400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"");

  // Uses the method and headers as received. sign_upload writes PUT into its text, so another
  // method on such a URL already fails the comparison here.
  std::string to_sign = req.method + "\n" + req.path + "\n" + canonical_query(q) +
                        "\ncontent-type:" + req.get_header_value("Content-Type") +
                        "\nhost:" + req.get_header_value("Host");
  // The bucket is part of what was signed: another bucket fails here, as tampering does.
  if (!constant_time_equal(hex(hmac_sha256(store_secret_, to_sign)), lower(q["X-Amz-Signature"])))
    return refuse(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided. "
                  "Check your key and signing method.");
  if (bucket != cfg_.bucket) return refuse(404, "NoSuchBucket", "The specified bucket does not exist");

  auto date = parse_amz_date(q["X-Amz-Date"]);
  if (!date)
    return refuse(400, "AuthorizationQueryParametersError",
                  "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"");
  // stoll throws on text without a leading number and on overflow; both become -1 and share the
  // refusal of negative values.
  int64_t expires = 0;
  try {
    expires = std::stoll(q["X-Amz-Expires"]);
  } catch (...) {
    expires = -1;
  }
  if (expires < 0) return refuse(400, "AuthorizationQueryParametersError", "X-Amz-Expires should be a number");
  if (expires > kMaxPresignExpiry)
    return refuse(400, "AuthorizationQueryParametersError",
                  "X-Amz-Expires must be less than a week (in seconds) that is 604800");
  int64_t now = now_seconds();
  // With a date of 1000 and a lifetime of 900, the URL is accepted from second 100 (1000 less the
  // allowed skew) up to and including 1900.
  if (*date > now + kClockSkew) return refuse(403, "AccessDenied", "Request is not valid yet");
  if (now > *date + expires) return refuse(403, "AccessDenied", "Request has expired");

  if (req.method != "PUT")
    return refuse(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  // A chunked body announces no total length, which the check for completeness after the transfer
  // depends on.
  if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
    return s3_error(res, 501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                    resource);
  }
  if (!req.has_header("Content-Length"))
    return refuse(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
  if (!valid_key(key)) return refuse(400, "InvalidArgument", "Object key is not valid");
  if (place_taken(fs::path(cfg_.store_dir) / cfg_.bucket, key))
    return refuse(409, "KeyConflict", "The key names a folder of other objects, or lies under another object");

  // Stream the body to a temporary file beside the target, then move it into place.
  const fs::path root = fs::path(cfg_.store_dir) / cfg_.bucket;
  const fs::path target = root / key;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  auto canon_root = fs::weakly_canonical(root, ec);
  auto canon_target = fs::weakly_canonical(target, ec);
  // Resolves symbolic links and makes sure that the target still lies under the bucket's folder.
  // The added slash keeps a root of "/s/b" from matching "/s/bc/x".
  if (ec || canon_target.string().rfind(canon_root.string() + "/", 0) != 0)
    return refuse(400, "InvalidArgument", "Object key is not valid");
  // Being in the target's folder, the file can be moved into place by a plain rename. The random
  // part separates parallel uploads to one key, and the prefix lets recover_store find what a
  // crash left behind.
  const fs::path temp = target.parent_path() / (kUploadPrefix + random_token(9));
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (!out) return refuse(500, "InternalError", "We encountered an internal error. Please try again.");
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);

  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  uint64_t received = 0;
  bool write_ok = true;
  // Without a reader the body counts as empty, which passes if the declared length is 0. Returning
  // false on a failed write stops the transfer, and write_ok remembers that the disk and not the
  // client was the cause.
  bool read_ok = !reader || (*reader)([&](const char* data, size_t n) {
    if (std::fwrite(data, 1, n, out) != n) {
      write_ok = false;
      return false;
    }
    EVP_DigestUpdate(md5, data, n);
    received += n;
    return true;
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md5, digest, &dlen);
  EVP_MD_CTX_free(md5);
  // fclose writes out what is still buffered, so a full disk may show up only here. It stands
  // first in the condition so that the file is closed even after an earlier write error.
  write_ok = (std::fclose(out) == 0) && write_ok;

  uint64_t declared = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  // A client that declares 1000 bytes and sends 600 gets 400 IncompleteBody; a failed write gives
  // 500. The connection is closed after the answer, since the rest of the body could otherwise be
  // taken for the next request.
  if (!read_ok || !write_ok || received != declared) {
    fs::remove(temp, ec);
    close_after_answer(req, res);
    return s3_error(res, write_ok ? 400 : 500, write_ok ? "IncompleteBody" : "InternalError",
                    write_ok ? "You did not provide the number of bytes specified by the Content-Length HTTP header."
                             : "We encountered an internal error. Please try again.",
                    resource);
  }
  std::string etag = hex(std::string(reinterpret_cast<char*>(digest), dlen));
  // The values follow the order of the placeholders ?1 to ?5 in store_object, which also reads the
  // first one as the key for its log line. The upload time is the one taken before the body
  // arrived.
  if (!store_object(temp, target,
                    {key, int64_t(received), etag, req.get_header_value("Content-Type"), iso8601_utc(now)}))
    return s3_error(res, 500, "InternalError", "We encountered an internal error. Please try again.", resource);
  res.status = 200;
  res.set_header("ETag", "\"" + etag + "\"");
}

}  // namespace devbackend
