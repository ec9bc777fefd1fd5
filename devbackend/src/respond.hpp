// Answer shapes of the services the emulator stands in for.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace devbackend {

// JSON text that never throws: text that is not UTF-8 (from a URL, say) is written with
// replacement characters.
template <class J>
std::string json_text(const J& doc) {
  return doc.dump(-1, ' ', false, J::error_handler_t::replace);
}

inline void send_json(httplib::Response& res, int status, const std::string& body,
                      const char* content_type = "application/json; charset=utf-8") {
  res.status = status;
  res.set_content(body, content_type);
}

template <class J>
void send_json(httplib::Response& res, int status, const J& doc,
               const char* content_type = "application/json; charset=utf-8") {
  send_json(res, status, json_text(doc), content_type);
}

// The data API's error body: code, details, hint, message (null when absent).
inline void pgrst_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                        const std::string& details = {}, const std::string& hint = {}) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["details"] = details.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(details);
  body["hint"] = hint.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(hint);
  body["message"] = message;
  res.set_header("Proxy-Status", "PostgREST; error=" + code);
  send_json(res, status, body);
}

// The auth server's "HTTP error"; the newer shape when the client names an API version.
inline void auth_error(const httplib::Request& req, httplib::Response& res, int status,
                       const std::string& error_code, const std::string& msg) {
  nlohmann::ordered_json body;
  std::string version = req.get_header_value("X-Supabase-Api-Version");
  if (!version.empty()) {
    body["code"] = error_code;
    body["message"] = msg;
    res.set_header("X-Supabase-Api-Version", version);
  } else {
    body["code"] = status;
    body["error_code"] = error_code;
    body["msg"] = msg;
  }
  res.set_header("x-sb-error-code", error_code);
  send_json(res, status, body, "application/json");
}

// The auth server's OAuth error: always 400.
inline void oauth_error(httplib::Response& res, const std::string& error, const std::string& description) {
  nlohmann::ordered_json body;
  body["error"] = error;
  if (!description.empty()) body["error_description"] = description;
  send_json(res, 400, body, "application/json");
}

inline std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The object store's XML error document.
inline void s3_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                     const std::string& resource = {}) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) +
                     "</Code><Message>" + xml_escape(message) + "</Message>";
  if (!resource.empty()) body += "<Resource>" + xml_escape(resource) + "</Resource>";
  body += "</Error>";
  res.status = status;
  res.set_content(body, "application/xml");
}

}  // namespace devbackend
