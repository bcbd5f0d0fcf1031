#include "queues/tsdb_payloads.h"

#include <type_traits>
#include <typeinfo>

namespace queues {

namespace {

// The interval as that final class, or null: a comparison of the type's
// identity, where a dynamic_cast would search the hierarchy for each
// interval of a PUT_DATA.
template <typename T>
const T* exactly(const tsdb::data_interval_t& v) {
    static_assert(std::is_final_v<T>);
    return typeid(v) == typeid(T) ? static_cast<const T*>(&v) : nullptr;
}

}  // namespace

void codec<tsdb::interval_ptr>::write(fdio& w, const tsdb::interval_ptr& v) {
    if (!v) {
        w.writeUint32(0);
        return;
    }
    w.writeUint32(static_cast<uint32_t>(v->kind()));
    if (const auto* i = exactly<tsdb::data_interval_incident_t>(*v)) {
        writeValue(w, i->sev);
        writeValue(w, i->msg);
        writeValue(w, i->itime);
    } else if (const auto* c = exactly<tsdb::data_interval_continuous_t>(*v)) {
        writeValue(w, c->start);
        writeValue(w, c->end);
        writeValue(w, c->min);
        writeValue(w, c->avg);
        writeValue(w, c->max);
        writeValue(w, c->ngood);
        writeValue(w, c->nbad);
    } else if (const auto* e = exactly<tsdb::data_interval_enum_t>(*v)) {
        writeValue(w, e->mask);
        writeValue(w, e->ngood);
        writeValue(w, e->nbad);
        writeValue(w, e->start);
        writeValue(w, e->end);
    }
}

void codec<tsdb::interval_ptr>::read(fdio& r, tsdb::interval_ptr& v) {
    std::unique_ptr<tsdb::data_interval_t> p =
        tsdb::newInterval(static_cast<int32_t>(r.readUint32()));
    if (auto* i = dynamic_cast<tsdb::data_interval_incident_t*>(p.get())) {
        readValue(r, i->sev);
        readValue(r, i->msg);
        readValue(r, i->itime);
    } else if (auto* c = dynamic_cast<tsdb::data_interval_continuous_t*>(p.get())) {
        readValue(r, c->start);
        readValue(r, c->end);
        readValue(r, c->min);
        readValue(r, c->avg);
        readValue(r, c->max);
        readValue(r, c->ngood);
        readValue(r, c->nbad);
    } else if (auto* e = dynamic_cast<tsdb::data_interval_enum_t*>(p.get())) {
        readValue(r, e->mask);
        readValue(r, e->ngood);
        readValue(r, e->nbad);
        readValue(r, e->start);
        readValue(r, e->end);
    }
    v = tsdb::interval_ptr(std::move(p));
}

}  // namespace queues
