/*
 * Serves the satellites' synchronisation calls: walking the objects, reading one, writing one,
 * appending time series, and starting, reporting on and checking in to a synchronisation. A call's
 * start() either finishes at once or sends one database request and returns its serial, and next()
 * continues when that reply arrives, with the call's progress kept in its members. Between the two
 * other events run, so the StationSync record of the caller and mount is looked up again after
 * each wait and no pointer to it is kept. A missing record is answered with kNoRunningSync in most
 * places, a query error with kRefused and its code. fullsyncStart creates the record that the
 * other calls depend on.
 */
#include "server/grid/gridmaster/procedures.h"

#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/property.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_grid.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "queues/tqlutil.h"
#include "server/grid/gridmaster/master.h"
#include "server/grid/gridmaster/station_sync.h"
#include "tql/grid_objects.h"
#include "tql/interval_codec.h"
#include "tql/object_convert.h"
#include "tql/property_helpers.h"

namespace gridmaster {

namespace {

constexpr uint32_t kAnyClass = 13;
constexpr int32_t kItself = 2;
constexpr uint32_t kIdProperty = 0;
// RPCget leaves out this property and the three after it.
constexpr uint32_t kParentIdProperty = 2;
constexpr uint32_t kMasterIdProperty = 3800;
constexpr uint32_t kCopyVersionProperty = 3801;
constexpr uint32_t kMasterVersionProperty = 3802;
// A bit in a property's modifiers; a property that carries it is not sent by RPCget.
constexpr int32_t kNeverTravels = 0x80000;
// These two are the series an append goes to when the call names no property: kTsdbIncident for
// data type 4, kTsdbIndex for the others.
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
constexpr int32_t kIncidentData = 4;
// The upper bound of one getNext answer, whatever count the satellite asks for.
constexpr uint32_t kMaxBatch = 1024;
// In lines of eight bytes, so the full lines of a dump cover at most 800 bytes.
constexpr size_t kDumpLines = 100;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// A reply of the database that is an exception fails the call with its
// text; the satellite retries, the master runs on.
void failOnException(const queues::event& e) {
    if (e.exception)
        throw grpc::procedure_error(static_cast<const queues::exevent&>(e).text);
}

// The cast is unchecked: the caller must first have ruled out an exception event and compared the
// type.
template <queues::event_t T>
const auto& payloadOf(const queues::event& e) {
    return static_cast<const queues::event_of<T>&>(e).payload;
}

// The serial has to be that of the request just sent, since the call is resumed by the database's
// reply to it.
grpc::progress_t awaiting(int32_t serial) { return grpc::progress_t{serial, kDatabase}; }

// The text of a query error as the master logs it: its own text, or its
// code's standard text when it has none.
std::string errorText(const errors::tql& e) { return e.message(); }

// Call failOnException first; an exception event would otherwise end here as a wrong type.
const dbms::Return_Tql_Select_Data& selectReply(const queues::event& e) {
    if (e.type != queues::RETURN_TQL_SELECT)
        error::assertFail("Expected RETURN_TQL_SELECT, got " + queues::eventTypeName(e.type));
    return payloadOf<queues::RETURN_TQL_SELECT>(e);
}

// Null both for an empty result and for a null first entry; the callers take either as an object
// that was not found.
const tql::select_result_t* firstResult(const dbms::Return_Tql_Select_Data& reply) {
    return reply.res.empty() ? nullptr : reply.res.front().get();
}

// The grid protocol message of the octets; another kind or an incomplete
// one is the BER error named.
template <typename M>
std::unique_ptr<M> parseGuiMessage(const std::string& octets, const char* missing) {
    static const protocol::guiProtocol factory;
    protocol::BerParser parser(factory, false);
    parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                 protocol::BerParser::Stop::whileMessageWaits);
    std::unique_ptr<protocol::BerValue> value = parser.takeMessage();
    auto* message = dynamic_cast<M*>(value.get());
    // Empty or truncated octets leave no message and end here too. The value still has its owner
    // at this point, so a message of another kind is freed by the throw.
    if (message == nullptr) throw protocol::EBer(missing);
    // Ownership passes on only after the cast has succeeded.
    value.release();
    return std::unique_ptr<M>(message);
}

}  // namespace

// Shows eight bytes a line, in hexadecimal and as text with a dot for each unprintable byte.
// Twenty bytes give two full lines and one of four bytes, whose missing places read 00 in the
// hexadecimal part while the text part stays short. The limit counts full lines; 0 means no limit.
std::vector<std::string> hexDump(const std::string& bytes, size_t limit) {
    std::vector<std::string> lines;
    const size_t full = bytes.size() / 8;
    auto line = [&](size_t at, size_t count) {
        unsigned b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::string shown;
        for (size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(bytes[at + i]);
            b[i] = c;
            shown += std::isprint(c) ? static_cast<char>(c) : '.';
        }
        // Eight bytes take three characters each with their blank, then up to eight of text and
        // the terminator: 24 + 8 + 1 = 33.
        char buffer[33];
        std::snprintf(buffer, sizeof buffer, "%02X %02X %02X %02X %02X %02X %02X %02X %s", b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], shown.c_str());
        lines.emplace_back(buffer);
    };
    for (size_t i = 0; i < full; ++i) {
        if (limit != 0 && i == limit) return lines;
        line(i * 8, 8);
    }
    if (bytes.size() % 8 != 0) line(full * 8, bytes.size() % 8);
    return lines;
}

// ---------------------------------------------------------------------------
// getNext

grpc::progress_t RPCgetNext::start() {
    // The mount is kept in a member because next() needs it to find the record again.
    mrid = parseDottedNumbers(args->mountId);
    // A count of 5000 becomes 1024; a count of 10 stays 10.
    max_objs = args->count < kMaxBatch ? args->count : kMaxBatch;
    const std::string gid = tql::gidToString(callerGid);
    if (master_.syncTrace())
        master_.trace("In handle_rpc_getnext(" + gid + ", " + args->mountId + ")");
    // A missing record is an ordinary result with a failure inside, not a failed call, so the
    // satellite can read the reason.
    if (master_.syncs().find(callerGid, mrid) == nullptr) {
        auto failure = std::make_unique<protocol::GetNextFailure>();
        failure->code = 0;
        failure->error = kNoRunningSync;
        result->result.reset(failure.release());
        if (master_.syncTrace())
            master_.trace("Failing rpc getnext request because our running sync failed");
        return grpc::kFinished;
    }
    const int32_t serial = master_.env().nextSerial();
    // An identifier in after continues the walk behind that object; an empty one starts at the
    // first object of the database.
    if (!args->after.empty()) {
        dbms::Get_Next_ID_Data request;
        request.id = parseDottedNumbers(args->after);
        master_.env().send(queues::event_of<queues::GET_NEXT_ID>(kDatabase, serial, request));
    } else {
        if (master_.syncTrace())
            master_.trace("Began executing getfirst request from " + gid + " on mrid " +
                          idText(mrid) + " with max_objs=" + std::to_string(max_objs));
        master_.env().send(
            queues::event_of<queues::GET_FIRST_ID>(kDatabase, serial, dbms::Get_First_ID_Data{}));
    }
    next_does = 1;
    return awaiting(serial);
}

grpc::progress_t RPCgetNext::finish() {
    // Hands the collected list over, after which return_list is empty; next_does = 0 makes any
    // further next() an error.
    result->result.reset(return_list.release());
    next_does = 0;
    return grpc::kFinished;
}

// Handles one object per reply: it adds the object if the station may see it, then either finishes
// or asks for the object after it. Other events are thus served between any two objects of a long
// walk.
grpc::progress_t RPCgetNext::next(const grpc::progress_t&, const queues::event& e) {
    if (next_does == 0) throw grpc::procedure_error("getNext next called with nothing to do");
    if (next_does != 1) throw grpc::procedure_error("getNext next called with bad next_does");
    failOnException(e);
    if (e.type != queues::RETURN_ID) error::assertFail("Bad reply to handle_getnext_id");
    const dbms::Return_ID_Data& reply = payloadOf<queues::RETURN_ID>(e);
    // An empty trace marks the end of the objects. The list may then be shorter than max_objs, or
    // empty.
    if (reply.id_trace.empty()) {
        if (master_.syncTrace()) master_.trace("Reached end of dbms objects");
        return finish();
    }
    // The record may have been dropped since the last request. Unlike in start(), this fails the
    // whole call, and the entries collected so far are not sent.
    StationSync* record = master_.syncs().find(callerGid, mrid);
    if (record == nullptr)
        throw grpc::procedure_error("Sync object disappeared while running getnext_id");
    // The trace names every ancestor: the access checks need no lookups.
    master_.learnTrace(reply.id_trace);
    // The trace runs from the root down, so its last entry is the object itself.
    const dbms::trace_entry_t& object = reply.id_trace.back();
    // An object the station may not see is passed over without a word in the answer; the walk
    // still goes on from its identifier, so it costs a step but no place in the list.
    if (record->monitor.mayAccess(object.id, object.class_)) {
        auto entry = std::make_unique<protocol::GetNextSuccess>();
        entry->id = idText(object.id);
        entry->version = tql::versionToString(reply.obj_ver);
        return_list->entries.emplace_back(std::move(entry));
        if (master_.syncTrace())
            master_.trace("Added \"" + idText(object.id) + "\" to return_list (now " +
                          std::to_string(return_list->entries.size()) + " elements)");
    }
    // Tested after each object, so the list holds at most max_objs entries for any count above 0.
    if (return_list->entries.size() >= max_objs) return finish();
    const int32_t serial = master_.env().nextSerial();
    dbms::Get_Next_ID_Data request;
    request.id = object.id;
    master_.env().send(queues::event_of<queues::GET_NEXT_ID>(kDatabase, serial, request));
    return awaiting(serial);
}

// ---------------------------------------------------------------------------
// get

grpc::progress_t RPCget::start() {
    // Selects the object together with its ancestors, starting at the database root instead of at
    // the object: the access checks and the parent's identifier in the answer both come from that
    // chain.
    mountRoot = parseDottedNumbers(args->mountId);
    objectId = parseDottedNumbers(args->id);
    tql::condition_t isObject;
    isObject.prop = tql::property_ptr(std::make_unique<tql::property_object_t>(
        kIdProperty, tql::object_ref_t{objectId, tql::origin_t{}}));
    isObject.rel_op = tql::REL_EQ;
    auto chain = tql::select_node_t::create(kAnyClass, 1);
    chain->addNext(tql::select_node_t::createWithWhere(kAnyClass, {isObject}, 2));
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::id_t{0, 1}};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(chain));
    select.flags = 0;
    select.min_eval_interval = 15;
    const int32_t serial = master_.env().nextSerial();
    master_.env().send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, select));
    return awaiting(serial);
}

// The shown uses are kind 0 with a query error's code and kRefused, and kind 1 with code 0 and
// kNoRunningSync.
void RPCget::failWith(uint32_t kind, uint32_t code, uint32_t error) {
    auto failure = std::make_unique<protocol::GetFailure>();
    failure->type = kind;
    failure->code = code;
    failure->error = error;
    result->result.reset(failure.release());
}

// One reply decides the call. Query errors thrown by handle() become a GetFailure; exceptions of
// other kinds leave through here and no GetFailure is built for them.
grpc::progress_t RPCget::next(const grpc::progress_t&, const queues::event& e) {
    failOnException(e);
    try {
        handle(selectReply(e));
    } catch (const errors::tql& x) {
        failWith(0, static_cast<uint32_t>(x.code()), kRefused);
    }
    return grpc::kFinished;
}

// Sets the result itself, or throws a query error that next() turns into one.
void RPCget::handle(const dbms::Return_Tql_Select_Data& reply) {
    if (reply.status != 0)
        throw errors::tql(reply.status, reply.details.empty() ? std::string()
                                                              : reply.details.front().msg);
    const tql::select_result_t* node = firstResult(reply);
    if (node == nullptr) throw errors::tql(1, "Specified ID not found in database");
    // Looked up only now, after the wait, because the record can end while the select is under
    // way.
    StationSync* record = master_.syncs().find(callerGid, mountRoot);
    if (record == nullptr) {
        if (master_.syncTrace())
            master_.trace("Failing rpc get request because our running sync failed");
        failWith(1, 0, kNoRunningSync);
        return;
    }
    // Before the access checks, so that they find the classes and parent links of the whole chain
    // already known.
    master_.learnChain(*node);
    const tql::select_result_t* parent = nullptr;
    // Goes down to the wanted object and checks each ancestor at or below the mount on the way.
    // With a chain T, D, M, X and the mount at M, T and D lie above it and leave parent null, then
    // M becomes the parent of X. When M itself is asked for, parent stays null and parentId goes
    // out empty.
    while (node->id != objectId) {
        if (node->children.size() != 1 || !node->children.front())
            error::assertFail("Not one child in handle_rpc_get()");
        // The chain runs from the database root: the domains above the
        // mount are the way to it, not objects the station copies, and the
        // mount root goes out without a parent (the station hangs it below
        // its mount point).
        if (record->monitor.isAboveRoot(node->id)) {
            parent = nullptr;
        } else {
            // The same code as for an object that does not exist.
            if (!record->monitor.mayAccess(*node)) throw errors::tql(1, "");
            parent = node;
        }
        node = node->children.front().get();
    }
    // The loop stops before it has checked the wanted object, so that check is made here.
    if (!record->monitor.mayAccess(*node)) throw errors::tql(1, "");

    tql::property_map properties;
    // The reply is read-only, hence the clones: the adaptation below may change the values.
    for (const auto& [id, value] : node->properties) {
        if (!value) continue;
        if ((value->modifiers & kNeverTravels) != 0) continue;
        // Time series are left out of the object's properties.
        if (dynamic_cast<const tql::property_index_t*>(value.get()) != nullptr) continue;
        // The parent goes out in the answer's own parentId field instead.
        if (id == kParentIdProperty || id == kMasterIdProperty || id == kCopyVersionProperty ||
            id == kMasterVersionProperty)
            continue;
        properties[id] = tql::property_ptr(value->clone());
    }
    // Has to come before the encoding: the caller's identifier is passed so that the values suit
    // that station, and the list is built from the adapted values.
    gridobj::adaptOutgoingProperties(node->class_, properties, callerGid);
    objectio::ObjectConverter converter(&record->monitor, &master_.env().database());
    protocol::GridPropertyList list;
    objectio::convert_out_properties(converter, list.properties, properties, node);

    auto success = std::make_unique<protocol::GetSuccess>();
    success->id = idText(node->id);
    success->className = tql::className(node->class_);
    success->version = tql::versionToString(node->version);
    // An empty text stands for no parent.
    success->parentId = parent ? idText(parent->id) : std::string();
    success->properties = protocol::encodeGridMessage(list);
    result->result.reset(success.release());
}

// ---------------------------------------------------------------------------
// put

const char* RPCput::stepName() const {
    // The steps pair up: 1, 2 and 3 wait for the select of an update, a create and a delete, and
    // 4, 5 and 6 for the matching write. An update thus goes from 1 to 4 and then to 0.
    switch (next_does) {
        case 1: return "update_select";
        case 2: return "create_select";
        case 3: return "delete_select";
        case 4: return "update";
        case 5: return "create";
        case 6: return "delete";
        default: return "start";
    }
}

// Decodes the received properties a second time, for the error log alone. Decoding errors become
// part of the text, so reporting one error does not raise another.
std::string RPCput::renderProperties() const {
    if (args->properties.empty()) return {};
    try {
        std::unique_ptr<protocol::GridPropertyList> list =
            parseGuiMessage<protocol::GridPropertyList>(args->properties, "No complete data packet");
        // No station's rights are consulted, since the values go only into the log line and not to
        // the database.
        objectio::NoReferenceMonitor monitor;
        objectio::ObjectConverter converter(&monitor);
        tql::property_vector values;
        objectio::convert_in_properties(converter, values, list->properties, nullptr, nullptr,
                                        nullptr);
        std::string out;
        for (const auto& v : values) {
            if (!v) continue;
            if (!out.empty()) out += ", ";
            // Passwords and keys print masked.
            out += tql::propertyName(v->name) + " = " + tql::propertyValueText(v.get());
        }
        return out;
    } catch (const protocol::EBer& e) {
        return "[decode error: " + e.text() + "]";
    } catch (const error::Exception& e) {
        return "[decode error: " + e.text() + "]";
    }
}

// Adds only what is known when the error occurs: the class is left out while classId still holds
// kAnyClass, and the identifier is called the parent's in the two create steps, where target names
// the parent.
void RPCput::logError(const char* step, const std::string& text) {
    std::string line = std::string("PUT(") + step + ") error: " + text;
    if (classId != kAnyClass) line += ", Class: " + tql::className(classId);
    if (!target.empty())
        line += (next_does == 2 || next_does == 5 ? ", Parent Id: " : ", Id: ") + idText(target);
    const std::string properties = renderProperties();
    if (!properties.empty()) line += ", Properties: " + properties;
    master_.log(line);
}

// The conflict identifier is filled only when a create meets an object that already exists.
void RPCput::fail(uint32_t code, uint32_t error, const std::string& conflict) {
    auto failure = std::make_unique<protocol::PutFailure>();
    failure->code = code;
    failure->error = error;
    failure->conflictId = conflict;
    result->result.reset(failure.release());
}

grpc::progress_t RPCput::start() {
    mountRoot = parseDottedNumbers(args->mountId);
    const protocol::BerValue* which = args->which.get();
    // The local step takes the same numbers as next_does: 1 for an update, 2 for a create, 3 for a
    // delete.
    int step = 0;
    if (auto* update = dynamic_cast<const protocol::PutUpdate*>(which)) {
        target = parseDottedNumbers(update->id);
        step = 1;
    } else if (auto* create = dynamic_cast<const protocol::PutCreate*>(which)) {
        // A new object has no identifier yet, so target names its parent until the database has
        // assigned one.
        target = parseDottedNumbers(create->parentId);
        step = 2;
    } else if (auto* del = dynamic_cast<const protocol::PutDelete*>(which)) {
        target = parseDottedNumbers(del->id);
        step = 3;
    } else {
        throw grpc::procedure_error("Got neither update, create nor delete");
    }
    dbms::Tql_Select_Data select;
    // Reads the current object, or the parent for a create, before anything is written; rights and
    // version are judged by this reply.
    select.root_ids = {target};
    select.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(kAnyClass, kItself));
    const int32_t serial = master_.env().nextSerial();
    master_.env().send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, select));
    // Set after the request is sent, so a call that fails earlier stays at 0.
    next_does = step;
    return awaiting(serial);
}

grpc::progress_t RPCput::next(const grpc::progress_t&, const queues::event& e) {
    if (next_does == 0) throw grpc::procedure_error("put next called with nothing to do");
    if (next_does > 6) throw grpc::procedure_error("put next called with invalid next_does");
    // Outside the try block: an exception event of the database fails the call as a procedure
    // error and does not become a PutFailure.
    failOnException(e);
    // Taken before the handlers run, because they move next_does on.
    const char* step = stepName();
    try {
        switch (next_does) {
            case 1:
            case 3:
                return objectSelected(selectReply(e));
            case 2:
                return parentSelected(selectReply(e));
            default:
                return written(e);
        }
    } catch (const errors::tql& x) {
        // Logged before next_does is reset, since logError reads it to tell a parent from an
        // object.
        logError(step, errorText(x));
        std::string conflict;
        // next_does is still 5 here because written() clears it only on success. For code 4 the
        // error's text names the object already there, and its identifier goes back to the
        // satellite.
        if (next_does == 5 && x.code() == 4) conflict = idText(gridobj::parseExistsClause(x.text()));
        fail(static_cast<uint32_t>(x.code()), kRefused, conflict);
        next_does = 0;
        return grpc::kFinished;
    }
}

// Serves both the update and the delete, which share the checks for existence, access, right to
// change and version; the delete then needs no properties and branches off.
grpc::progress_t RPCput::objectSelected(const dbms::Return_Tql_Select_Data& reply) {
    tql::throwIfError(reply.status, reply.details);
    const tql::select_result_t* old = firstResult(reply);
    // Noted before any check, so that the log line of a refusal can name the class.
    if (old) classId = old->class_;
    StationSync* record = master_.syncs().find(callerGid, mountRoot);
    if (record == nullptr) {
        if (master_.syncTrace())
            master_.trace("Failing rpc put request because our running sync failed");
        fail(0, kNoRunningSync);
        next_does = 0;
        return grpc::kFinished;
    }
    const std::string id = idText(target);
    // Throws on every path, so old is not null after the first check below. The trace gives the
    // reason; the satellite gets only the code.
    auto refuse = [&](const std::string& why, int code) {
        if (master_.syncTrace() && !why.empty()) master_.trace(why + id);
        throw errors::tql(code, "");
    };
    if (old == nullptr) refuse("No old_obj ", 1);
    if (!record->monitor.mayAccess(*old)) refuse("May not access old_obj ", 1);
    // Code 15 tells a station that may see the object but not change it; an object it may not see
    // gets code 1, like a missing one.
    if (!record->monitor.mayUpdate(*old)) refuse("May not update old_obj ", 15);
    // The casts are unchecked: next_does was set in start() from the very type of this message.
    const std::string& wanted = next_does == 1
                                    ? static_cast<const protocol::PutUpdate&>(*args->which).version
                                    : static_cast<const protocol::PutDelete&>(*args->which).version;
    // The satellite names the version its change is based on. If the object has been written
    // since, the texts differ and the change is refused with code 3 instead of overwriting the
    // newer state.
    if (tql::versionToString(old->version) != wanted)
        throw errors::tql(3, "Someone else has updated the object");

    const int32_t serial = master_.env().nextSerial();
    if (next_does == 3) {
        dbms::Tql_Delete_Data request;
        request.id = target;
        // The version just compared goes along with the request, here and in the update below.
        request.version = old->version;
        request.clear_master_id = false;
        master_.env().send(queues::event_of<queues::TQL_DELETE>(kDatabase, serial, request));
        next_does = 6;
        return awaiting(serial);
    }
    std::unique_ptr<protocol::GridPropertyList> list;
    try {
        list = parseGuiMessage<protocol::GridPropertyList>(args->properties,
                                                           "No complete data packet");
    } catch (const protocol::EBer& b) {
        // Turned into a query error, so that the satellite receives a PutFailure with code 14 and
        // not a failed call.
        throw errors::tql(14, "Protocol error decoding properties of " + tql::className(classId) +
                                  " ID:" + id + ": " + b.text());
    }
    objectio::ObjectConverter converter(&record->monitor, &master_.env().database());
    dbms::Tql_Update_Data request;
    // An update converts against the existing object and its properties; a create passes null for
    // both and gives the parent instead.
    objectio::convert_in_properties(converter, request.properties, list->properties,
                                    &old->properties, old, nullptr);
    // Needs the decoded properties and has to precede the send, so that the database receives
    // values in the current form.
    master_.convertFromPeer(classId, request.properties, callerGid);
    request.id = target;
    request.version = old->version;
    request.flags = 8;
    master_.env().send(queues::event_of<queues::TQL_UPDATE>(kDatabase, serial, request));
    next_does = 4;
    return awaiting(serial);
}

// The counterpart of objectSelected for a create: the rights are judged by the parent, since the
// object does not exist yet.
grpc::progress_t RPCput::parentSelected(const dbms::Return_Tql_Select_Data& reply) {
    tql::throwIfError(reply.status, reply.details);
    const tql::select_result_t* parent = firstResult(reply);
    StationSync* record = master_.syncs().find(callerGid, mountRoot);
    if (record == nullptr) {
        if (master_.syncTrace())
            master_.trace("Failing rpc put request because our running sync failed");
        fail(0, kNoRunningSync);
        next_does = 0;
        return grpc::kFinished;
    }
    const auto& create = static_cast<const protocol::PutCreate&>(*args->which);
    // Set before the checks, so that the log line of a refusal names the class to be created.
    classId = objectio::classIdOf(create.className);
    const std::string id = idText(target);
    auto refuse = [&](const std::string& why, int code) {
        if (master_.syncTrace()) master_.trace(why + id);
        throw errors::tql(code, "");
    };
    if (parent == nullptr) refuse("No parent_obj ", 1);
    if (!record->monitor.mayAccess(*parent)) refuse("May not access parent_obj ", 1);
    // The right to create depends on the class as well as on the parent, so the class name has to
    // be resolved first.
    if (!record->monitor.mayCreateIn(parent->id, classId)) refuse("May not create parent_obj ", 15);
    std::unique_ptr<protocol::GridPropertyList> list;
    try {
        list = parseGuiMessage<protocol::GridPropertyList>(args->properties,
                                                           "No complete data packet");
    } catch (const protocol::EBer&) {
        // Reported as code 14, as for an update.
        throw errors::tql(14, "Protocol error decoding properties");
    }
    objectio::ObjectConverter converter(&record->monitor, &master_.env().database());
    dbms::Tql_Create_Data request;
    objectio::convert_in_properties(converter, request.properties, list->properties, nullptr,
                                    nullptr, parent);
    master_.convertFromPeer(classId, request.properties, callerGid);
    request.parent_id = target;
    request.class_ = classId;
    request.flags = 8;
    if (master_.syncTrace()) master_.trace("About to actually call DBMS_Create (" + id + ", ...");
    const int32_t serial = master_.env().nextSerial();
    master_.env().send(queues::event_of<queues::TQL_CREATE>(kDatabase, serial, request));
    next_does = 5;
    return awaiting(serial);
}

// Ends all three kinds of write. The reply's type is compared before each cast, and a wrong one
// raises EFatal, which the handler for query errors in next() does not catch. A status that is an
// error is thrown while next_does still names the step.
grpc::progress_t RPCput::written(const queues::event& e) {
    auto success = std::make_unique<protocol::PutSuccess>();
    if (next_does == 4) {
        if (e.type != queues::RETURN_TQL_UPDATE)
            throw error::EFatal("put got unexpected event " + queues::eventTypeName(e.type));
        const auto& reply = payloadOf<queues::RETURN_TQL_UPDATE>(e);
        tql::throwIfError(reply.status, reply.details);
        success->id = idText(target);
        success->version = tql::versionToString(reply.new_version);
        success->status = static_cast<uint32_t>(reply.status);
    } else if (next_does == 5) {
        if (e.type != queues::RETURN_TQL_CREATE)
            throw error::EFatal("put got unexpected event " + queues::eventTypeName(e.type));
        const auto& reply = payloadOf<queues::RETURN_TQL_CREATE>(e);
        tql::throwIfError(reply.status, reply.details);
        // The identifier the database assigned, which the satellite learns only from this answer.
        success->id = idText(reply.new_id);
        success->version = tql::versionToString(reply.new_version);
        success->status = static_cast<uint32_t>(reply.status);
        // The class and parent of the new object are recorded at once, so that later calls on it
        // find them without a lookup.
        master_.rememberClass(reply.new_id, classId);
        master_.hierarchy().learn(reply.new_id, target);
    } else {
        if (e.type != queues::RETURN_TQL_DELETE)
            throw error::EFatal("put got unexpected event " + queues::eventTypeName(e.type));
        const auto& reply = payloadOf<queues::RETURN_TQL_DELETE>(e);
        tql::throwIfError(reply.status, reply.details);
        // A deleted object has no version left; a default one is sent, and the id stays unset.
        success->version = tql::versionToString(tql::version_t{});
        success->status = 0;
    }
    result->result.reset(success.release());
    next_does = 0;
    return grpc::kFinished;
}

// ---------------------------------------------------------------------------
// tsdbAppend

void RPCtsdbAppend::fail(uint32_t code, uint32_t error) {
    auto failure = std::make_unique<protocol::TsdbAppendFailure>();
    failure->code = code;
    failure->error = error;
    result->result.reset(failure.release());
}

grpc::progress_t RPCtsdbAppend::start() {
    // Every fragment is a call of its own and passes through this select, so existence and rights
    // are checked again for each of them.
    mountRoot = parseDottedNumbers(args->mountId);
    objectId = parseDottedNumbers(args->id);
    dbms::Tql_Select_Data select;
    select.root_ids = {objectId};
    select.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(kAnyClass, kItself));
    const int32_t serial = master_.env().nextSerial();
    master_.env().send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, select));
    step = 1;
    return awaiting(serial);
}

grpc::progress_t RPCtsdbAppend::next(const grpc::progress_t&, const queues::event& e) {
    // An exception event fails the call; what earlier fragments left in the record's buffer is not
    // touched here.
    failOnException(e);
    if (step == 1) {
        try {
            return objectSelected(selectReply(e));
        } catch (const errors::tql& x) {
            // The errors of objectSelected, such as a missing right, a wrong order or undecodable
            // data, all arrive here and go back as a refusal with their code.
            fail(static_cast<uint32_t>(x.code()), kRefused);
            step = 0;
            return grpc::kFinished;
        }
    }
    if (step == 2) {
        if (e.type != queues::RETURN_TSDB_APPEND_DATA)
            throw error::EFatal("tsdbAppend got unexpected event " + queues::eventTypeName(e.type));
        const auto& reply = payloadOf<queues::RETURN_TSDB_APPEND_DATA>(e);
        // The database's status is passed on as the code of the refusal; only 0 counts as success.
        if (reply.status != 0)
            fail(static_cast<uint32_t>(reply.status), kRefused);
        else
            result->result.reset(new protocol::TsdbAppendSuccess());
        step = 0;
        return grpc::kFinished;
    }
    throw grpc::procedure_error("RPCtsdbAppend::next() invoked unexpectedly");
}

// Checks the object, adds the fragment to the buffer kept in the record, and sends the append to
// the database when the last fragment has come. Since the buffer lives in the record, an upload
// survives from call to call but not the end of the synchronisation.
grpc::progress_t RPCtsdbAppend::objectSelected(const dbms::Return_Tql_Select_Data& reply) {
    tql::throwIfError(reply.status, reply.details);
    const tql::select_result_t* check = firstResult(reply);
    StationSync* record = master_.syncs().find(callerGid, mountRoot);
    if (record == nullptr) {
        fail(0, kNoRunningSync);
        if (master_.syncTrace())
            master_.trace("Failing rpc tsdbAppend request because our running sync failed");
        step = 0;
        return grpc::kFinished;
    }
    const std::string id = idText(objectId);
    if (check == nullptr) {
        if (master_.syncTrace()) master_.trace("No old_obj " + id);
        throw errors::tql(1, "");
    }
    if (!record->monitor.mayAccess(*check)) {
        if (master_.syncTrace()) master_.trace("May not access old_obj " + id);
        throw errors::tql(1, "");
    }
    if (!record->monitor.mayUpdate(*check)) throw errors::tql(15, "");

    // Creates the buffer when the object has none yet.
    FragmentBuffer& buffer = record->fragments[objectId];
    // Fragments must come in sequence, and number 0 may restart an upload at any time. With next
    // at 2, fragment 2 is added, fragment 0 clears the buffer and begins anew, and fragment 3 is
    // refused with code 14 while the buffer stays as it was.
    if (args->fragment != buffer.next) {
        if (args->fragment != 0) throw errors::tql(14, "Out of order");
        buffer.next = 0;
        buffer.bytes.clear();
    }
    // One station may not park more than the cap in unfinished uploads.
    if (master_.syncs().fragmentBytes(callerGid) + args->data.size() > kFragmentBytesLimit) {
        // The whole upload is given up, so the satellite has to begin again with fragment 0. The
        // reference buffer is dead after this line.
        record->fragments.erase(objectId);
        throw errors::tql(14, "Fragment buffer limit reached");
    }
    buffer.bytes += args->data;
    if (!args->last) {
        // Acknowledged without a write to the database; the data waits in the buffer for the last
        // fragment.
        ++buffer.next;
        result->result.reset(new protocol::TsdbAppendSuccess());
        step = 0;
        return grpc::kFinished;
    }
    // Moved out before the erase, which destroys the buffer. The erase comes before the decoding,
    // so data that cannot be read leaves nothing behind for the next upload.
    const std::string bytes = std::move(buffer.bytes);
    record->fragments.erase(objectId);

    dbms::TSDB_Append_Data_Data append;
    try {
        std::unique_ptr<protocol::GridDataIntervalList> list =
            parseGuiMessage<protocol::GridDataIntervalList>(bytes, "Got no GridDataIntervalList");
        tql::convert_in_data_intervals(append.data, list->intervals, args->dataType);
    } catch (const protocol::EBer& b) {
        // The size and the first bytes go into the log because the data itself is gone after this
        // call.
        master_.log("Error decoding " + std::to_string(bytes.size()) +
                    " bytes of tsdb data: " + b.text());
        for (const std::string& line : hexDump(bytes, kDumpLines)) master_.log(line);
        // Fragments count from 0, so a last fragment numbered 2 is reported as 3 fragments.
        throw errors::tql(14, "Protocol error decoding data intervals (" +
                                  std::to_string(args->fragment + 1) + " fragments): " + b.text());
    }
    // A call with fewer than nine fields is not asked for its property name; the data type then
    // picks one of two fixed series, so type 4 goes to 2601 and other types go to 2600.
    if (args->fieldsRead >= 9) {
        const uint32_t index = objectio::propertyIdOf(args->propertyName);
        append.index_property = index;
    } else {
        append.index_property = args->dataType == kIncidentData ? kTsdbIncident : kTsdbIndex;
    }
    // Needs index_property, so it has to follow the choice above. If it removes every record, the
    // append is sent all the same, with the new state and the result text.
    master_.skipStoredBoundary(objectId, append);
    append.id = objectId;
    append.data_type = args->dataType;
    append.new_state = static_cast<int32_t>(args->state);
    append.encoded_result = args->text;
    const int32_t serial = master_.env().nextSerial();
    master_.env().send(queues::event_of<queues::TSDB_APPEND_DATA>(kDatabase, serial, append));
    step = 2;
    return awaiting(serial);
}

// ---------------------------------------------------------------------------
// fullsyncStart, infoSatsyncState, checkinNotify

grpc::progress_t RPCfullsyncStart::start() {
    // Does all its work synchronously. An earlier record for the same station and mount is dropped
    // first, with its unfinished uploads, so a start that then fails leaves the station without a
    // running synchronisation.
    const tql::id_t root = parseDottedNumbers(args->mountId);
    master_.syncs().drop(callerGid, root, "Satellite request");
    // Set before the lookup, so that every answer, also a failing one, names the build.
    result->build = kMasterBuild;
    tql::id_t exportObject;
    try {
        tql::condition_t station;
        // Limits the exports to those for the calling station; the first one found is taken.
        station.prop = tql::property_gid_t::create(EXPORT_GID_PROPERTY, callerGid);
        station.rel_op = tql::REL_EQ;
        auto domain = tql::select_node_t::create(cls::Domain, 0);
        domain->addNext(tql::select_node_t::createWithWhere(cls::DomainExport, {station}, 0));
        std::unique_ptr<tql::select_result_t> found =
            tqlutil::selectOne(root, std::move(domain), 0, master_.env().database());
        if (found)
            for (const auto& child : found->children)
                if (child && child->class_ == cls::DomainExport) {
                    exportObject = child->id;
                    break;
                }
    } catch (const errors::tql& x) {
        master_.log("Got TQL error in fullsync_start: " + errorText(x));
        result->error = kNoRunningSync;
        return grpc::kFinished;
    } catch (const errors::remote_error& x) {
        master_.log("Got TQL error in fullsync_start: " + x.message());
        // Nothing has begun, so the satellite gets the same error as for any call without a
        // record.
        result->error = kNoRunningSync;
        return grpc::kFinished;
    }
    // From here on the other procedures find a record for this station and mount. State 3 is also
    // the one that infoSatsyncState sets for status 1.
    master_.syncs().begin(callerGid, root, exportObject).setState(3);
    result->error = 0;
    return grpc::kFinished;
}

// start() finishes on every path and waits for no reply, so there is nothing to continue. The same
// holds for the two procedures below.
grpc::progress_t RPCfullsyncStart::next(const grpc::progress_t&, const queues::event&) {
    throw grpc::procedure_error("fullsyncStart next called");
}

grpc::progress_t RPCinfoSatsyncState::start() {
    // Translates the satellite's status into the record's own state number: 0 to 2, 1 to 3, 2 to
    // 4, 3 to 5 and 4 to 1. All but status 0 also log an incident.
    const tql::id_t root = parseDottedNumbers(args->mountId);
    StationSync* record = master_.syncs().find(callerGid, root);
    const auto status = static_cast<uint32_t>(args->state);
    if (record == nullptr) {
        // Logged regardless of the trace setting. The satellite learns from the error that its
        // synchronisation is no longer known here.
        master_.log("Got stale status info(" + std::to_string(status) + ") from " +
                    tql::gidToString(callerGid) + " for domain " + idText(root));
        result->error = kNoRunningSync;
        return grpc::kFinished;
    }
    switch (status) {
        case 0: record->setState(2); break;
        case 1: record->setState(3); record->logIncident("Entering sync stage I", 1); break;
        case 2: record->setState(4); record->logIncident("Entering sync stage II", 1); break;
        case 3: record->setState(5); record->logIncident("Sync completed", 1); break;
        // Changes the state but does not drop the record at this point.
        case 4: record->setState(1); record->logIncident("Satellite dropping sync", 1); break;
        // An unknown status leaves the record as it is and is still answered with success.
        default: break;
    }
    result->error = 0;
    return grpc::kFinished;
}

grpc::progress_t RPCinfoSatsyncState::next(const grpc::progress_t&, const queues::event&) {
    throw grpc::procedure_error("infoSatsyncState next called");
}

grpc::progress_t RPCcheckinNotify::start() {
    // Works synchronously in one step: it finds the record, reads the node, checks the right to
    // update it and passes the check-in time to the database.
    const tql::id_t root = parseDottedNumbers(args->mountId);
    StationSync* record = master_.syncs().find(callerGid, root);
    if (record == nullptr) {
        if (master_.syncTrace())
            master_.trace("Failing rpc checkin notify request because our running sync failed");
        result->error = kNoRunningSync;
        result->code = 0;
        return grpc::kFinished;
    }
    const tql::id_t node = parseDottedNumbers(args->id);
    try {
        std::unique_ptr<tql::select_result_t> object =
            tqlutil::getObject(node, kAnyClass, master_.env().database());
        if (!object) {
            if (master_.syncTrace())
                master_.trace("Got satellite checkin notification for deleted node " +
                              idText(node));
            // Caught below like the other query errors, so a node deleted in the meantime is
            // answered with code 1.
            throw errors::tql(1, "");
        }
        // Needs the right to change the node, not merely to see it.
        if (!record->monitor.mayUpdate(*object)) throw errors::tql(15, "");
        // A false return says only that the database gave no proper answer, so the general code 14
        // is used.
        if (!master_.completeCheckin(node, args->checkinTime))
            throw errors::tql(14, "The object database did not complete the check-in");
    } catch (const errors::tql& x) {
        master_.log("Checkin_notify error: " + errorText(x));
        result->error = kRefused;
        result->code = static_cast<uint32_t>(x.code());
        return grpc::kFinished;
    } catch (const errors::remote_error& x) {
        master_.log("Checkin_notify error: " + x.message());
        result->error = kRefused;
        // A remote error is not given a code of its own here, so it shares 14 with a check-in that
        // was not completed.
        result->code = 14;
        return grpc::kFinished;
    }
    result->error = 0;
    result->code = 0;
    return grpc::kFinished;
}

grpc::progress_t RPCcheckinNotify::next(const grpc::progress_t&, const queues::event&) {
    throw grpc::procedure_error("checkinNotify next called");
}

}  // namespace gridmaster
