// A scripted backend on 127.0.0.1 for tests of the uploads and organize: artifact rows, take
// organizations, the presign function, an object store and take naming, all in memory, with
// failures switched on per call or per kind. Set the fields between calls only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_http_server.hpp"

namespace tarsk_test {

using json = nlohmann::json;

// Imitates the HTTP endpoints that uploads and organize talk to, with routes installed on a
// LocalHttpServer by the ScriptedBackend constructor. A backend call first passes the token check,
// then its route, which records the request, applies a scripted failure if one is set, and
// otherwise answers from `takes`, `issue` or `naming`. An upload goes through insert (adds to a
// take's rows), presign (hands out URLs that lead back to this server), PUT (fills `store`) and
// patch (records the object key). The handlers run on server threads and share the fields under
// one mutex.
inline std::string query_value(const httplib::Request& req, const std::string& key) {
    return req.has_param(key.c_str()) ? req.get_param_value(key.c_str()) : std::string();
}

// A backend with rows, a presign function and an object store, all in memory.
class ScriptedBackend {
public:
    struct Take {
        // Without a value the organization query answers with an empty array, as it does for an
        // unknown take.
        std::optional<std::string> org = "org-1";
        std::set<std::string> rows;      // kinds with an artifact row
        std::map<std::string, std::string> keys;  // kind -> recorded object key
    };

    ScriptedBackend() {
        auto& s = server_.server();
        // Every backend call (not the object store) passes the scripted token check first.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // rfind with position 0 is a prefix test. Object store requests leave here, so their
            // headers do not show up in `tokens_seen` and `reject_401` is not asked about them.
            if (req.path.rfind("/store/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
            std::lock_guard lock(m_);
            // Recorded before the rejection, so a refused call counts too; a call without the
            // header adds an empty string.
            tokens_seen.push_back(req.get_header_value("Authorization"));
            if (reject_401 && reject_401(req)) {
                status(res, 401, "{\"code\":\"PGRST303\",\"message\":\"JWT expired\"}");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Unhandled lets routing go on. The lock is released on return, before the route's
            // handler takes the same non-recursive mutex.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.Get("/rest/v1/take_artifacts", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            const std::string take = query_value(req, "take_id");
            json out = json::array();
            // The form of the filter picks the query: "eq.t1" asks which kinds of one take have a
            // row, while a list asks which kinds of several takes have a recorded key.
            if (take.rfind("eq.", 0) == 0) {
                // Zero means no failure; another value is sent as the HTTP status, on every such
                // query until the test resets it.
                if (auto f = fail_existing) return status(res, f);
                for (auto& k : takes[take.substr(3)].rows) out.push_back({{"kind", k}});
            } else {
                uploaded_queries++;
                if (auto f = fail_uploaded) return status(res, f);
                // Strips the leading "in.(" and the closing parenthesis: "in.(a,b)" has 8
                // characters, so 3 are taken from position 4, giving "a,b".
                std::string ids = take.substr(4, take.size() - 5);
                for (auto& [id, t] : takes) {
                    if (ids.find(id) == std::string::npos) continue;
                    for (auto& [kind, key] : t.keys) out.push_back({{"take_id", id}, {"kind", kind}});
                }
            }
            res.set_content(out.dump(), "application/json");
        });
        s.Get("/rest/v1/takes", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            org_queries++;
            json out = json::array();
            auto id = query_value(req, "id").substr(3);
            // The count check comes first because operator[] would create a missing take, with its
            // default organization.
            if (takes.count(id) && takes[id].org) out.push_back({{"organization_id", *takes[id].org}});
            res.set_content(out.dump(), "application/json");
        });
        s.Post("/rest/v1/take_artifacts", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            auto row = json::parse(req.body);
            // Kept before the failure check, so `inserts` counts attempts, including the refused
            // ones.
            inserts.push_back(row);
            const std::string kind = row["kind"];
            if (auto it = fail_insert.find(kind); it != fail_insert.end()) return status(res, it->second);
            auto& t = takes[row["take_id"]];
            json out = json::array();
            // Only a kind new to the take is echoed back; a duplicate insert changes nothing and
            // gets an empty array with a success status.
            if (t.rows.insert(kind).second) out.push_back(row);
            res.set_content(out.dump(), "application/json");
        });
        s.Post("/functions/v1/take_artifacts_upload-presign", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
            std::lock_guard lock(m_);
            auto body = json::parse(req.body);
            presign_bodies.push_back(body);
            // The general failure wins over the one scripted for a single take.
            if (auto f = fail_presign) return status(res, f);
            const std::string take = body["takeId"];
            if (auto it = fail_presign_for.find(take); it != fail_presign_for.end()) {
                return status(res, it->second.first, it->second.second);
            }
            json urls = json::object();
            // The kinds come from `issue`, not from the request; a take without an entry there
            // gets an empty `urls` object.
            for (auto& kind : issue.count(take) ? issue[take] : std::vector<std::string>{}) {
                urls[kind] = {{"uploadUrl", base() + "/store/" + take + "/" + kind + "?sig=secret"},
                              {"key", take + "/" + kind},
                              {"contentType", "type/" + kind}};
            }
            res.set_content(json{{"expiresAt", "2030-01-01T00:00:00Z"}, {"urls", urls}}.dump(), "application/json");
        });
        // Take ids and kinds must consist of letters, digits and underscores to match:
        // /store/t1/video does, /store/t-1/video does not.
        s.Put(R"(/store/(\w+)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            const std::string kind = req.matches[2];
            puts.push_back(kind);
            // A failing kind is already in `puts` but leaves `store` and `content_types`
            // untouched.
            if (fail_put.count(kind)) return status(res, 503);
            store[std::string(req.matches[1]) + "/" + kind] = req.body;
            // Keyed by kind alone, unlike `store`, so a later take's upload of the same kind
            // replaces the value.
            content_types[kind] = req.get_header_value("Content-Type");
            res.status = 200;
        });
        s.Post("/rest/v1/rpc/take_naming", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            naming_bodies.push_back(json::parse(req.body));
            if (auto f = fail_naming) return status(res, f, fail_naming_body);
            json out = json::array();
            for (auto& id : naming_bodies.back()["p_take_ids"]) {
                auto it = naming.find(id.get<std::string>());
                // Ids without a scripted name are left out of the answer instead of causing an
                // error.
                if (it != naming.end()) out.push_back({{"take_id", it->first}, {"folder", it->second.first}, {"name_prefix", it->second.second}});
            }
            res.set_content(out.dump(), "application/json");
        });
        s.Patch("/rest/v1/take_artifacts", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            const std::string take = query_value(req, "take_id").substr(3);
            const std::string kind = query_value(req, "kind").substr(3);
            if (auto it = fail_patch.find(kind); it != fail_patch.end()) {
                // The second number counts down per kind, across takes: with (401, 2) the first
                // two patches of that kind fail and the third goes through.
                if (it->second.second > 0) {
                    it->second.second--;
                    return status(res, it->second.first, it->second.first == 401 ? "JWT expired" : "nope");
                }
            }
            auto& t = takes[take];
            json out = json::array();
            // The first key stays: a repeated patch does not overwrite it and gets an empty array,
            // which tells the caller that no row was changed.
            if (!t.keys.count(kind)) {
                t.keys[kind] = json::parse(req.body)["r2_key"];
                out.push_back({{"kind", kind}});
            }
            res.set_content(out.dump(), "application/json");
        });
    }

    std::string base() const { return server_.base(); }

    // Scripted state; read and written under the server's handlers' lock by the test only
    // between calls.
    std::map<std::string, Take> takes;
    std::map<std::string, std::vector<std::string>> issue;  // take -> kinds the presign issues
    std::set<std::string> fail_put;
    std::map<std::string, int> fail_insert;
    std::map<std::string, std::pair<int, int>> fail_patch;  // kind -> (status, times)
    int fail_existing = 0;
    int fail_presign = 0;
    std::map<std::string, std::pair<int, std::string>> fail_presign_for;  // take -> (status, body)
    int fail_uploaded = 0;
    int fail_naming = 0;
    std::string fail_naming_body = "scripted failure";
    std::map<std::string, std::pair<std::string, std::string>> naming;  // take -> (folder, name prefix)
    std::vector<json> naming_bodies;
    // Answers a backend call with a 401 about a stale token when it returns true. Sees the method,
    // path, query and headers (the body is not read yet).
    std::function<bool(const httplib::Request&)> reject_401;
    std::vector<std::string> tokens_seen;  // Authorization header of every backend call
    std::vector<json> inserts;
    std::vector<json> presign_bodies;
    std::vector<std::string> puts;
    std::map<std::string, std::string> store;
    std::map<std::string, std::string> content_types;
    int org_queries = 0;
    int uploaded_queries = 0;

private:
    static void status(httplib::Response& res, int code, const std::string& body = "scripted failure") {
        res.status = code;
        res.set_content(body, "text/plain");
    }
    // Declared before the server so that it is destroyed after it: the server's destructor stops
    // and joins its thread while the mutex and the fields the handlers use still exist.
    std::mutex m_;
    testsupport::LocalHttpServer server_;
};

}  // namespace tarsk_test
