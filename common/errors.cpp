/*
 * Turns error codes into texts and throws the matching exceptions. throwErrno goes through
 * throwWindowsError, which words the code with systemErrorText and picks the class from it;
 * system_message hands out the same wording as a C string. assertFail stands apart, as it never
 * throws but ends the process. The C-string functions return static buffers shared by all callers,
 * so a result has to be used or copied before later calls reuse it.
 */
#include "common/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace error {

void assertFail(std::string_view text) {
    std::string line = "Assertion failed: ";
    line.append(text);
    line.push_back('\n');
    // One write, so that the line reaches a pipe whole even while other
    // threads write too.
    const char* p = line.data();
    std::size_t left = line.size();
    // Short writes continue and interrupted ones are repeated; any other error leaves the loop, so
    // that abort() is reached even when stderr is closed.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    std::abort();
}

Exception::~Exception() = default;

std::string Exception::toString() const { return message() + context_; }

std::string systemErrorText(int code) {
    // Returns null for an unknown code: 9999 ends up as "9999 (FormatMessage: 22)".
    const char* text = ::strerrordesc_np(code);
    if (text == nullptr) {
        // EINVAL is what the lookup itself reports for a code it does not know.
        return std::to_string(code) + " (FormatMessage: " + std::to_string(EINVAL) + ")";
    }
    std::string s(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    if (s.empty()) return std::to_string(code);
    return s;
}

void throwWindowsError(int code, std::string_view context) {
    std::string text(context);
    text += ": ";
    text += systemErrorText(code);
    // ENOENT with context "open x" throws EFileNotFoundError "open x: No such file or directory".
    // Both file classes derive from ESystemError, so a handler for that one catches all three.
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            throw EFileNotFoundError(std::move(text));
        case EEXIST:
            throw EFileExistsError(std::move(text));
        default:
            throw ESystemError(std::move(text));
    }
}

// errno is read only here, so a caller must make no call that could change it between the failure
// and this one.
void throwErrno(std::string_view context) { throwWindowsError(errno, context); }

void throwSystemError(std::string text) { throw ESystemError(std::move(text)); }

}  // namespace error

const char* system_message(int code) {
    static char buffer[256];
    std::string text = error::systemErrorText(code);
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

const char* format_message(const char* format, ...) {
    static char buffers[2][256];
    static int next = 0;
    char* buffer = buffers[next];
    // Alternating between 0 and 1 lets two results stand in one expression; a third call
    // overwrites the first.
    next ^= 1;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, 256, format, args);
    va_end(args);
    return buffer;
}

std::string joinMessages(const std::vector<std::string>& messages) {
    std::string out;
    // The separator depends on position, not content, so empty messages keep their place: "a", "",
    // "b" gives "a; ; b". No messages give an empty text.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += "; ";
        out += messages[i];
    }
    return out;
}

namespace tql {

const char* errorText(int32_t code) {
    // The position is the code, so a new text may only go at the end and a gap needs a nullptr.
    static const char* const texts[] = {
        "No error",
        "Specified ID not found in database",
        "Pattern matched nothing",
        "Someone else has updated the object",
        "Attempted insertion of duplicate value in unique property",
        "Specified class not allowed as child of given object",
        "Some required properties is missing",
        "Requested update of noexistant property",
        "Requested update of const property",
        "Property updated with illegal type",
        "Property updated with illegal value",
        "Incomparable property",
        "The pattern is not implemented",
        nullptr,  // 13 has no text of its own
        "Backend error",
        "Access denied",
    };
    // The range is tested before the array is read; negative codes, codes above 15 and the gap at
    // 13 all give "Unknown error".
    if (code < 0 || code >= static_cast<int32_t>(std::size(texts)) || texts[code] == nullptr)
        return "Unknown error";
    return texts[code];
}

std::string errorString(int32_t code) { return errorText(code); }

}  // namespace tql

namespace errors {

tql::tql(int32_t code, std::string message) : code_(code), message_(std::move(message)) {
    // A refusal carrying the success code is a programming error, so it ends the process instead
    // of being thrown.
    if (code == ::tql::ERR_SUCCESS) error::assertFail("errors::tql constructed with code ERR_SUCCESS");
}

std::string tql::message() const {
    // An empty message falls back on the fixed text: code 15 with "" reads "Access denied".
    if (!message_.empty()) return message_;
    return ::tql::errorText(code_);
}

}  // namespace errors
