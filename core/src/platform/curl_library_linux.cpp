// libcurl, loaded when the first request needs it rather than with the program: libcurl and what
// it brings along (GnuTLS, LDAP, SASL, SSH, RTMP, p11-kit: ten libraries, about 10 ms of the
// window's start) are not needed until the first backend call, which comes after the window has
// opened. This file defines the libcurl functions the program calls; each one loads the library
// once (thread-safe) and calls its own function. Only libcurl's declared interface is used, so the
// program still builds against curl/curl.h alone. When the library cannot be loaded, the handle
// and URL makers give nothing and every other call fails, which the callers already report.
#define CURL_DISABLE_TYPECHECK  // the plain declarations: the checking macros would rename ours
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
};

template <class F>
void find(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(library, name));
}

const CurlLibrary& curl_library() {
    static const CurlLibrary loaded = [] {
        CurlLibrary c;
        // Never unloaded: handles and the library's global state live until the process ends.
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return c;
        find(library, "curl_global_init", c.global_init);
        find(library, "curl_easy_init", c.easy_init);
        find(library, "curl_easy_setopt", c.easy_setopt);
        find(library, "curl_easy_perform", c.easy_perform);
        find(library, "curl_easy_getinfo", c.easy_getinfo);
        find(library, "curl_easy_reset", c.easy_reset);
        find(library, "curl_easy_cleanup", c.easy_cleanup);
        find(library, "curl_easy_strerror", c.easy_strerror);
        find(library, "curl_slist_append", c.slist_append);
        find(library, "curl_slist_free_all", c.slist_free_all);
        find(library, "curl_free", c.free);
        find(library, "curl_url", c.url);
        find(library, "curl_url_set", c.url_set);
        find(library, "curl_url_get", c.url_get);
        find(library, "curl_url_cleanup", c.url_cleanup);
        find(library, "curl_url_strerror", c.url_strerror);
        return c;
    }();
    return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    auto f = curl_library().global_init;
    return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    auto f = curl_library().easy_init;
    return f ? f() : nullptr;
}

// Every option takes one argument, whose type the option's number range names.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    auto f = curl_library().easy_setopt;
    if (!f) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = f(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = f(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = f(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = f(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = f(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    auto f = curl_library().easy_getinfo;
    if (!f) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    CURLcode rc = f(handle, info, va_arg(args, void*));
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
    auto f = curl_library().easy_perform;
    return f ? f(handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* handle) {
    if (auto f = curl_library().easy_reset) f(handle);
}

void curl_easy_cleanup(CURL* handle) {
    if (auto f = curl_library().easy_cleanup) f(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    auto f = curl_library().easy_strerror;
    return f ? f(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    auto f = curl_library().slist_append;
    return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (auto f = curl_library().slist_free_all) f(list);
}

void curl_free(void* p) {
    if (auto f = curl_library().free) f(p);
}

CURLU* curl_url() {
    auto f = curl_library().url;
    return f ? f() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    auto f = curl_library().url_set;
    return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    auto f = curl_library().url_get;
    return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    if (auto f = curl_library().url_cleanup) f(url);
}

const char* curl_url_strerror(CURLUcode code) {
    auto f = curl_library().url_strerror;
    return f ? f(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}

}  // extern "C"
