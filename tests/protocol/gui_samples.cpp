/*
 * Builds filled protocol messages for tests and offers a helper that turns a decoding failure into
 * its text. Small builders make properties, intervals, object trees and patterns; guiSamples puts
 * them into request and response envelopes or standalone messages and pairs each with a name. The
 * builders make new values on every call and share no state, so a caller may move parts out of a
 * result freely. Values lean towards the ends of their ranges, empty strings and repeated entries.
 * A few callers pick a property or interval by its position, so the order of those two lists
 * matters.
 */
#include "tests/protocol/gui_samples.h"

#include "protocol/ber_parser.h"

namespace protocol::test {
namespace {

// Takes ownership of data. The type is stored as given and not checked against the class of data:
// "text" and "null" below both carry 6.
Owned<Property> property(std::string name, uint32_t type, BerValue* data) {
    Owned<Property> p(new Property);
    p->name = std::move(name);
    p->type = type;
    p->data.reset(data);
    return p;
}

// Takes ownership of the alternative, which must come from new and must not be deleted by the
// caller.
template <typename C>
Owned<DataInterval> interval(C* alternative) {
    Owned<DataInterval> i(new DataInterval);
    i->data.reset(alternative);
    return i;
}

// Serves the interval classes that share these field names. The caller owns the result until it
// hands it to a list or to interval().
template <typename C>
C* summary(int32_t start, double max, double avg, double min) {
    auto* c = new C;
    c->start = start;
    // The sum is a signed 32-bit one, so start may be at most INT32_MAX - 60. A start of 86400
    // gives an end of 86460.
    c->end = start + 60;
    c->max = max;
    c->avg = avg;
    c->min = min;
    c->ngood = 4294967295u;
    c->nbad = 3;
    return c;
}

}  // namespace

// guiSamples takes elements 0 (text), 5 (bool) and 11 (big number) by index, so a new entry placed
// before one of these changes what those messages hold.
std::vector<Owned<Property>> everyProperty() {
    std::vector<Owned<Property>> out;
    out.push_back(property("text", 6, new StringProp(std::string(1024, 's'))));
    // The empty string sits between two filled ones, so losing it would shift "c" and not just
    // shorten the list.
    out.push_back(property("names", 8, new StringListProp({"a", "", "c"})));
    out.push_back(property("signed", 3, new SignedIntProp(INT32_MIN)));
    out.push_back(property("unsigned", 2, new UnsignedIntProp(4294967295u)));
    out.push_back(property("real", 4, new RealProp(-2.5e-7)));
    out.push_back(property("bool", 1, new BooleanProp(true)));
    out.push_back(property("null", 6, new NullProp));
    // The explicit length 3 keeps the leading zero byte. Built from the literal alone, the string
    // would stop there and be empty.
    out.push_back(property("blob", 12, new BlobProp(std::string("\0\x19\xff", 3))));
    // 128 is the smallest value that sets the top bit of an octet, and 4294967295 sets all 32
    // bits.
    out.push_back(property("uints", 14, new UnsignedIntListProp({0, 128, 4294967295u})));
    out.push_back(property("int64", 17, new SignedInt64Prop(INT64_MIN)));
    out.push_back(property("uint64", 16, new UnsignedInt64Prop(UINT64_MAX)));
    out.push_back(property("big", 18, new BigNumProp(security::BigNum(0x80000001u))));
    out.push_back(property("lob", 19, new LobProp(std::string(3000, '\x80'))));
    return out;
}

// guiSamples takes element 4, the DataIntervalEnum, by index, so the order has to hold.
std::vector<Owned<DataInterval>> everyInterval() {
    std::vector<Owned<DataInterval>> out;
    auto* raw = new DataIntervalRawDEPRECATED;
    raw->elements.emplace_back(summary<DataIntervalRawElement>(10, 9.0, 5.0, 1.0));
    raw->elements.emplace_back(summary<DataIntervalRawElement>(70, 0.5, 0.25, 0.0));
    out.push_back(interval(raw));
    auto* incident = new DataIntervalIncident;
    incident->time = -1;
    incident->severity = -7;
    incident->text = "disk full";
    out.push_back(interval(incident));
    auto* old = new DataIntervalContinuousDEPRECATED;
    old->start = 1;
    old->end = 2;
    old->value0 = 1.5;
    old->value1 = -1.5;
    // 1e300 is far beyond the range of a 32-bit float, so it survives only if the full double is
    // carried.
    old->values = {1.0, 2.0, 1e300};
    out.push_back(interval(old));
    out.push_back(interval(summary<DataIntervalSawtooth>(86400, 100.0, 50.0, 0.0)));
    auto* states = new DataIntervalEnum;
    states->start = 86400;
    states->end = 86460;
    states->mask = 5;
    states->ngood = 2;
    states->nbad = 1;
    out.push_back(interval(states));
    // The largest start that summary accepts; the end comes out as exactly INT32_MAX.
    out.push_back(interval(summary<DataIntervalContinuous>(INT32_MAX - 60, 9.0, 5.0, 1.0)));
    return out;
}

Owned<Object> objectTree() {
    Owned<Object> root(new Object);
    root->className = "Folder";
    root->flags = 4;
    root->id = "12.1.7";
    root->version = "3.1";
    // The temporary vector lives until the loop ends, so its elements can be moved out one by one.
    for (auto& p : everyProperty()) root->properties.push_back(std::move(p));
    root->tags = {1, 1, 4294967295u};
    Owned<Object> child(new Object);
    child->className = "Check";
    child->id = "12.1.8";
    child->children.emplace_back(new Object);
    root->children.push_back(std::move(child));
    // A default Object next to the filled child brings the case of a node with nothing set.
    root->children.emplace_back(new Object);
    return root;
}

Owned<PathPattern> patternTree() {
    Owned<PathPattern> root(new PathPattern);
    root->className = "Folder";
    root->flags = 1 | 16;
    root->hasTag = true;
    // The tag is marked present while its value is 0, so a reader that takes zero for absent would
    // show up.
    root->nodeTag = 0;
    Owned<RelativeExpr> condition(new RelativeExpr);
    condition->prop.reset(new Property);
    condition->prop->name = "name";
    condition->prop->type = 6;
    condition->prop->data.reset(new StringProp("web*"));
    condition->relOp = 6;
    root->where.push_back(std::move(condition));
    // The second condition leaves the property's name and type at their defaults and gives it a
    // null value, in contrast to the fully filled first one.
    root->where.emplace_back(new RelativeExpr);
    root->where.back()->prop.reset(new Property);
    root->where.back()->prop->data.reset(new NullProp);
    root->where.back()->relOp = 13;
    root->wantedProperties = {"name", "state", "name"};
    Owned<PathPattern> next(new PathPattern);
    next->className = "Check";
    next->hasTag = true;
    next->nodeTag = 4294967295u;
    root->next.push_back(std::move(next));
    root->condNext.emplace_back(new PathPattern);
    return root;
}

// Takes ownership of the alternative. The caller picks reqId, and nothing here ties it to the id
// of a response.
std::unique_ptr<Request> request(int32_t reqId, BerValue* alternative) {
    auto r = std::make_unique<Request>();
    r->reqId = reqId;
    r->req.reset(alternative);
    return r;
}

std::unique_ptr<Response> response(int32_t reqId, BerValue* alternative) {
    auto r = std::make_unique<Response>();
    r->reqId = reqId;
    r->resp.reset(alternative);
    return r;
}

// Each call builds the whole set anew, so callers own what they get and can't disturb one another.
// The messages are only movable, being held by unique_ptr.
std::vector<GuiSample> guiSamples() {
    std::vector<GuiSample> out;
    auto add = [&](std::string name, std::unique_ptr<BerValue> m) {
        out.push_back({std::move(name), std::move(m)});
    };

    auto* select = new SelectReq;
    select->rootIds = {"1.1", "12.1.7"};
    select->pattern = patternTree();
    select->flags = 1;
    add("SelectReq", request(0, select));
    auto* erase = new EraseReq;
    erase->id = std::string(32, '9');
    erase->version = std::string(52, '1');
    add("EraseReq", request(INT32_MAX, erase));
    auto* update = new UpdateReq;
    update->id = "1.2";
    update->version = "7";
    for (auto& p : everyProperty()) update->properties.push_back(std::move(p));
    add("UpdateReq", request(2, update));
    auto* create = new CreateReq;
    create->parentId = "1.2";
    // 128 characters is the first length that no longer fits the one-octet length form of BER,
    // which ends at 127.
    create->className = std::string(128, 'C');
    // The full list is built, its first element moved out and the rest destroyed at the end of the
    // statement. Indexing gives an lvalue even on a temporary, hence the std::move.
    create->properties.push_back(std::move(everyProperty()[0]));
    add("CreateReq", request(3, create));
    auto* forget = new ForgetReq;
    forget->reqIdToForget = INT32_MAX;
    add("ForgetReq", request(5, forget));
    auto* get = new GetDataReq;
    get->object = "12.1.7";
    get->property = "tsdbIncident";
    get->raw = true;
    get->start = INT32_MIN;
    get->end = INT32_MAX;
    get->count = 2000;
    get->offset = -50;
    add("GetDataReq", request(6, get));
    auto* put = new PutDataReq;
    put->object = "12.1.7";
    put->property = std::string(16, 'p');
    put->dataType = 17;
    for (auto& i : everyInterval()) put->intervals.push_back(std::move(i));
    add("PutDataReq", request(7, put));
    auto* last = new GetLastDataReq;
    last->object = "12.1.7";
    last->property = "tsdbIndex";
    add("GetLastDataReq", request(8, last));
    auto* call = new CallReq;
    call->procedure = INT32_MIN;
    call->arguments.push_back(std::move(everyProperty()[5]));
    call->objects.push_back(objectTree());
    add("CallReq", request(9, call));

    auto* selected = new SelectResp;
    selected->objects.push_back(objectTree());
    // An empty object follows the full tree, so the end of one and the start of the next are both
    // exercised.
    selected->objects.emplace_back(new Object);
    add("SelectResp", response(0, selected));
    add("EraseResp", response(1, new EraseResp));
    auto* updated = new UpdateResp;
    updated->newVersion = "8";
    add("UpdateResp", response(2, updated));
    auto* created = new CreateResp;
    created->newId = "1.2.3";
    created->newVersion = "1";
    add("CreateResp", response(3, created));
    add("ForgetResp", response(5, new ForgetResp));
    auto* data = new GetDataResp;
    data->dataType = 5;
    for (auto& i : everyInterval()) data->intervals.push_back(std::move(i));
    add("GetDataResp", response(6, data));
    add("PutDataResp", response(7, new PutDataResp));
    auto* error = new ErrorResp;
    error->code = 14;
    // The empty last message would be lost by a reader that stops at the final filled element.
    error->messages = {"Unsupported stored procedure", std::string(1024, 'e'), ""};
    add("ErrorResp", response(8, error));
    auto* newest = new GetLastDataResp;
    newest->dataType = 3;
    newest->data = std::move(everyInterval()[4]);
    add("GetLastDataResp", response(9, newest));
    auto* called = new CallResp;
    called->results.push_back(std::move(everyProperty()[11]));
    called->objects.push_back(objectTree());
    add("CallResp", response(10, called));

    auto grid = std::make_unique<GridMessage>();
    grid->ttl = 65535;
    grid->dst = 4294967295u;
    grid->src = 1;
    grid->epsec = true;
    // 65536 is 0x10000, the first length that needs three octets to write.
    grid->payload = std::string(65536, '\x19');
    add("GridMessage", std::move(grid));
    auto keepAlive = std::make_unique<GSLKeepAlive>();
    keepAlive->value = -1;
    add("GSLKeepAlive", std::move(keepAlive));
    auto nonce = std::make_unique<GSLNonce>();
    nonce->num = security::BigNum(0xFFFFFFFFu);
    add("GSLNonce", std::move(nonce));
    auto signedNonce = std::make_unique<GSLSignedNonce>();
    signedNonce->num = security::BigNum(7);
    add("GSLSignedNonce", std::move(signedNonce));
    auto properties = std::make_unique<GridPropertyList>();
    for (auto& p : everyProperty()) properties->properties.push_back(std::move(p));
    add("GridPropertyList", std::move(properties));
    auto intervals = std::make_unique<GridDataIntervalList>();
    for (auto& i : everyInterval()) intervals->intervals.push_back(std::move(i));
    add("GridDataIntervalList", std::move(intervals));
    auto timeReq = std::make_unique<ServerTimeReq>();
    timeReq->agentTimeSec = 1766123456;
    timeReq->agentTimeUSec = 999999;
    add("ServerTimeReq", std::move(timeReq));
    auto timeResp = std::make_unique<ServerTimeResp>();
    timeResp->serverTimeSec = INT32_MIN;
    timeResp->serverTimeUSec = 0;
    add("ServerTimeResp", std::move(timeResp));
    auto upgradeReq = std::make_unique<UpgradeReq>();
    upgradeReq->packageId = 3;
    upgradeReq->majorVersion = 5;
    upgradeReq->minorVersion = 2;
    upgradeReq->buildNumber = 1234;
    upgradeReq->agentCaps = -1;
    add("UpgradeReq", std::move(upgradeReq));
    auto upgradeResp = std::make_unique<UpgradeResp>();
    upgradeResp->entryValue = 6;
    upgradeResp->packageData = std::string(70000, 'z');
    add("UpgradeResp", std::move(upgradeResp));
    return out;
}

// Returns the text of the first EBer raised, whether by building the parser or by parsing, since
// both stand inside the try. Other exception types pass through to the caller.
std::string decodeText(const BerProtocol& protocol, const std::vector<uint8_t>& octets,
                       bool legacy) {
    try {
        BerParser parser(protocol, legacy);
        parser.parse(octets.data(), octets.size(), BerParser::Stop::never);
    } catch (const EBer& e) {
        return e.message();
    }
    return "";
}

}  // namespace protocol::test
