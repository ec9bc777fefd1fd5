// The object store's files and records agree through a full disk, a crash and a second emulator.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

using namespace dbt;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A folder of the test's own, removed at the end (the emulators on it are stopped before).
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tarsk-store-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Folder() {
    umount2(path.c_str(), MNT_DETACH);  // when a file system was mounted on it
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The emulator's options for a database and store in `dir`.
std::vector<std::string> data_in(const fs::path& dir) {
  return {"--db", (dir / "devbackend.sqlite3").string(), "--store", (dir / "objects").string()};
}

// Upload URLs for kinds of the demo take Sunset; rows without an object are added for them.
std::map<std::string, json> upload_urls(const tarsk_test::DevBackend& b, const std::vector<std::string>& kinds) {
  json rows = json::array();
  for (auto& kind : kinds)
    rows.push_back({{"take_id", kSunset}, {"kind", kind}, {"filename", kind + ".bin"},
                    {"content_type", "application/octet-stream"}});
  b.seed({{"artifacts", rows}});
  json urls = presign(b, kSunset, kinds, b.access_token(kDemo)).json()["urls"];
  std::map<std::string, json> out;
  for (auto& kind : kinds) out[kind] = urls.at(kind);
  return out;
}

// Every record names a file holding its bytes, and no other file lies in the store.
void expect_store_agrees_with_records(const tarsk_test::DevBackend& b, const fs::path& store) {
  std::set<std::string> recorded;
  for (auto& o : b.objects()) {
    const std::string key = o["key"];
    recorded.insert(key);
    const std::string bytes = read_file(store / "tarsk-artifacts" / key);
    EXPECT_EQ(bytes.size(), o["size"].get<size_t>()) << key;
    EXPECT_EQ(md5_hex(bytes), o["etag"]) << key;
  }
  for (auto& e : fs::recursive_directory_iterator(store / "tarsk-artifacts"))
    if (e.is_regular_file()) {
      EXPECT_TRUE(recorded.count(e.path().lexically_relative(store / "tarsk-artifacts").generic_string()))
          << "a file without a record: " << e.path();
    }
}

// Mounts a tmpfs of `bytes` on `dir` in a mount namespace of this test process's own (the
// emulators it starts share it). Empty when it cannot: the reason.
std::string mount_small_file_system(const fs::path& dir, size_t bytes) {
  if (geteuid() != 0) return "not root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  std::string options = "size=" + std::to_string(bytes) + ",huge=never";  // counted in small pages
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

// Fills the file system of `dir` so that exactly `free_bytes` (whole pages) stay free.
void leave_free(const fs::path& dir, size_t free_bytes) {
  const fs::path filler = dir / "filler";
  fs::remove(filler);
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::string block(page, 'f');
  off_t size = 0;
  while (write(fd, block.data(), block.size()) == ssize_t(block.size())) size += off_t(page);
  ASSERT_GE(size_t(size), free_bytes);
  ASSERT_EQ(ftruncate(fd, size - off_t(free_bytes)), 0);
  close(fd);
}

TEST(StoreDurability, AFailedRecordWriteLeavesTheOldBytesAndRecordOrNothing) {
  Folder disk;
  if (std::string why = mount_small_file_system(disk.path, 4 << 20); !why.empty())
    GTEST_SKIP() << "needs a small tmpfs of its own (run as root, as the test scripts do): " << why;
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args(data_in(disk.path))};
  auto urls = upload_urls(backend, {"comp", "meta"});
  const fs::path store = disk.path / "objects";
  const std::string key = urls["comp"]["key"];
  const size_t size = 16 * size_t(sysconf(_SC_PAGESIZE));
  // A small old object: replacing it frees less than the new record needs.
  const std::string old_bytes(100, 'o'), new_bytes(size, 'n');
  ASSERT_EQ(put(backend, urls["comp"]["uploadUrl"], old_bytes, "application/octet-stream").status, 200);

  // Room for the new body, none for its record: a replacement and a new key are both refused
  // with the store's error, and change nothing.
  for (const auto& [kind, had] : std::vector<std::pair<std::string, bool>>{{"comp", true}, {"meta", false}}) {
    SCOPED_TRACE(kind);
    leave_free(disk.path, size);
    auto a = put(backend, urls[kind]["uploadUrl"], new_bytes, "application/octet-stream");
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/xml");
    EXPECT_NE(a.body.find("<Code>InternalError</Code>"), std::string::npos) << a.body;
    const fs::path file = store / "tarsk-artifacts" / urls[kind]["key"].get<std::string>();
    EXPECT_EQ(fs::exists(file), had);
    if (had) {
      EXPECT_EQ(md5_hex(read_file(file)), md5_hex(old_bytes));
    }
    expect_store_agrees_with_records(backend, store);
  }
  json objects = backend.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["key"], key);
  EXPECT_EQ(objects[0]["etag"], md5_hex(old_bytes));

  // With room again both uploads go through.
  fs::remove(disk.path / "filler");
  EXPECT_EQ(put(backend, urls["comp"]["uploadUrl"], new_bytes, "application/octet-stream").status, 200);
  EXPECT_EQ(put(backend, urls["meta"]["uploadUrl"], new_bytes, "application/octet-stream").status, 200);
  EXPECT_EQ(md5_hex(read_file(store / "tarsk-artifacts" / key)), md5_hex(new_bytes));
  EXPECT_EQ(backend.objects().size(), 2u);
  expect_store_agrees_with_records(backend, store);
}

// Sends a PUT's head and part of its body, and leaves the connection open.
int start_slow_put(int port, const std::string& url, size_t length, size_t sent) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
  std::string req = "PUT " + path_and_query(url) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
                    "\r\n\r\n" + std::string(sent, 's');
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) throw std::runtime_error("send failed");
  return fd;
}

TEST(StoreDurability, ARestartAfterACrashRemovesWhatNoUploadAcknowledged) {
  Folder data;
  const fs::path store = data.path / "objects";
  const fs::path bucket = store / "tarsk-artifacts";
  std::map<std::string, json> urls;
  {
    tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args(data_in(data.path))};
    urls = upload_urls(backend, {"comp", "meta", "depth"});
    ASSERT_EQ(put(backend, urls["comp"]["uploadUrl"], "acknowledged comp", "application/octet-stream").status, 200);
    ASSERT_EQ(put(backend, urls["meta"]["uploadUrl"], "acknowledged meta", "application/octet-stream").status, 200);

    // Killed while a client sends a body slowly: its temporary file stays behind.
    int slow = start_slow_put(backend.port(), urls["depth"]["uploadUrl"], 1 << 20, 100000);
    const fs::path folder = (bucket / urls["depth"]["key"].get<std::string>()).parent_path();
    auto has_temp = [&] {
      for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".upload-", 0) == 0) return true;
      return false;
    };
    for (int i = 0; i < 1000 && !has_temp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has_temp());
    kill(backend.pid(), SIGKILL);
    backend.stop();
    close(slow);
  }
  // What a crash leaves at the other moments of an upload: a file moved into place whose record
  // was not committed; a replaced object's previous file kept beside the new one, the new record
  // not committed (comp) or committed (meta).
  const fs::path comp = bucket / urls["comp"]["key"].get<std::string>();
  const fs::path meta = bucket / urls["meta"]["key"].get<std::string>();
  std::ofstream(comp.parent_path() / "matte.bin") << "never acknowledged";
  fs::rename(comp, comp.parent_path() / ".replaced-comp.bin");
  std::ofstream(comp) << "replacement whose record was not committed";
  std::ofstream(meta.parent_path() / ".replaced-meta.bin") << "meta before its committed replacement";

  tarsk_test::DevBackend restarted{tarsk_test::DevBackendOptions::with_args(data_in(data.path))};
  EXPECT_EQ(read_file(comp), "acknowledged comp");
  EXPECT_EQ(read_file(meta), "acknowledged meta");
  EXPECT_EQ(restarted.objects().size(), 2u);
  expect_store_agrees_with_records(restarted, store);
  for (auto& e : fs::recursive_directory_iterator(bucket))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  EXPECT_NE(restarted.log_text().find("removed 1 unfinished upload(s) and 1 file(s) without a record; "
                                      "put back 1 object(s)"),
            std::string::npos)
      << restarted.log_text();
}

TEST(StoreDurability, ASecondEmulatorOnTheSameStoreIsRefused) {
  Folder data;
  tarsk_test::DevBackend first{tarsk_test::DevBackendOptions::with_args(data_in(data.path))};
  std::string command = "timeout 30 " + tarsk_test::DevBackend::binary_path() + " --port 0";
  for (auto& a : data_in(data.path)) command += " '" + a + "'";
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("the object store " + (data.path / "objects").string() +
                     " is in use by another tarsk-devbackend (process " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << out;
  EXPECT_EQ(first.request("GET", "/health").status, 200);
}

}  // namespace
