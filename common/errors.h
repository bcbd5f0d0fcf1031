// The exception family of every program and the assertion failure that ends
// a process on an impossible state.
//
// Recoverable failures (bad input, failed calls, refused queries) are
// exceptions derived from error::Exception, thrown by value and caught by
// reference. Programming errors end the process through error::assertFail:
// one line "Assertion failed: <text>" on stderr, then abort().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace error {

// Ends the process: "Assertion failed: " + text + line end on stderr, then
// abort(). Nothing is unwound and nothing is logged to the parent.
[[noreturn]] void assertFail(std::string_view text);

class Exception {
  public:
    Exception() = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    virtual ~Exception();
    virtual std::string message() const = 0;

    // message() followed by the context text.
    std::string toString() const;
    // Same as toString(); what handlers log for a caught exception.
    std::string text() const { return toString(); }

    const std::string& context() const { return context_; }
    void setContext(std::string context) { context_ = std::move(context); }

  private:
    std::string context_;
};

// Base of the classes that carry one message text.
class MessageException : public Exception {
  public:
    explicit MessageException(std::string message) : message_(std::move(message)) {}
    std::string message() const override { return message_; }

  private:
    std::string message_;
};

#define KELVUN_MESSAGE_EXCEPTION(Name, Base)                             \
    class Name : public Base {                                           \
      public:                                                            \
        explicit Name(std::string message) : Base(std::move(message)) {} \
    }

KELVUN_MESSAGE_EXCEPTION(EFatal, MessageException);
KELVUN_MESSAGE_EXCEPTION(ERange, MessageException);
KELVUN_MESSAGE_EXCEPTION(EParseError, MessageException);
KELVUN_MESSAGE_EXCEPTION(ESystemError, MessageException);
KELVUN_MESSAGE_EXCEPTION(EFileNotFoundError, ESystemError);
KELVUN_MESSAGE_EXCEPTION(EFileExistsError, ESystemError);

// The operating system's text for an error code (errno on this platform),
// trailing CR/LF removed. A code without a text gives the failure form
// "<code> (FormatMessage: 22)".
std::string systemErrorText(int code);

// Throws context + ": " + systemErrorText(code): ENOENT and ENOTDIR as
// EFileNotFoundError, EEXIST as EFileExistsError, every other code as
// ESystemError. (The name is kept from the system's Windows origins; the
// codes are errno values.)
[[noreturn]] void throwWindowsError(int code, std::string_view context);
// throwWindowsError(errno, context).
[[noreturn]] void throwErrno(std::string_view context);
[[noreturn]] void throwSystemError(std::string text);

}  // namespace error

// The same text for C-string callers, in a static 256-byte buffer that the
// next call overwrites.
const char* system_message(int code);

// printf-style formatting into one of two static 256-byte buffers used in
// turn; cut to 255 characters.
const char* format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The texts of database replies joined with "; ".
std::string joinMessages(const std::vector<std::string>& messages);

namespace tql {
// The fixed text of a query-language result code.
const char* errorText(int32_t code);
// The same text as a string, for pages that join it into messages.
std::string errorString(int32_t code);

constexpr int32_t ERR_SUCCESS = 0;
constexpr int32_t ERR_CONCURRENT_UPDATE = 3;
}  // namespace tql

namespace errors {

// A query-language request that the object database refused.
class tql : public error::Exception {
  public:
    tql(int32_t code, std::string message);
    std::string message() const override;
    int32_t code() const { return code_; }

  private:
    int32_t code_;
    std::string message_;
};

class tql_incomparable : public tql {
  public:
    explicit tql_incomparable(std::string message) : tql(11, std::move(message)) {}
};

// A database anomaly: stored data or a peer's message that cannot be what
// the code expects. The database server logs it and answers the request
// with it instead of ending.
class stdanomaly : public error::MessageException {
  public:
    explicit stdanomaly(std::string message) : MessageException(std::move(message)) {}
};

// An anomaly met in the object database's own records and identifiers.
class db_anomaly : public stdanomaly {
  public:
    explicit db_anomaly(std::string message) : stdanomaly(std::move(message)) {}
};

// A grid call envelope from a peer station that cannot be read; the
// transport logs it and drops the envelope.
class rpc_call_fail : public error::MessageException {
  public:
    explicit rpc_call_fail(std::string message) : MessageException(std::move(message)) {}
};

// A shared library or one of its functions that could not be loaded at
// run time; the text names the file or the function and gives the loader's
// reason.
class dlerror : public error::MessageException {
  public:
    explicit dlerror(std::string message) : MessageException(std::move(message)) {}
};

}  // namespace errors
