/*
 * Takes and releases database locks by writing 1 or 0 to a lock property, and keeps two local
 * notes of a held lock: its key in heldLocks and a record made with recordLock and removed with
 * dropLock. tryLock does the taking; a Lock wraps it and remembers the locked copy for one of
 * three ways to release it. The copy's version ties the steps together: a successful update
 * through a Lock stores the new version there, because the next versioned request has to name it.
 * releaseLock and forgetLock work from an id alone.
 */
#include "server/alert/object_locks.h"

#include "common/errors.h"
#include "common/logging.h"
#include "server/alert/lock_file.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

// These two codes count as a lost race; other codes are treated as real errors.
constexpr int32_t kNotFound = 1;
constexpr int32_t kUpdatedElsewhere = 3;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void trace(const std::string& text) {
    if (logEnabled(kLockTrace)) log_message(text, kLockTrace);
}

tql::property_vector lockValue(uint32_t property, uint32_t value) {
    tql::property_vector v;
    v.emplace_back(tql::property_uint_t::create(property, value));
    return v;
}

// A lost race while releasing: the lock is gone with the object's change.
bool logStolen(const errors::tql& e, uint32_t class_id) {
    if (e.code() == kNotFound) {
        log_message("Someone stole the lock and deleted an object of class " +
                    tql::className(class_id));
        return true;
    }
    if (e.code() == kUpdatedElsewhere) {
        log_message("Someone stole the lock and updated an object of class " +
                    tql::className(class_id));
        return true;
    }
    return false;
}

}  // namespace

std::set<HeldLock>& heldLocks() {
    static std::set<HeldLock> held;
    return held;
}

bool tryLock(tql::select_result_t& object, uint32_t property, tqlutil::dbms_link& link) {
    const HeldLock key{object.id, property};
    if (const tql::property_t* p = object.findProperty(property); p != nullptr && !p->is_null) {
        uint32_t value = 0;
        p->getUint(value);
        // Both signs are needed. unlockAndUpdate leaves the old 1 in the copy but removes the key,
        // so the copy alone would refuse a lock this process has already given up.
        if (value == 1 && heldLocks().count(key) != 0) {
            trace("I have already locked " + idText(object.id));
            return false;
        }
    }
    tql::property_vector v = lockValue(property, 1);
    // Recorded before the request, so that a lock the database grants already has its record; a
    // refused update drops it again below.
    recordLock(object.id, object.class_, property);
    try {
        const tqlutil::UpdateResult r = tqlutil::update(object.id, object.version, v, 0, link);
        trace("Successfully acquired lock on id " + idText(object.id) + " " +
              tql::versionToString(object.version) + "->" + tql::versionToString(r.new_version));
        // An old version in the copy would make the release fail as updated elsewhere, and the 1
        // lets a second tryLock on this copy stop without a request.
        object.version = r.new_version;
        tql::setProperties(object, lockValue(property, 1));
        heldLocks().insert(key);
        return true;
    } catch (const errors::tql& e) {
        dropLock(object.id, property);
        if (e.code() == kNotFound || e.code() == kUpdatedElsewhere) {
            trace("Someone beat me to locking " + idText(object.id));
        } else {
            log_message("Error locking " + idText(object.id) + ": " + e.text());
        }
        return false;
    }
}

void forgetLock(const tql::id_t& id, uint32_t property) {
    heldLocks().erase({id, property});
    dropLock(id, property);
}

void releaseLock(const tql::id_t& id, uint32_t class_id, uint32_t property,
                 tqlutil::dbms_link& link) {
    if (id.empty()) return;
    heldLocks().erase({id, property});
    std::unique_ptr<tql::select_result_t> current =
        tqlutil::getObjectProperties(id, class_id, {}, link);
    // With the object gone there is no lock to clear, only the record to drop. If the update
    // throws, dropLock is not reached and the record stays.
    if (current != nullptr) {
        tql::property_vector v = lockValue(property, 0);
        tqlutil::update(id, current->version, v, 0, link);
    }
    dropLock(id, property);
}

bool Lock::lock(tql::select_result_t& object) {
    if (!tryLock(object, property_, link_)) return false;
    object_ = &object;
    return true;
}

void Lock::unlock() {
    if (object_ == nullptr) return;
    heldLocks().erase({object_->id, property_});
    tql::property_vector v = lockValue(property_, 0);
    try {
        const tqlutil::UpdateResult r = tqlutil::update(object_->id, object_->version, v, 0, link_);
        object_->version = r.new_version;
        tql::setProperties(*object_, lockValue(property_, 0));
    } catch (const errors::tql&) {
        // Whoever changed or deleted the object has the lock's fate in hand.
    }
    // Reached after a refused update too: this process gives up the lock either way.
    dropLock(object_->id, property_);
}

void Lock::unlockAndDelete() {
    if (object_ == nullptr)
        error::assertFail("Lock::unlockAndDelete invoked with no locked object");
    heldLocks().erase({object_->id, property_});
    try {
        tqlutil::deleteObject(object_->id, object_->version, link_);
        trace("Successfully released lock on id " + idText(object_->id) + " " +
              tql::versionToString(object_->version) + "-> deleted");
    } catch (const errors::tql& e) {
        // A lost race counts as released. On another error the key goes back, and the throw skips
        // dropLock and the reset of object_, so set, record and Lock still agree that the lock is
        // held.
        if (!logStolen(e, object_->class_)) {
            heldLocks().insert({object_->id, property_});
            throw;
        }
    }
    dropLock(object_->id, property_);
    object_ = nullptr;
}

void Lock::unlockAndUpdate(tql::property_vector& properties) {
    if (object_ == nullptr)
        error::assertFail("Lock::unlockAndUpdate invoked with no locked object");
    heldLocks().erase({object_->id, property_});
    // The 0 travels with the caller's values, so no other worker sees the object free but not yet
    // updated. The entry stays in the caller's vector, even after a throw.
    properties.emplace_back(tql::property_uint_t::create(property_, 0));
    try {
        const tqlutil::UpdateResult r =
            tqlutil::update(object_->id, object_->version, properties, 0, link_);
        trace("Successfully released lock on id " + idText(object_->id) + " " +
              tql::versionToString(object_->version) + "->" + tql::versionToString(r.new_version));
        object_->version = r.new_version;
    } catch (const errors::tql& e) {
        if (!logStolen(e, object_->class_)) {
            heldLocks().insert({object_->id, property_});
            throw;
        }
    }
    dropLock(object_->id, property_);
    object_ = nullptr;
}

}  // namespace alert
