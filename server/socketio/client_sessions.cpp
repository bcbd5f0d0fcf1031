// A client's login, the reopening of its session on a later connection,
// and its end.
//
// The login looks the user up by name alone and compares the stored digest
// of the password here, in constant time, so that no digest travels in a
// select pattern or reaches a log. Every login draws a fresh random id (a
// client cannot plant one); old clients get ids of 31 bits. A reopen of a
// session that a newer login of its user ended is answered with a
// NegotiateNack whose reason says so, then the connection closes; any other
// id not found is dropped unanswered.
//
// A login from a source that owes a wait (login_backoff.h) is kept,
// with nothing read from its connection, until a timed callback of the loop
// checks it; the loop serves the others meanwhile, and a peer that closes
// meanwhile ends it. Through the loopback, one that the ceiling of its
// socket's owner holds waits in that owner's line. A held login, on its
// wait or in a line, fails at once, unchecked, when its origin holds as
// many as it may, or when the held logins hold their share of the places.
// A loopback login whose peer has reset the connection before its owner
// could be told is dropped unchecked.
//
// A login's line, failed or successful, names the origin, the peer address
// and, for a loopback peer, the uid of its socket's owner; past a few a
// second such lines are counted and their count written every ten seconds,
// so that neither a guesser nor one account logging in as fast as it can
// fills the log.
#include "server/socketio/client_sessions.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/property.h"
#include "platform/random.h"
#include "platform/socket_owner.h"
#include "protocol/messages_login.h"
#include "queues/qdialog.h"
#include "queues/tqlutil.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/login_backoff.h"
#include "server/socketio/timed_callbacks.h"
#include "tql/md5.h"
#include "tql/object_convert.h"

namespace socketio {

namespace {

constexpr uint32_t kName = 51;
const tql::id_t kRootId{0, 1};

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string stringProperty(const tql::select_result_t& node, uint32_t p) {
    std::string text;
    if (const tql::property_t* v = node.findProperty(p); v != nullptr && !v->is_null)
        v->getString(text);
    return text;
}

void fillRandom(uint8_t* destination, std::size_t count) {
    platform::randomBytes(destination, count);
}

void restInMainMachine(BerProtocolState& state) { state.setInput(&main_machine); }

protocol::NewSessionResp answerOf(const ClientSession& session, int32_t time) {
    protocol::NewSessionResp response;
    response.sessionId = session.id;
    response.serverTime = time;
    response.domainId = tql::id_t::toString(session.domainId);
    response.userId = tql::id_t::toString(session.userId);
    response.rootId = tql::id_t::toString(kRootId);
    return response;
}

// The address of the peer without the brackets of describe().
std::string peerAddress(const ProtocolState& state) {
    std::string text = state.describe();
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    return text;
}

// A second login on a connection replaces its session: the replaced one
// ends at once unless another connection has reopened it.
void endReplacedSession(BerProtocolState& state) {
    if (state.session.id.isZero()) return;
    for (const ProtocolState* other : frontend::connectionList()) {
        if (other == &state) continue;
        const auto* ber = dynamic_cast<const BerProtocolState*>(other);
        if (ber != nullptr && ber->session.id == state.session.id) return;
    }
    // A client logged in may log in again on its connection as often as
    // it likes.
    static logging::LineGate replaced(
        "Sessions replaced by a new login not logged one by one since the last such line");
    if (endSession(state.session.id) && replaced.pass(state.lineSource()))
        log_message("Freed session id replaced by a new login", 0);
}

// Whether a connection holds the session.
bool heldByConnection(const security::BigNum& id) {
    for (const ProtocolState* state : frontend::connectionList()) {
        const auto* ber = dynamic_cast<const BerProtocolState*>(state);
        if (ber != nullptr && ber->session.id == id) return true;
    }
    return false;
}

// The logins held for their check, on their key's wait or in a ceiling's
// line, hold at most a third of the places (at least one), as the peers
// still negotiating do: a held login is never let go for a newcomer, so
// that without this a local process would keep the agents and the users
// out with logins of ever fresh origins. A user then waits at most the
// turns of that share, or is refused while it is held.
std::size_t heldLoginShare() {
    return std::max<std::size_t>(1, configuration().socketio_max_connections / 3);
}

logging::LineGate& refusalLines() {
    static logging::LineGate lines([](int64_t count, const std::string& sources) {
        return "Too many logins wait for their check: " + std::to_string(count) +
               " more failed in " + std::to_string(logging::LineGate::kCountSeconds) + " seconds" +
               (sources.empty() ? "" : ", " + sources);
    });
    return lines;
}

logging::LineGate successLines("Successful logins not logged one by one since the last such line");

logging::LineGate failureLines(
    "Failed login attempts not logged one by one since the last such line");

// A login whose user the database could not look up: one a stranger's
// login, with a name and domain of its own.
logging::LineGate lookupFailureLines(
    "Logins the database could not look up not logged one by one since the last such line");

// The source a login's lines are counted by: the peer, or the browser's
// account that the web server carried in the origin where the login's key
// believes it ("uid N"), so that a crowd of another account through the web
// server is named as that account, not as the web server's connection. The
// browsers whose account the web server could not tell are one source,
// "uid unknown", and no account's: anyone's browser may be among them.
logging::LineSource loginSource(const std::string& peer, LoginBackoff::Owner peerOwner,
                                const LoginBackoff::Carried& key) {
    if (!key.believed) return sourceOfPeer(peer, peerOwner);
    if (key.owner == LoginBackoff::kCarriedUnknownOwner)
        return logging::LineSource::peer("uid unknown");
    return logging::LineSource::localOwner("uid " + std::to_string(key.owner));
}

const LoginBackoff::Owner kServerUser = static_cast<LoginBackoff::Owner>(::geteuid());

// A login that waits for its check, on its key's wait (its timed callback
// goes with it) or in its owner's line; its place among the held logins
// (its ticket) goes with it.
struct DelayedLogin final : BerProtocolState::arg_base_t {
    std::string domain, userName, origin, password;
    io::TimerHandle timer = io::kNoTimer;
    uint64_t ticket = 0;
    ~DelayedLogin() override;
};

// The held logins by ticket, and the one timer that gives the next place
// of the ceilings to their lines.
std::map<uint64_t, BerProtocolState*>& heldLogins() {
    static std::map<uint64_t, BerProtocolState*> held;
    return held;
}
io::TimerHandle lineTimer = io::kNoTimer;
utime lineDue;

DelayedLogin::~DelayedLogin() {
    if (timer != io::kNoTimer) io::cancelCallback(timer);
    if (ticket != 0) {
        loginBackoff().release(ticket);
        heldLogins().erase(ticket);
    }
    password.assign(password.size(), '\0');
}

int checkLogin(BerProtocolState& state, const std::string& domainPath, const std::string& userName,
               const std::string& origin, const std::string& password, uint64_t ticket = 0);

// Never called: a delayed login waits for its timer, not for a sibling.
int delayedLoginParent(BerProtocolState& state, const queues::event&,
                       BerProtocolState::arg_base_t*) {
    log_message(state.describe() + ": Unexpected reply while a login waits", 0);
    return BerProtocolState::ABORT;
}

int resumeLogin(BerProtocolState& state, BerProtocolState::arg_base_t* arg) {
    state.enterState("async_new_session_id", false);
    auto* login = static_cast<DelayedLogin*>(arg);
    login->timer = io::kNoTimer;
    // Its place among the held passes to the check.
    const uint64_t ticket = std::exchange(login->ticket, 0);
    if (ticket != 0) heldLogins().erase(ticket);
    const DelayedLogin copy = *login;
    return checkLogin(state, copy.domain, copy.userName, copy.origin, copy.password, ticket);
}

// Runs the kept login of state as the frame runs a step, and deletes the
// state when it is then done.
void runDelayedLogin(BerProtocolState* state) {
    state->setStepWith(&resumeLogin, state->takeArgument());
    try {
        const int result = state->runStep();
        if (result == 1) state->finish();
        if (result == 2) state->abort();
        // Answered, and waiting no more: a peer that ended its way of the
        // connection has nothing more to say.
        if (result == 0 && state->peerEnded() && state->parentHandler() == nullptr) state->finish();
    } catch (const error::Exception& e) {
        if (ioErrorLines().pass(state->lineSource()))
            log_message(state->describe() + ": I/O error: " + e.text());
        state->abort();
    }
    if (state->inputHandler() == nullptr && state->parentHandler() == nullptr &&
        !state->hasStep() && !state->finishing())
        state->abort();
    state->updateWatches();
    if (state->isDone()) delete state;
}

void serveCeilingLines();

// The lines are served at due, or sooner when they were to be later.
void serveLinesAt(const utime& due) {
    if (lineTimer != io::kNoTimer) {
        if (!io::utimeBefore(due, lineDue)) return;
        io::cancelCallback(lineTimer);
    }
    lineDue = due;
    lineTimer = io::scheduleCallback(due, [] {
        lineTimer = io::kNoTimer;
        serveCeilingLines();
    });
}

// Gives each free place of an owner's ceiling to the first login of its
// line; a success gives its place back at once, for the next.
void serveCeilingLines() {
    LoginBackoff& backoff = loginBackoff();
    bool again = true;
    while (again) {
        again = false;
        const utime now = utime_now();
        for (const auto& [owner, waiting] : backoff.lines()) {
            if (backoff.ceilingHolds("127.0.0.1", now, owner)) {
                serveLinesAt(backoff.ceilingFreeAt(owner));
                continue;
            }
            const uint64_t ticket = backoff.nextWaiting(owner);
            auto it = heldLogins().find(ticket);
            if (it == heldLogins().end()) {
                backoff.release(ticket);
            } else {
                runDelayedLogin(it->second);
            }
            // The lines changed under the walk: walk them again.
            again = true;
            break;
        }
    }
}

// The local user that owns the peer's socket, asked of the kernel once per
// connection: any peer whose socket the kernel finds in this host's network
// namespace is local, whatever its address (the host's own addresses are
// not the loopback's, yet their connections are as local).
LoginBackoff::Owner ownerOf(BerProtocolState& state) {
    if (state.loginOwner == -3) {
        std::optional<uid_t> uid;
        if (state.stream().transferHandle() >= 0)
            uid = platform::localPeerOwner(state.stream().transferHandle());
        state.loginOwner =
            uid ? static_cast<LoginBackoff::Owner>(*uid) : LoginBackoff::kUnknownOwner;
    }
    return state.loginOwner;
}

// The peer as the failed-login lines name it: its address, and the uid of
// the local user that owns a local peer's socket when that is known.
std::string peerText(const std::string& peer, LoginBackoff::Owner owner) {
    if (owner < 0) return peer;
    return peer + ", uid " + std::to_string(owner);
}

// Keeps the login until due, or in its owner's line: no input is read
// meanwhile, and the connection does not expire, unless its peer closes.
int delayLogin(BerProtocolState& state, const utime& due, const std::string& domainPath,
               const std::string& userName, const std::string& origin, const std::string& password,
               uint64_t ticket) {
    auto login = std::make_unique<DelayedLogin>();
    login->domain = domainPath;
    login->userName = userName;
    login->origin = origin;
    login->password = password;
    login->ticket = ticket;
    BerProtocolState* target = &state;
    heldLogins()[ticket] = target;
    if (!loginBackoff().inLine(ticket))
        login->timer = io::scheduleCallback(due, [target] { runDelayedLogin(target); });
    state.setParentWith(&delayedLoginParent, std::move(login));
    state.setWaitKind(WaitKind::exempt);
    // A client that ended only its own way of the connection still reads:
    // its login is checked and answered, then the connection closes.
    state.watchForEnd(true);
    return BerProtocolState::GO_ON;
}

// A login is first held by its key's wait; then, through the loopback,
// while its owner's ceiling holds or others are in its line before it, it
// waits in the line. Held either way, it keeps its place among the held
// (ticket), or fails at once without one.
int checkLogin(BerProtocolState& state, const std::string& domainPath, const std::string& userName,
               const std::string& origin, const std::string& password, uint64_t ticket) {
    const std::string peer = peerAddress(state);
    const utime now = utime_now();
    LoginBackoff& backoff = loginBackoff();
    const LoginBackoff::Owner peerOwner = ownerOf(state);
    // A peer whose owner could not be told because it has gone already is
    // dropped unchecked: nobody could read the answer, and its check would
    // be charged to every unknown owner's key, or to its address's.
    if (peerOwner == LoginBackoff::kUnknownOwner &&
        platform::peerHasGone(state.stream().transferHandle())) {
        debugLine("Login dropped unchecked: its peer has gone");
        return BerProtocolState::ABORT;
    }
    // The key and the ceiling: of the browser's owner that the web server
    // carried in the origin, or of the peer's own owner.
    const LoginBackoff::Carried key = LoginBackoff::carried(peerOwner, kServerUser, origin);
    const LoginBackoff::Owner owner = key.owner;
    const std::string& keyOrigin = key.origin;
    const std::string who = peerText(peer, peerOwner);
    const std::string attempt = "Failed login attempt from " +
                                LoginBackoff::originText(origin, key) + " (peer " + who +
                                ") to domain " + domainPath + " as " + userName + ": ";
    const utime keyDue = backoff.keyDue(peer, keyOrigin, now, owner);
    const bool keyWait = io::utimeBefore(now, keyDue);
    const bool lineWait = !keyWait && LoginBackoff::isLocal(peer, owner) &&
                          (backoff.ceilingHolds(peer, now, owner) ||
                           (!backoff.inLine(ticket) && backoff.ceilingWaiting(owner) > 0));
    if (keyWait || lineWait) {
        if (ticket == 0) {
            uint64_t displaced = 0;
            ticket = backoff.hold(peer, keyOrigin, owner, heldLoginShare(), lineWait, displaced);
            if (displaced != 0) {
                auto it = heldLogins().find(displaced);
                if (it != heldLogins().end()) {
                    BerProtocolState* other = it->second;
                    heldLogins().erase(it);
                    const auto* gone = dynamic_cast<const DelayedLogin*>(other->argument());
                    if (gone != nullptr) {
                        const std::string goneWho =
                            peerText(peerAddress(*other), other->loginOwner);
                        const LoginBackoff::Carried goneKey =
                            LoginBackoff::carried(ownerOf(*other), kServerUser, gone->origin);
                        refusalLines().log(
                            "Failed login attempt from " +
                                LoginBackoff::originText(gone->origin, goneKey) + " (peer " +
                                goneWho + ") to domain " + gone->domain + " as " + gone->userName +
                                ": Too many logins wait for their check",
                            loginSource(peerAddress(*other), other->loginOwner, goneKey), now);
                    }
                    killConnection(other);
                }
            }
            if (ticket == 0) {
                refusalLines().log(attempt + "Too many logins wait for their check",
                                   loginSource(peer, peerOwner, key), now);
                return BerProtocolState::ABORT;
            }
        } else if (lineWait) {
            backoff.joinLine(ticket);
        } else {
            backoff.leaveLine(ticket);
        }
        if (lineWait)
            serveLinesAt(backoff.ceilingHolds(peer, now, owner) ? backoff.ceilingFreeAt(owner)
                                                                : now);
        return delayLogin(state, keyDue, domainPath, userName, origin, password, ticket);
    }
    if (ticket != 0) backoff.release(ticket);
    backoff.admit(peer, keyOrigin, now, owner);
    const HierarchyNode& domain = resolveDomainPath(hierarchyRoot(), domainPath);
    if (domain.id.empty()) {
        // No success can be of this domain: its failures are kept apart
        // from every domain's that exists.
        loginBackoff().failed(peer, keyOrigin, utime_now(), owner, userName, "?" + domainPath);
        failureLines.log(attempt + "Domain does not exist", loginSource(peer, peerOwner, key));
        return BerProtocolState::ABORT;
    }
    tqlutil::result_list results;
    try {
        tqlutil::dbms_link db = tqlutil::queueLink(siblingQueue());
        results = tqlutil::select({domain.id}, loginPattern(userName), 0, db);
    } catch (const errors::remote_error& e) {
        if (lookupFailureLines.pass(sourceOfPeer(peer, peerOwner)))
            log_message("User \"" + userName + "\" tried to login using domain \"" + domainPath +
                            "\", dbms: " + e.message(),
                        0);
        return BerProtocolState::ABORT;
    } catch (const errors::tql& e) {
        if (lookupFailureLines.pass(sourceOfPeer(peer, peerOwner)))
            log_message("User \"" + userName + "\" tried to login using domain \"" + domainPath +
                            "\", dbms: " + e.message(),
                        0);
        return BerProtocolState::ABORT;
    }
    const std::string digest = security::md5Hex(password);
    const tql::select_result_t* user = nullptr;
    tql::id_t userDomain;
    for (const auto& r : results)
        if (r && (user = findLoginUser(*r, digest, userDomain)) != nullptr) break;
    if (user == nullptr) {
        loginBackoff().failed(peer, keyOrigin, utime_now(), owner, userName,
                              tql::id_t::toString(domain.id));
        failureLines.log(attempt + "Wrong username/password", loginSource(peer, peerOwner, key));
        return BerProtocolState::ABORT;
    }
    // The domain as the lookup resolved it, not as the client wrote it:
    // "top" and "Top" are one domain, and a user of the same name in
    // another domain is another user.
    loginBackoff().succeeded(peer, keyOrigin, owner, userName, tql::id_t::toString(userDomain));
    if (loginBackoff().ceilingWaiting(owner) > 0) serveLinesAt(utime_now());
    // The failures counted came before this success: their count is
    // written first, so that the log keeps their order. A success that is
    // itself counted flushes nothing, or a guesser beside one account's
    // logins would have a count written for each of them.
    if (successLines.pass(loginSource(peer, peerOwner, key))) {
        failureLines.flush();
        log_message("Successful login from " + LoginBackoff::originText(origin, key) + " (peer " +
                        who + ") to domain " + domainPath + " as " + userName,
                    0);
    }

    SessionTable& table = clientSessionTable();
    endReplacedSession(state);
    makeRoomForSession(user->id, heldByConnection, sourceOfPeer(peer, peerOwner));
    ClientSession session;
    session.id = newSessionId(state.peerVersion, table);
    // A short id may come again: the new session's is no ended one's.
    forgetEndedSession(session.id);
    session.domainId = userDomain;
    session.userId = user->id;
    session.userName = stringProperty(*user, kName);
    collectUserCapabilities(user->properties, session.capabilities);
    markUsed(session);
    session.clientAddress = origin;
    table[session.id] = session;
    state.session = session;

    state.sendMessage(answerOf(session, static_cast<int32_t>(session.lastUse)), false);
    restInMainMachine(state);
    return BerProtocolState::GO_ON;
}

}  // namespace

std::unique_ptr<tql::select_node_t> loginPattern(const std::string& userName) {
    tql::condition_list where;
    where.push_back(
        tql::condition_t{tql::property_string_t::create(kName, userName), tql::REL_IEQ});
    auto pattern = tql::select_node_t::create(classid::Domain, 0);
    // The password digest is a secret, which the database sends only to a
    // select that names it, also beside the all-properties flag.
    auto users = tql::select_node_t::createWithWhere(classid::User, where, 2);
    users->wanted_properties = {objectio::PASSWORD_PROPERTY};
    pattern->addNext(std::move(users));
    return pattern;
}

const tql::select_result_t* findLoginUser(const tql::select_result_t& node,
                                          const std::string& digest, tql::id_t& domain) {
    for (const auto& child : node.children) {
        if (!child) continue;
        if (child->class_ == classid::User) {
            if (sameText(stringProperty(*child, objectio::PASSWORD_PROPERTY), digest)) {
                domain = node.id;
                return child.get();
            }
            continue;
        }
        if (const tql::select_result_t* found = findLoginUser(*child, digest, domain)) return found;
    }
    return nullptr;
}

security::BigNum newSessionId(int32_t peerVersion, const SessionTable& table) {
    const int bits = peerVersion <= kShortSessionIdVersion ? 31 : 128;
    security::BigNum id;
    // Zero is the id of the connections without a session.
    do {
        id.randomize(bits, &fillRandom);
    } while (id.isZero() || table.count(id) != 0);
    return id;
}

}  // namespace socketio

using namespace socketio;

int async_new_session_id(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("async_new_session_id", false);
    debugLine("Got async_new_session_id");
    debugLine("Got request for async_new_session_id");
    const auto& login = static_cast<const protocol::NewSession&>(message);
    return checkLogin(state, login.domain, login.userName, login.origin, login.password);
}

int async_reopen_session(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("async_reopen_session", false);
    debugLine("Got async_reopen_session");
    const auto& reopen = static_cast<const protocol::ReopenSession&>(message);
    SessionTable& table = clientSessionTable();
    auto it = table.find(reopen.sessionId);
    if (it == table.end() && endedByNewerLogin(reopen.sessionId)) {
        // Its browser is told why, in the refusal that a client reads
        // where it expects the session: an older client takes it for the
        // session not found, as it takes a closed connection.
        static logging::LineGate ended(
            "Reopenings of sessions ended by a newer login not logged one by one since the last "
            "such line");
        if (ended.pass(state.lineSource()))
            log_message("Peer attempted to reopen a session ended by a newer login of its user", 0);
        protocol::NegotiateNack refusal;
        refusal.reason = kEndedByNewerLoginText;
        state.sendMessage(refusal, false);
        return BerProtocolState::FINISH;
    }
    if (it == table.end()) {
        // Anyone may name a session id of its own, once a connection.
        static logging::LineGate invalid(
            "Reopenings of sessions not found not logged one by one since the last such line");
        if (invalid.pass(state.lineSource()))
            log_message("Peer attempted to reopen invalid session", 0);
        return BerProtocolState::ABORT;
    }
    state.session = it->second;
    markUsed(it->second);
    state.sendMessage(answerOf(state.session, 0), false);
    restInMainMachine(state);
    return BerProtocolState::GO_ON;
}

int async_free_session_id(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("async_free_session_id", false);
    const auto& end = static_cast<const protocol::EndSession&>(message);
    // A client may end its session, log in again and end it, in a loop.
    static logging::LineGate freed(
        "Sessions ended by their client not logged one by one since the last such line");
    // Ended by its client, it has no other reason to tell.
    forgetEndedSession(end.sessionId);
    if (endSession(end.sessionId) && freed.pass(state.lineSource()))
        log_message("Freed session id", 0);
    return BerProtocolState::FINISH;
}
