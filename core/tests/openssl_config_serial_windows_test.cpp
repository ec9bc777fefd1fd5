// The OpenSSL linked into the program reads no settings file by itself, wherever one lies: a
// settings file can load a DLL into the process. A file naming a DLL that leaves a mark when loaded
// is planted in the folder OpenSSL would take it from (as it reports it) and at the third-party
// prefix's path as Windows reads that rooted path, on the current drive (C:\var\cache\..., where
// an OpenSSL configured with the build machine's prefix looks on Windows, a folder any user may
// create; wine instead takes such a path as a Unix one, on Z:, and nothing is ever planted outside
// the wine prefix). The sign-in's code challenge (random bytes and a hash) and a TLS set-up as the
// phone library makes one must leave no mark. The folders OpenSSL would read settings, engines and
// modules from lie under Program Files, which only administrators can create. The planted files
// lie where every run plants them: the tests run one at a time (_serial_).
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "auth.hpp"

using namespace tessolvane_core::auth;
namespace fs = std::filesystem;

namespace {

// What OpenSSL_version reports for `what`: `OPENSSLDIR: "<folder>"` and the like.
std::string reported_folder(int what) {
    std::smatch m;
    std::string line = OpenSSL_version(what);
    return std::regex_search(line, m, std::regex("\"(.*)\"")) ? m[1].str() : "";
}

class PlantedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        marker_ = fs::path(L"C:\\") / ("tarsk-planted-" + std::to_string(GetCurrentProcessId()) + ".mark");
        ASSERT_TRUE(SetEnvironmentVariableW(L"TARSK_PLANTED_MARKER", marker_.wstring().c_str()));
        // The phone stack's prefix is a copy of the one OpenSSL was built in, named after it.
        std::string built_in = std::regex_replace(std::string(TARSK_WIN_DEPS_PREFIX), std::regex("-phone-[0-9a-f]+$"), "");
        std::vector<std::string> folders{"C:" + built_in + "/ssl"};
        if (std::string reported = reported_folder(OPENSSL_DIR); std::regex_search(reported, std::regex("^[A-Za-z]:/")))
            folders.push_back(reported);
        for (const std::string& folder : folders) {
            fs::path file = fs::path(folder) / "openssl.cnf";
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "openssl_conf = init\n[init]\nproviders = providers\n"
                                << "[providers]\nplanted = planted\n[planted]\nmodule = " << TARSK_PLANTED_DLL
                                << "\nactivate = 1\n";
            ASSERT_TRUE(fs::exists(file));
            planted_.push_back(file);
        }
    }
    void TearDown() override {
        for (const auto& f : planted_) fs::remove(f);
        fs::remove(marker_);
    }
    fs::path marker_;
    std::vector<fs::path> planted_;
};

TEST_F(PlantedSettings, TheSignInsCodeChallengeAndATlsSetUpLoadNoPlantedDll) {
    PkcePair first = make_pkce_pair();
    PkcePair second = make_pkce_pair();
    EXPECT_EQ(first.verifier.size(), 43u);
    EXPECT_EQ(first.challenge.size(), 43u);
    EXPECT_NE(first.verifier, second.verifier);
    EXPECT_NE(first.challenge, second.challenge);
    EXPECT_FALSE(make_state().empty());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
    EXPECT_FALSE(fs::exists(marker_)) << "a planted settings file was read and its DLL loaded";
}

// The planted file does load its DLL when read on purpose: the test above can see a load.
TEST_F(PlantedSettings, ThePlantedFileLoadsItsDllWhenRead) {
    // It fails (the DLL is no provider), once the DLL has been loaded.
    CONF_modules_load_file(planted_.back().string().c_str(), nullptr, 0);
    EXPECT_TRUE(fs::exists(marker_));
}

TEST(OpenSslFolders, SettingsEnginesAndModulesLieUnderProgramFiles) {
    for (int what : {OPENSSL_DIR, OPENSSL_ENGINES_DIR, OPENSSL_MODULES_DIR}) {
        SCOPED_TRACE(OpenSSL_version(what));
        EXPECT_EQ(reported_folder(what).rfind("C:/Program Files/", 0), 0u);
    }
}

}  // namespace
