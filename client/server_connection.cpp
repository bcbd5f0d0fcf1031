/*
 * Carries the agent's TCP conversations with its server, from name look-up through key agreement
 * and mutual challenge to registration, clock offset, downtime requests and upgrade downloads. A
 * new conversation starts in connect_current and then runs authenticate, which replaces the plain
 * stream with an encrypting one, so later messages must go through the same ber_io_ptr. An
 * error_text that holds a value means failure and ends the step; nullopt means success. The
 * agent_session carries the stored keys, the count of failed challenges and the time offset from
 * one conversation to the next. Requests are flushed before their reply is read, since the server
 * cannot answer what is still buffered.
 */
#include "client/server_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/agent_log.h"
#include "client/agent_messages.h"
#include "client/configuration.h"
#include "client/crypt_stream.h"
#include "agentwire/key_exchange.h"
#include "agentwire/sockets.h"
#include "common/errors.h"
#include "common/key_generation.h"
#include "platform/output_file.h"
#include "platform/random.h"

namespace agent {

namespace {

// Upper bound in bytes (10 MiB) for the package length the server announces; read_upgrade_resp
// checks it before it writes anything to the file.
constexpr uint32_t kMaxUpgradeSize = 10485760;

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1199 characters is cut off, as vsnprintf keeps within the buffer and ends it with a
// zero byte.
std::string formatted(const char* format, ...) {
    char buffer[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

void fill_random(uint8_t* destination, std::size_t count) {
    platform::randomBytes(destination, count);
}

// Looks at the first 32 characters only, so longer text passes if it begins with 32 hex digits.
// The cast matters because isxdigit is undefined for negative char values.
bool is_hallmark_text(const std::string& text) {
    if (text.size() < 32) return false;
    for (std::size_t i = 0; i < 32; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Returns null when the index lies outside the list, which includes an empty list. The pointer
// refers into conf.servers, so it must not be kept across a change of that list.
const server_entry* current_entry(const agent_session& s) {
    if (s.current_server < 0 || s.current_server >= s.conf.server_count()) return nullptr;
    return &s.conf.servers[static_cast<std::size_t>(s.current_server)];
}

// A port of 0 in the entry means that the entry has none of its own, and the general port of the
// configuration applies.
uint16_t port_of(const agent_session& s, const server_entry& entry) {
    return entry.port != 0 ? entry.port : s.conf.port;
}

// Resolves and connects to the current server; extra flags for
// socket_create.
error_text connect_current(agent_session& s, ber_io_ptr& out, bool talk, uint32_t extra = 0) {
    const server_entry* entry = current_entry(s);
    if (entry == nullptr) return std::string("No server in the server list");
    const uint16_t port = port_of(s, *entry);
    if (talk) log(0, "Talking to server: %s:%d", entry->name.c_str(), port);
    uint32_t address = 0;
    if (error_text e = resolve_host(entry->name, address)) return e;
    if (error_text e =
            socket_create(out, address, port, kSocketNonBlocking | kSocketNoDelay | extra))
        return e;
    if (!out) return std::string("socket_create returned no error, but we didn't receive an io");
    return std::nullopt;
}

// Resetting the pointer makes a second call harmless, so callers may close a stream that a failing
// helper has already closed.
void close_connection(ber_io_ptr& io) {
    if (!io) return;
    io->close();
    io.reset();
}

// The Diffie-Hellman agreement of a new master key; its decimal text.
error_text agree_master_key(ber_io& io, agent_session& s, int32_t server_version,
                            std::string& key_text) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    if (tag == kTagNegotiateNack) {
        std::string reason;
        // The tag already taken off the stream is handed to the reader; where no tag has been read
        // yet, the calls pass 0 instead.
        if (error_text e = read_negotiate_nack(io, reason, tag)) return e;
        return reason;
    }
    if (tag != kTagDiffieHellmannParameters)
        return formatted("Wrong tag (%d) encountered, expected diffie_hellmann_parameters",
                         static_cast<int>(tag));
    security::BigNum modulus, generator;
    if (error_text e = read_diffie_hellmann_parameters(io, modulus, generator, tag)) return e;
    if (!dh_modulus_acceptable(modulus) || generator.isZero() ||
        !dh_value_in_range(generator, modulus))
        return std::string("Received invalid modulus/generator from server");
    // x is the private value and stays in this function; X is the public value and goes to the
    // server, which needs it to reach the same secret.
    security::BigNum x, X;
    if (error_text e = dh_make_key_pair(modulus, generator, x, X)) return e;
    if (error_text e = write_sporadic_bignum(io, X)) return e;
    if (error_text e = io.flush()) return e;
    security::BigNum Y;
    if (error_text e = read_sporadic_bignum(io, Y, 0)) return e;
    // Values at the edges would make the secret predictable: with Y = 1, Y^x mod p is 1 whatever x
    // is.
    if (!dh_value_in_range(Y, modulus))
        return std::string("Received invalid public value from server");
    security::BigNum secret;
    try {
        secret = security::base_power_modulo(Y, x, modulus);
    } catch (const error::Exception&) {
        return std::string("Error calculating secret key");
    }
    // Servers with a version above 512 confirm the public value with an ack or refuse it with a
    // nack before anything else. With 512 or lower no such message is awaited, and reading one
    // would swallow the nonce that follows.
    if (server_version > 512) {
        if (error_text e = read_tag(io, tag)) return e;
        if (tag == kTagNegotiateNack) {
            std::string reason;
            if (error_text e = read_negotiate_nack(io, reason, tag)) return e;
            return reason;
        }
        if (tag != kTagNegotiateAck)
            return formatted("Server returned bad reply to key: %d (%x)", static_cast<int>(tag),
                             static_cast<unsigned>(server_version));
        if (error_text e = read_negotiate_ack(io, tag)) return e;
    }
    key_text = secret.toString();
    // A true result from set means failure. Without the stored key a later conversation could not
    // derive a new hallmark, so the negotiation stops here.
    if (s.vars.set("hostkey", key_text))
        return std::string("Not enough memory to allocate key storage!");
    // A failed write is only logged: the key is already set in the variable store, and the current
    // negotiation can go on with it.
    if (error_text e = s.vars.write(false)) log(3, "%s", e->c_str());
    return std::nullopt;
}

// Key agreement with the server's flags, then both challenges.
error_text agree_keys(ber_io_ptr& io, agent_session& s, int32_t server_version, bool master,
                      bool hallmark_known) {
    std::string hallmark;
    if (hallmark_known) {
        std::optional<std::string> stored = s.vars.get("hallmark");
        if (!stored || !is_hallmark_text(*stored)) {
            // A damaged value is derived anew at the next negotiation.
            if (stored) s.vars.remove("hallmark");
            return std::string("Error retrieving hallmark in mutual authentication phase");
        }
        hallmark = *stored;
    } else {
        std::string key_text;
        // The server knows the master key but not the hallmark, so the stored key is reused and
        // only the nonce is new. Without a master key on the server's side, the key is first
        // agreed by Diffie-Hellman.
        if (master) {
            std::optional<std::string> stored = s.vars.get("hostkey");
            if (!stored) return std::string("No master key while doing hallmark negotiation!");
            key_text = *stored;
        } else if (error_text e = agree_master_key(*io, s, server_version, key_text)) {
            return e;
        }
        security::BigNum nonce;
        if (error_text e = read_sporadic_bignum(*io, nonce, 0)) return e;
        hallmark = derive_hallmark(key_text, nonce);
        if (s.vars.set("hallmark", hallmark))
            return std::string("Out of memory during hallmark negotiation");
        if (error_text e = s.vars.write(true)) log(3, "%s", e->c_str());
    }

    // From here on everything runs through the encrypting stream. The caller's pointer is replaced
    // too, so the caller goes on encrypted after authenticate returns.
    ber_io_ptr encrypted = crypt_stream_create(io, hallmark);
    if (!encrypted) return std::string("Out of memory during challenge / response");
    io = std::move(encrypted);

    security::BigNum challenge;
    // This is the first message read through the encrypting stream, so a hallmark that differs
    // from the server's shows up here as an unreadable challenge.
    if (error_text e = read_auth_challenge(*io, challenge, 0)) {
        // The first three failures in a row drop the hallmark, so the next attempt derives a new
        // one from the master key. From the fourth on the hallmark is kept and the message points
        // to the keys instead, since new hallmarks have not helped. A challenge that can be read
        // sets the count back to 0.
        if (s.challenge_failures < 3) {
            ++s.challenge_failures;
            s.vars.remove("hallmark");
            return formatted("Protocol error (%s), probably hallmark is out of sync", e->c_str());
        }
        return formatted("Protocol error (%s), probably agent/server key mismatch", e->c_str());
    }
    s.challenge_failures = 0;
    if (error_text e = write_auth_response(*io, challenge_answer(hallmark, challenge))) return e;
    if (error_text e = io->flush()) return e;

    security::BigNum mine;
    try {
        mine.randomize(128, &fill_random);
    } catch (const error::Exception&) {
        return std::string("Out of memory during challenge / response");
    }
    if (error_text e = write_auth_challenge(*io, mine)) return e;
    if (error_text e = io->flush()) return e;
    // Computed with the same function that answered the server's challenge, so either side proves
    // that it holds the hallmark without sending it.
    const security::BigNum expected = challenge_answer(hallmark, mine);
    security::BigNum response;
    // An unreadable response drops the hallmark and leads to a new derivation; a readable but
    // wrong one ends the connection and leaves the hallmark stored.
    if (error_text e = read_auth_response(*io, response, 0)) {
        s.vars.remove("hallmark");
        return formatted("Server rejected challenge response (%s) - will re-negotiate hallmark",
                         e->c_str());
    }
    if (!answers_equal(response, expected)) return std::string("Server failed authentication!");
    return std::nullopt;
}

// The upgrade package into the open file.
error_text read_upgrade_resp(ber_io& io, int fd) {
    uint32_t tag = 0;
    if (error_text e = read_tag(io, tag)) return e;
    if (tag != kTagUpgradeResp) return std::string("Wrong tag encountered in read_upgrade_resp");
    uint32_t length = 0;
    bool indefinite = false;
    if (error_text e = read_length(io, length, indefinite)) return e;
    // The response is an open-ended container holding a number, which is read and ignored, and
    // then the package as a string of definite length. skip_to_eol at the end consumes what
    // remains of the container.
    if (!indefinite) return std::string("Definite length read in read_upgrade_resp");
    int32_t ignored = 0;
    if (error_text e = read_signed_int(io, INT32_MIN, INT32_MAX, ignored, 0)) return e;
    if (error_text e = read_tag(io, tag)) return e;
    if (tag != kTagString) return std::string("Wrong tag, expected BE_STRING");
    if (error_text e = read_length(io, length, indefinite)) return e;
    if (indefinite || length > kMaxUpgradeSize)
        return std::string("data out of range in read_string");
    // Placed, an empty program would only fail the upgrade at its start.
    if (length == 0) return std::string("Empty upgrade package");
    char piece[1024];
    // The package passes through in pieces, so memory use does not depend on its size: 2500 bytes
    // arrive as 1024, 1024 and 452.
    while (length > 0) {
        const uint32_t n = length < sizeof piece ? length : sizeof piece;
        if (error_text e = io.read(piece, n)) return e;
        // write may accept fewer bytes than asked, so the loop goes on from the first unwritten
        // byte; a call interrupted by a signal is repeated.
        for (uint32_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, piece + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return formatted("Error writing to file: %s", std::strerror(errno));
            }
            done += static_cast<uint32_t>(w);
        }
        length -= n;
    }
    return skip_to_eol(io);
}

}  // namespace

// An injected clock takes precedence over the system time; the time measurements of this code go
// through here.
int64_t agent_session::now() const {
    return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

error_text resolve_host(const std::string& host, uint32_t& address) {
    in_addr dotted{};
    // A dotted address is taken as it is, without a look-up; inet_pton returns 1 only for a valid
    // one.
    if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        address = dotted.s_addr;
        return std::nullopt;
    }
    addrinfo hints{};
    // Restricting the look-up to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code != 0) return formatted("Error resolving \"%s\": %s", host.c_str(), gai_strerror(code));
    if (found == nullptr)
        return formatted("No addresses found when resolving \"%s\"", host.c_str());
    // The address must be copied before freeaddrinfo releases the list it lives in.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return std::nullopt;
}

error_text authenticate(ber_io_ptr& io, agent_session& s) {
    const std::optional<std::string> hostkey = s.vars.get("hostkey");
    const std::optional<std::string> hallmark = s.vars.get("hallmark");
    client_private_key key;
    key.name = s.conf.name;
    key.domain = s.conf.domain;
    key.id = s.conf.host_id;
    key.has_master_key = hostkey.has_value();
    // A hallmark is announced only together with the master key it was derived from; one left over
    // without a hostkey counts as absent.
    key.has_hallmark = hostkey.has_value() && hallmark.has_value();
    if (error_text e = write_client_wants(*io, kProtocolVersion)) return e;
    if (error_text e = write_client_private_key(*io, key)) return e;
    if (error_text e = write_end_of_contents(*io)) return e;
    if (error_text e = io->flush()) return e;

    uint32_t tag = 0;
    if (error_text e = read_tag(*io, tag)) return e;
    if (tag == kTagNegotiateNack) {
        std::string reason;
        if (error_text e = read_negotiate_nack(*io, reason, tag)) return e;
        log(2, "Server said: \"%s\"", reason.c_str());
        return std::string("Server rejected us");
    }
    if (tag != kTagServerOffers)
        return formatted("Server returned bad reply to client_wants: %d", static_cast<int>(tag));
    int32_t version = 0;
    if (error_text e = read_server_offers_incomplete(*io, version, tag)) return e;
    if (error_text e = read_tag(*io, tag)) return e;
    if (tag != kTagPrivateKey)
        return std::string(
            "Kelvun Server does not support private key authentication.  Upgrade  the Kelvun "
            "Server.");
    // The server's two flags choose the path in agree_keys: known uses the stored hallmark, master
    // alone derives a new one from the stored key, and neither starts a Diffie-Hellman agreement.
    bool master = false, known = false;
    if (error_text e = read_server_private_key(*io, master, known, tag)) return e;
    if (error_text e = skip_to_eol(*io)) return e;
    if (!version_compatible(static_cast<uint16_t>(kProtocolVersion),
                            static_cast<uint16_t>(version)))
        return std::string(
            "Kelvun Server does not support our protocol version. Upgrade the Kelvun Server, or "
            "downgrade the Kelvun Agent.");
    // An agent that holds a key does not silently agree a new one with a server that has none; the
    // stored key has to be released first.
    if (hostkey && !master)
        return formatted(
            "The Kelvun Server does not have a master key for the \"%s\" node in the \"%s\" "
            "domain - release the key on the agent!",
            s.conf.name ? s.conf.name->c_str() : "", s.conf.domain.c_str());
    if (error_text e = write_negotiate_ack(*io)) return e;
    if (error_text e = io->flush()) return e;
    return agree_keys(io, s, version, master, known);
}

error_text setup_connection(agent_session& s, ber_io_ptr& out, int64_t* before, int64_t* after) {
    if (before != nullptr) *before = s.now();
    out.reset();
    if (error_text e = connect_current(s, out, false)) return e;
    // Taken after the TCP connection stands but before authentication, so the difference of the
    // two times covers look-up and connecting only.
    if (after != nullptr) *after = s.now();
    if (error_text e = authenticate(out, s)) {
        close_connection(out);
        return e;
    }
    return std::nullopt;
}

error_text synchronise_time(ber_io_ptr& io, agent_session& s) {
    const int64_t sent = s.now();
    // Each step runs only if the one before succeeded, so the first error is the one returned.
    error_text e = write_server_time_req(*io, static_cast<int32_t>(sent), 0);
    if (!e) e = io->flush();
    int32_t sec = 0, usec = 0;
    if (!e) e = read_server_time_resp(*io, sec, usec, 0);
    if (e) {
        close_connection(io);
        return e;
    }
    const int64_t received = s.now();
    // Assumes that the server read its clock halfway through the round trip. Sent at 1000,
    // received at 1010 and a server time of 900 give 1010 - 5 - 900 = 105, so local time is 105
    // seconds ahead.
    s.time_offset = received - (received - sent) / 2 - sec;
    log(0, "Time offset is %i", static_cast<int>(s.time_offset));
    return std::nullopt;
}

error_text register_agent(agent_session& s) {
    ber_io_ptr io;
    if (error_text e = connect_current(s, io, true)) return e;
    // The name must be settled before authenticate, which sends it as part of the identity. The
    // address is in network order, so its bytes print from left to right. If it cannot be found,
    // the name becomes empty rather than unset.
    if (!s.conf.name) {
        uint32_t address = 0;
        if (socket_local_address(*io, address)) {
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
            s.conf.name = formatted("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
            log(0, "Using local ip address: %s", s.conf.name->c_str());
        } else {
            log(3, "Could not determine local ip address");
            s.conf.name = std::string();
        }
    }
    log(0, "Will authenticate");
    if (error_text e = authenticate(io, s)) {
        close_connection(io);
        return e;
    }
    log(0, "Will register with server");
    if (error_text e = configure(*io, s, false)) {
        close_connection(io);
        return e;
    }
    log(0, "Authentication and registration ok");
    // A failed time synchronisation does not undo the registration. It has already closed and
    // reset io, which close_connection below accepts.
    if (synchronise_time(io, s)) log(0, "Server does not support time synchronization");
    close_connection(io);
    return std::nullopt;
}

error_text request_downtime(ber_io& io, int32_t minutes, char* answer, std::size_t size) {
    if (error_text e = write_downtime_req(io, minutes)) return e;
    if (error_text e = io.flush()) return e;
    bool success = false;
    std::string message;
    if (error_text e = read_downtime_resp(io, success, message, 0)) return e;
    log(0, "[cmd] Request downtime. Server says %s", success ? "OK" : "FAILED");
    // The 9 bytes cover "FAILURE ", the longer prefix, and the closing zero. With a buffer of
    // 1024, a message of 1014 characters fits and one of 1015 is refused. Testing size < 9 first
    // keeps the subtraction from wrapping around.
    if (size < 9 || message.size() >= size - 9) return std::string("message too big");
    std::snprintf(answer, size, "%s %s", success ? "OK" : "FAILURE", message.c_str());
    answer[size - 1] = 0;
    return std::nullopt;
}

// The outcome is reported only through the answer buffer. "FAILED" marks an error on the way to
// the server or back, while "FAILURE" from request_downtime means that the server declined.
void connect_and_request_downtime(agent_session& s, char* answer, std::size_t size) {
    ber_io_ptr io;
    error_text e = setup_connection(s, io);
    log(0, "[cmd] connect_and_request_downtime");
    if (e) {
        std::snprintf(answer, size, "FAILED Could not connect to server: %.900s", e->c_str());
        return;
    }
    if (error_text failure = request_downtime(*io, s.down_minutes, answer, size)) {
        log(3, "[cmd] ERROR connect_and_request_downtime: %.900s", failure->c_str());
        std::snprintf(answer, size, "FAILED Could not request downtime: %.900s", failure->c_str());
    } else {
        log(3, "[cmd] connect_and_request_downtime: %.900s", answer);
    }
    close_connection(io);
}

void handle_command(ber_io& io, char* command) {
    constexpr std::size_t kSize = 1024;
    // The buffer must really hold 1024 bytes; ending it here lets the string functions below stop
    // inside it.
    command[kSize - 1] = 0;
    log(0, "[cmd] handle_command \"%s\"", command);
    if (std::strncmp(command, "DOWN ", 5) != 0) {
        std::snprintf(command, kSize, "FAILED unknown command.");
        return;
    }
    // Base 0 also accepts hexadecimal and octal: "30" and "0x1e" both give 30, while "010" gives
    // 8. Text without a number yields 0, so "DOWN 0" is refused with the same message.
    const long minutes = std::strtol(command + 5, nullptr, 0);
    if (minutes == 0) {
        std::snprintf(command, kSize, "FAILED Not a number in DOWN command.");
        return;
    }
    char answer[kSize];
    if (error_text e = request_downtime(io, static_cast<int32_t>(minutes), answer, sizeof answer)) {
        std::snprintf(command, kSize, "FAILED request_downtime: %.900s", e->c_str());
        return;
    }
    std::memcpy(command, answer, kSize);
}

// Connects by itself instead of through setup_connection, which cannot pass the extra socket flag.
// The descriptor stays open on return and belongs to the caller.
error_text download_upgrade(agent_session& s, int fd) {
    ber_io_ptr io;
    // The download has a thread of its own: a slow line may take longer than
    // a conversation of the main thread may.
    if (error_text e = connect_current(s, io, true, kSocketNoDeadline)) return e;
    error_text e = authenticate(io, s);
    if (!e) e = write_upgrade_req(*io, agent_version{});
    if (!e) e = io->flush();
    if (!e) e = read_upgrade_resp(*io, fd);
    close_connection(io);
    return e;
}

error_text download_upgrade(agent_session& s, const std::string& path) {
    // A name given from outside: a link or another's file there is refused.
    std::string why;
    const int fd = platform::openOutput(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, why);
    if (fd < 0) return formatted("Error opening %s", why.c_str());
    // After an error the file keeps whatever had been written, so the caller must go by the
    // returned error and not by the file's presence.
    error_text e = download_upgrade(s, fd);
    // close can report a write error that surfaced late, so its failure counts, but it does not
    // hide an earlier download error.
    if (::close(fd) != 0 && !e)
        e = formatted("Error closing %s: %s", path.c_str(), std::strerror(errno));
    return e;
}

}  // namespace agent
