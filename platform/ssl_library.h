// OpenSSL, loaded when the first TLS socket is made instead of linked: a
// host without it still runs every other check, and only a check that asks
// for TLS fails.
//
// The two libraries are opened by their fixed file names (libssl first,
// then libcrypto) and every function of ssl_functions.def is resolved into
// one process-wide table. A failed load leaves nothing marked loaded, so the
// next use tries again. The libraries are never unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::ssl {

// OpenSSL's objects, only ever handled through pointers.
struct SSL;
struct SSL_CTX;
struct BIO;
struct SSL_METHOD;
struct BIO_METHOD;

inline constexpr const char* kSslLibrary = "libssl.so.3";
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The values of OpenSSL's interface that the sockets use.
inline constexpr int kErrorNone = 0;
inline constexpr int kErrorWantRead = 2;
inline constexpr int kErrorWantWrite = 3;
inline constexpr int kErrorSyscall = 5;
inline constexpr int kErrorZeroReturn = 6;
inline constexpr int kCtrlMode = 33;
inline constexpr long kModeAutoRetry = 4;
inline constexpr int kCtrlSetTlsextHostname = 55;
inline constexpr long kTlsextNametypeHostName = 0;
inline constexpr uint64_t kInitLoadCryptoStrings = 0x00000002;
inline constexpr uint64_t kInitLoadSslStrings = 0x00200000;

struct SslFunctions {
#define KELVUN_SSL_FUNCTION(name, library, symbol, result, parameters) result(*name) parameters;
#include "platform/ssl_functions.def"
#undef KELVUN_SSL_FUNCTION
};

// Loads both libraries, resolves every function and initialises OpenSSL,
// once per process. Raises errors::dlerror "Error loading library \"<file>\":
// <reason>" or "Error dynamically loading function \"<name>\": <reason>".
void loadSslLibrary();
// The same from other file names; for tests that need a library missing.
void loadSslLibraryFrom(const char* sslFile, const char* cryptoFile);
bool sslLibraryLoaded();
// Forgets the load (the libraries stay mapped), so that a test can make the
// next load fail.
void resetSslLibraryForTesting();

// The table; valid once loadSslLibrary has returned.
const SslFunctions& functions();

// Takes the oldest queued error code (0 when none is queued) and drops the
// rest of the queue, so that none of it is taken for the cause of a later
// failure.
unsigned long takeErrorCode();
// OpenSSL's text for an error code.
std::string errorText(unsigned long code);

}  // namespace platform::ssl
