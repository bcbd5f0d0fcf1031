/*
 * Fills one process-wide table of OpenSSL function pointers at run time and serves calls through
 * it. A load opens both files, resolves each entry of the list into its slot, runs the
 * initialisers through the fresh table and sets the loaded flag last, so a load that throws leaves
 * the flag unset. The error helpers call through the same table and need a finished load.
 */
#include "platform/ssl_library.h"

#include <dlfcn.h>

#include <string>

#include "common/errors.h"

namespace platform::ssl {

namespace {

// The values index the handles array in loadSslLibraryFrom, so their order must match the order in
// which the files are opened there.
enum Library { Ssl, Crypto };

SslFunctions g_functions{};
bool g_loaded = false;

struct Entry {
    const char* name;
    Library library;
    const char* symbol;
    void** slot;
};

// The table in resolution order; the slots are the members of g_functions.
const Entry kEntries[] = {
#define KELVUN_SSL_FUNCTION(name, library, symbol, result, parameters) \
    {#name, library, symbol, reinterpret_cast<void**>(&g_functions.name)},
#include "platform/ssl_functions.def"
#undef KELVUN_SSL_FUNCTION
};

// dlerror gives its message once and then forgets it, so this is called once per failure.
std::string loaderText() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown reason";
}

void* open(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw errors::dlerror(std::string("Error loading library \"") + file +
                              "\": " + loaderText());
    }
    return handle;
}

}  // namespace

void loadSslLibraryFrom(const char* sslFile, const char* cryptoFile) {
    if (g_loaded) return;
    // dlopen counts its references: a handle opened by an earlier failed
    // attempt is the same one again, so nothing leaks by retrying.
    void* handles[2] = {open(sslFile), open(cryptoFile)};
    for (const Entry& e : kEntries) {
        ::dlerror();
        void* address = ::dlsym(handles[e.library], e.symbol);
        if (address == nullptr) {
            // Drops the pointers stored by earlier rounds, so that no half-filled table stays
            // behind.
            g_functions = SslFunctions{};
            throw errors::dlerror(std::string("Error dynamically loading function \"") + e.name +
                                  "\": " + loaderText());
        }
        *e.slot = address;
    }
    g_functions.SSL_load_error_strings(kInitLoadSslStrings | kInitLoadCryptoStrings, nullptr);
    g_functions.ERR_load_BIO_strings(kInitLoadCryptoStrings, nullptr);
    g_functions.SSL_library_init(0, nullptr);
    g_loaded = true;
}

void loadSslLibrary() { loadSslLibraryFrom(kSslLibrary, kCryptoLibrary); }

bool sslLibraryLoaded() { return g_loaded; }

void resetSslLibraryForTesting() {
    g_loaded = false;
    g_functions = SslFunctions{};
}

const SslFunctions& functions() { return g_functions; }

unsigned long takeErrorCode() {
    const unsigned long code = g_functions.ERR_get_error();
    while (g_functions.ERR_get_error() != 0) {
    }
    return code;
}

// With a null buffer OpenSSL uses a static one of its own, so the text is copied into a string at
// once.
std::string errorText(unsigned long code) {
    const char* text = g_functions.ERR_error_string(code, nullptr);
    return text != nullptr ? text : "";
}

}  // namespace platform::ssl
