// A client's login, the reopening of its session on a later connection,
// and its end.
//
// The login looks the user up by name alone and compares the stored digest
// of the password here, in constant time, so that no digest travels in a
// select pattern or reaches a log. Every login draws a fresh random id (a
// client cannot plant one); old clients get ids of 31 bits.
#include "server/socketio/client_sessions.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "platform/random.h"
#include "protocol/messages_login.h"
#include "queues/qdialog.h"
#include "queues/tqlutil.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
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
    const std::string attempt = "Failed login attempt from " + login.origin + " to domain " +
                                login.domain + " as " + login.userName + ": ";
    const HierarchyNode& domain = resolveDomainPath(hierarchyRoot(), login.domain);
    if (domain.id.empty()) {
        log_message(attempt + "Domain does not exist", 0);
        return BerProtocolState::ABORT;
    }
    tqlutil::result_list results;
    try {
        tqlutil::dbms_link db = tqlutil::queueLink(siblingQueue());
        results = tqlutil::select({domain.id}, loginPattern(login.userName), 0, db);
    } catch (const errors::remote_error& e) {
        log_message("User \"" + login.userName + "\" tried to login using domain \"" +
                        login.domain + "\", dbms: " + e.message(),
                    0);
        return BerProtocolState::ABORT;
    } catch (const errors::tql& e) {
        log_message("User \"" + login.userName + "\" tried to login using domain \"" +
                        login.domain + "\", dbms: " + e.message(),
                    0);
        return BerProtocolState::ABORT;
    }
    const std::string digest = security::md5Hex(login.password);
    const tql::select_result_t* user = nullptr;
    tql::id_t userDomain;
    for (const auto& r : results)
        if (r && (user = findLoginUser(*r, digest, userDomain)) != nullptr) break;
    if (user == nullptr) {
        log_message(attempt + "Wrong username/password", 0);
        return BerProtocolState::ABORT;
    }
    log_message("Successful login from " + login.origin + " to domain " + login.domain + " as " +
                    login.userName,
                0);

    SessionTable& table = clientSessionTable();
    ClientSession session;
    session.id = newSessionId(state.peerVersion, table);
    session.domainId = userDomain;
    session.userId = user->id;
    session.userName = stringProperty(*user, kName);
    collectUserCapabilities(user->properties, session.capabilities);
    session.lastUse = currentTime();
    session.clientAddress = login.origin;
    table[session.id] = session;
    state.session = session;

    state.sendMessage(answerOf(session, static_cast<int32_t>(session.lastUse)), false);
    restInMainMachine(state);
    return BerProtocolState::GO_ON;
}

int async_reopen_session(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("async_reopen_session", false);
    debugLine("Got async_reopen_session");
    const auto& reopen = static_cast<const protocol::ReopenSession&>(message);
    SessionTable& table = clientSessionTable();
    auto it = table.find(reopen.sessionId);
    if (it == table.end()) {
        log_message("Peer attempted to reopen invalid session", 0);
        return BerProtocolState::ABORT;
    }
    state.session = it->second;
    it->second.lastUse = currentTime();
    state.sendMessage(answerOf(state.session, 0), false);
    restInMainMachine(state);
    return BerProtocolState::GO_ON;
}

int async_free_session_id(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("async_free_session_id", false);
    const auto& end = static_cast<const protocol::EndSession&>(message);
    if (clientSessionTable().erase(end.sessionId) != 0) log_message("Freed session id", 0);
    return BerProtocolState::FINISH;
}
