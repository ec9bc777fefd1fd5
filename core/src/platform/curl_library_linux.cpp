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

// Opened once (thread-safe) and never unloaded: handles and the library's global state live until
// the process ends.
void* curl_library() {
    static void* const library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return library;
}

// The library's function `name`, or none when the library cannot be loaded.
template <class F>
F library_function(const char* name) {
    void* library = curl_library();
    return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

constexpr const char* kNotLoaded = "the HTTP library (libcurl.so.4) could not be loaded";

}  // namespace

// `f`, the library's own function of the name of the function it is used in, looked up once.
#define TARSK_CURL_FUNCTION(name) static const auto f = library_function<decltype(&::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
    TARSK_CURL_FUNCTION(curl_global_init);
    return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    TARSK_CURL_FUNCTION(curl_easy_init);
    return f ? f() : nullptr;
}

// Every option takes one argument, whose type the option's number range names.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    TARSK_CURL_FUNCTION(curl_easy_setopt);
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
    TARSK_CURL_FUNCTION(curl_easy_getinfo);
    if (!f) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    CURLcode rc = f(handle, info, va_arg(args, void*));
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
    TARSK_CURL_FUNCTION(curl_easy_perform);
    return f ? f(handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* handle) {
    TARSK_CURL_FUNCTION(curl_easy_reset);
    if (f) f(handle);
}

void curl_easy_cleanup(CURL* handle) {
    TARSK_CURL_FUNCTION(curl_easy_cleanup);
    if (f) f(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    TARSK_CURL_FUNCTION(curl_easy_strerror);
    return f ? f(code) : kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    TARSK_CURL_FUNCTION(curl_slist_append);
    return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    TARSK_CURL_FUNCTION(curl_slist_free_all);
    if (f) f(list);
}

void curl_free(void* p) {
    TARSK_CURL_FUNCTION(curl_free);
    if (f) f(p);
}

CURLU* curl_url() {
    TARSK_CURL_FUNCTION(curl_url);
    return f ? f() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    TARSK_CURL_FUNCTION(curl_url_set);
    return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    TARSK_CURL_FUNCTION(curl_url_get);
    return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    TARSK_CURL_FUNCTION(curl_url_cleanup);
    if (f) f(url);
}

const char* curl_url_strerror(CURLUcode code) {
    TARSK_CURL_FUNCTION(curl_url_strerror);
    return f ? f(code) : kNotLoaded;
}

}  // extern "C"
