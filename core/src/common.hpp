// Small vocabulary shared by every core module: results, callbacks, the cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tessolvane_core {

// Wrapper that marks a value as the error alternative of a Result.
template <class E>
struct Err {
    E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) { return {std::forward<E>(e)}; }

// A value or an error. Every fallible core operation returns one of these.
template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&> && !std::is_same_v<E, E2>>>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// A Result that carries no value on success.
template <class E>
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Err<E> e) : e_(std::make_shared<E>(std::move(e.error))) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&> && !std::is_same_v<E, E2>>>
    Status(Err<E2> e) : e_(std::make_shared<E>(E(std::move(e.error)))) {}
    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *e_; }

private:
    std::shared_ptr<E> e_;
};

// A boolean shared by reference count between the application state and the uploads that run.
// Copies share the same flag. Loads and stores are single atomic operations.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void set(bool value) const { flag_->store(value); }
    bool is_set() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// One owned line meant for the user (it reaches standard error and the page's log).
using LogFn = std::function<void(std::string)>;

struct PullProgressReport {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t takes_done = 0;
    std::uint64_t takes_total = 0;
};
using PullProgressFn = std::function<void(const PullProgressReport&)>;

// Bytes done and bytes total of the take being uploaded. Shared by reference count and safe to
// call from any thread.
using UploadProgressFn = std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t)>>;
using KindUploadedFn = std::function<void(const std::string& take_id, const std::string& kind)>;
using KindUploadedForTakeFn = std::function<void(const std::string& kind)>;
using NowUploadingFn = std::function<void(const std::string& take_id)>;

// "<system message> (os error <code>)", the form an operating-system error takes inside a message.
// The code is an errno value on Linux and a Win32 error code (GetLastError) on Windows, whose
// message is the system's own (FormatMessageW).
std::string os_error_text(int code);
// The same for an error_code: a Win32 code of the system category on Windows reads as above; an
// errno value (the generic category, as the C runtime reports) reads as the C runtime's message.
std::string os_error_text(const std::error_code& ec);

// The text in double quotes with a string literal's escapes (\", \\, \n, \r, \t, \0, and \u{..}
// for other control characters); everything else as is.
std::string debug_quoted(const std::string& text);

}  // namespace tessolvane_core
