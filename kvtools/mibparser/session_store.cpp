#include "kvtools/mibparser/session_store.h"

#include "cgi/query_requests.h"
#include "tql/value_codec.h"

namespace mibparser {

namespace {

void toResult(const tqlquery::Object& from, ResultObject& to) {
    to.id = from.id();
    to.version = from.version();
    to.className = from.className();
    for (const auto& [name, p] : from.properties()) {
        PropertyValue v;
        v.name = name;
        v.type = p.type;
        const protocol::BerValue* data = p.data.get();
        if (auto* s = dynamic_cast<const protocol::StringProp*>(data))
            v.text = s->value;
        else if (auto* b = dynamic_cast<const protocol::BlobProp*>(data))
            v.text = b->value;
        else if (auto* l = dynamic_cast<const protocol::LobProp*>(data))
            v.text = l->value;
        else if (auto* i = dynamic_cast<const protocol::SignedIntProp*>(data))
            v.number = i->value;
        else if (auto* u = dynamic_cast<const protocol::UnsignedIntProp*>(data))
            v.number = u->value;
        else
            v.null = true;
        to.properties.push_back(std::move(v));
    }
    for (const auto& child : from.children()) {
        to.children.emplace_back();
        toResult(*child, to.children.back());
    }
}

tqlquery::PropertyList encodeAll(const PropertyList& properties) {
    tqlquery::PropertyList out(properties.size());
    for (std::size_t i = 0; i < properties.size(); ++i) {
        const PropertyValue& v = properties[i];
        protocol::Property& p = out[i];
        switch (v.type) {
            case kTypeSignedInteger:
                tql::encode(p, v.name, v.type, static_cast<int32_t>(v.number));
                break;
            case kTypeSnmpTypeEnum:
                tql::encode(p, v.name, v.type, static_cast<uint32_t>(v.number));
                break;
            case kTypeBlob:
                tql::encode(p, v.name, v.type, std::vector<uint8_t>(v.text.begin(), v.text.end()));
                break;
            default:
                tql::encode(p, v.name, v.type, v.text);
                break;
        }
    }
    return out;
}

// Holds the creator's reference for the length of one call.
template <class R>
class Held {
  public:
    explicit Held(R* request) : r_(request) {}
    ~Held() { r_->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    R& operator*() const { return *r_; }
    R* operator->() const { return r_; }

  private:
    R* r_;
};

SelectResult resultOf(const tqlquery::Select& select, const std::string& root) {
    SelectResult result;
    result.status = select.status();
    if (result.status != 0) return result;
    if (const tqlquery::Object* object = select.find_result_opt(root)) {
        result.root.emplace();
        toResult(*object, *result.root);
    }
    return result;
}

}  // namespace

SessionStore::SessionStore(std::unique_ptr<comquery::Session> session)
    : session_(std::move(session)) {
    session_->endOnClose = true;
    comquery::grantWrites(true);
}

SessionStore::~SessionStore() {
    for (tqlquery::Delete* d : deletes_)
        if (d) d->release();
}

SelectResult SessionStore::select(const std::string& root, const std::string& path) {
    Held<tqlquery::Select> request(new tqlquery::Select(root, path, 0));
    session_->send(*request);
    session_->await(*request);
    return resultOf(*request, root);
}

std::vector<SelectResult> SessionStore::selectAll(const std::string& root,
                                                  const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<Held<tqlquery::Select>>> requests;
    for (const std::string& path : paths) {
        requests.push_back(
            std::make_unique<Held<tqlquery::Select>>(new tqlquery::Select(root, path, 0)));
        session_->send(**requests.back());
    }
    std::vector<SelectResult> results;
    for (auto& request : requests) {
        session_->await(**request);
        results.push_back(resultOf(**request, root));
    }
    return results;
}

CreateResult SessionStore::create(const std::string& parent, const std::string& className,
                                  const PropertyList& properties) {
    Held<tqlquery::Create> request(new tqlquery::Create(parent, className, encodeAll(properties)));
    session_->send(*request);
    const int32_t status = session_->await(*request);
    return {status, request->newId()};
}

int32_t SessionStore::update(const std::string& id, const std::string& version,
                             const PropertyList& properties) {
    Held<tqlquery::Update> request(new tqlquery::Update(id, version, encodeAll(properties)));
    session_->send(*request);
    return session_->await(*request);
}

std::size_t SessionStore::sendDelete(const std::string& id, const std::string& version) {
    auto* request = new tqlquery::Delete(id, version);
    deletes_.push_back(request);
    session_->send(*request);
    return deletes_.size() - 1;
}

int32_t SessionStore::awaitDelete(std::size_t ticket) {
    tqlquery::Delete* request = deletes_.at(ticket);
    const int32_t status = session_->await(*request);
    request->release();
    deletes_[ticket] = nullptr;
    return status;
}

}  // namespace mibparser
