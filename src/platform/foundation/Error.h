#pragma once
// A reportable failure: domain, code and the texts shown to the user. Errors are values and are
// returned, never thrown across subsystems.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fm {

struct Error {
    std::string domain;
    int64_t code = 0;
    std::string description;         // localized description
    std::string failureReason;       // localized failure reason
    std::string recoverySuggestion;  // localized recovery suggestion
    std::shared_ptr<const Error> underlying;

    Error() = default;
    Error(std::string domain, int64_t code, std::string description = {}, std::string failureReason = {},
          std::string recoverySuggestion = {})
        : domain(std::move(domain)),
          code(code),
          description(std::move(description)),
          failureReason(std::move(failureReason)),
          recoverySuggestion(std::move(recoverySuggestion)) {}

    Error withUnderlying(const Error& e) const {
        Error copy = *this;
        copy.underlying = std::make_shared<Error>(e);
        return copy;
    }
    // "domain code: description (failure reason)" for logs.
    std::string message() const;
};

namespace errors {
inline constexpr const char* kFablemarkDomain = "com.tarnwick.fablemark.error";
inline constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kURLDomain = "NSURLErrorDomain";
inline constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
// An error of the POSIX domain for errno value `code`, described by strerror.
Error posix(int code, const std::string& context = {});
}  // namespace errors

// A result or an error.
template <typename T>
class Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(Error error) : error_(std::move(error)) {}
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

}  // namespace fm
