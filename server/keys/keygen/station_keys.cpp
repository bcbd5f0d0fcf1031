/*
 * Fills in the station object's signature and encryption RSA key pairs when any part of them is
 * absent. One select fetches the object, and its version then decides what can be written: taking
 * the lock moves the version on, the key update builds on that new version, and the release
 * fetches the object again to get the current one. The set of own locks gains an entry after a
 * successful lock update and loses it at the start of a release.
 */
#include "server/keys/keygen/station_keys.h"

#include <string>

#include "common/errors.h"
#include "common/key_generation.h"
#include "common/logging.h"

namespace keygen {

namespace {

// The key properties in the order of the key update.
constexpr uint32_t kKeyProperties[] = {kSignKeyPublicN,  kSignKeyPublicE,  kSignKeyPrivateD,
                                       kCryptKeyPublicN, kCryptKeyPublicE, kCryptKeyPrivateD};

const tql::id_t kRootDomain{0, 1};

// The select flags of the station object's node.
constexpr int32_t kAllProperties = 2;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void addLockValue(tql::property_vector& properties, uint32_t property, uint32_t value) {
    properties.emplace_back(tql::property_uint_t::create(property, value, 0));
}

}  // namespace

// One absent or null property is enough: with five of the six present the answer is still true,
// and generateStationKeys then replaces both pairs, the intact one included.
bool stationKeysMissing(const tql::select_result_t& object) {
    for (uint32_t property : kKeyProperties) {
        const tql::property_t* value = object.findProperty(property);
        if (value == nullptr || value->is_null) return true;
    }
    return false;
}

void addBigNumProperty(tql::property_vector& properties, uint32_t property,
                       const security::BigNum& value, int32_t flags) {
    properties.emplace_back(tql::property_bignum_t::create(property, value, flags));
}

StationKeys::StationKeys(tqlutil::dbms_link& dbms, security::RandomSource& random, uint32_t keyBits)
    : dbms_(dbms), random_(random), keyBits_(keyBits) {}

void StationKeys::generateStationKeys() {
    // The private exponents are secret properties: the database returns them
    // only to a select that names them, never for "all properties". Without
    // the names every run would find the keys missing and replace them.
    auto pattern = tql::select_node_t::create(kDomainClass, 0);
    pattern->addNext(tql::select_node_t::createWithProperties(
        kGridConfigClass, std::set<uint32_t>(std::begin(kKeyProperties), std::end(kKeyProperties)),
        kAllProperties));
    std::unique_ptr<tql::select_result_t> root =
        tqlutil::selectOne(kRootDomain, std::move(pattern), 0, dbms_);
    if (!root) {
        if (logEnabled(kLogKeygenDebug))
            log_message("No Grid configuration found - will not generate station keys",
                        kLogKeygenDebug);
        return;
    }
    // Points into the tree that root owns, so root must outlive every use of it.
    tql::select_result_t* station = nullptr;
    std::size_t count = 0;
    for (auto& child : root->children) {
        if (child->class_ != kGridConfigClass) continue;
        ++count;
        station = child.get();
    }
    // With two matching children count is 2 and station is the last of them; with none it is still
    // null. The pointer is used only past this check, where it is the sole match.
    if (count != 1) {
        log_message("Got " + std::to_string(count) + " grid config objects - this cannot happen!",
                    0);
        return;
    }
    if (!stationKeysMissing(*station)) {
        if (logEnabled(kLogKeygenDebug))
            log_message("The local station has all needed keys.", kLogKeygenDebug);
        return;
    }
    if (!lockObject(*station, kWorkerNode)) {
        log_message("Unable to lock grid config object - another server is busy with it", 0);
        return;
    }
    const ObjectLockRecord lock{station->id, static_cast<int32_t>(station->class_),
                                static_cast<int32_t>(kWorkerNode)};
    if (logEnabled(kLogKeygenDebug))
        log_message("Acquired lock on station object", kLogKeygenDebug);
    // Key generation and the key update can both raise. Releasing in the handler before rethrowing
    // keeps a failed run from leaving the lock value at 1.
    try {
        generateUnderLock(*station);
    } catch (...) {
        unlockObject(lock);
        throw;
    }
    unlockObject(lock);
}

// Relies on lockObject having put the new version into station: with the version from the select,
// the update at the end would be refused as outdated. All six values go into one update, since
// separate ones would each need the version left by the one before.
void StationKeys::generateUnderLock(tql::select_result_t& station) {
    const std::string bits = std::to_string(keyBits_);
    security::RsaKeyPair sign, crypt;
    log_message("Generating signature RSA keypair (" + bits + " bits)", 0);
    security::generateRsaKeyPair(sign, keyBits_, random_);
    log_message("Generating encryption RSA keypair (" + bits + " bits)", 0);
    security::generateRsaKeyPair(crypt, keyBits_, random_);
    log_message("Setting RSA keypairs in DBMS.", 0);
    tql::property_vector keys;
    addBigNumProperty(keys, kSignKeyPublicN, sign.n, 0);
    addBigNumProperty(keys, kSignKeyPublicE, sign.e, 0);
    addBigNumProperty(keys, kSignKeyPrivateD, sign.d, 0);
    addBigNumProperty(keys, kCryptKeyPublicN, crypt.n, 0);
    addBigNumProperty(keys, kCryptKeyPublicE, crypt.e, 0);
    addBigNumProperty(keys, kCryptKeyPrivateD, crypt.d, 0);
    tqlutil::update(station.id, station.version, keys, 0, dbms_);
}

bool StationKeys::lockObject(tql::select_result_t& object, uint32_t property) {
    uint32_t held = 0;
    const tql::property_t* value = object.findProperty(property);
    // held stays 0 when the property is absent or null, so an object that was never locked counts
    // as free.
    if (value != nullptr && !value->is_null) value->getUint(held);
    const std::string id = idText(object.id);
    if (held == 1 && ownLocks_.count({object.id, property}) != 0) {
        if (logEnabled(kLogGeneralDebug))
            log_message("I have already locked " + id, kLogGeneralDebug);
        return false;
    }
    tql::property_vector lock;
    addLockValue(lock, property, 1);
    tqlutil::UpdateResult result;
    try {
        result = tqlutil::update(object.id, object.version, lock, 0, dbms_);
    } catch (const errors::tql& e) {
        // Codes 1 and 3 count as a lost race and are logged only in the debug category; other
        // codes are logged without that test. Both branches end in false, and generateStationKeys
        // then leaves the keys alone.
        if (e.code() == 1 || e.code() == 3) {
            if (logEnabled(kLogGeneralDebug))
                log_message("Someone beat me to locking " + id, kLogGeneralDebug);
        } else {
            log_message("Error locking " + id + ": " + e.text(), 0);
        }
        return false;
    }
    const tql::version_t old = object.version;
    object.version = result.new_version;
    if (logEnabled(kLogGeneralDebug))
        log_message("Successfully acquired lock on id " + id + " " + tql::versionToString(old) +
                        "->" + tql::versionToString(object.version),
                    kLogGeneralDebug);
    // Recorded only now, because an entry made before the update would outlive a refusal and claim
    // a lock that was not taken.
    ownLocks_.insert({object.id, property});
    return true;
}

void StationKeys::unlockObject(const ObjectLockRecord& lock) {
    if (lock.id.empty()) return;
    // Erased before the database is asked, so the entry is gone even when the object no longer
    // exists or the update below raises.
    ownLocks_.erase({lock.id, static_cast<uint32_t>(lock.property)});
    std::unique_ptr<tql::select_result_t> object =
        tqlutil::getObject(lock.id, static_cast<uint32_t>(lock.class_), dbms_);
    if (!object) return;
    tql::property_vector unlock;
    addLockValue(unlock, static_cast<uint32_t>(lock.property), 0);
    tqlutil::update(object->id, object->version, unlock, 0, dbms_);
}

}  // namespace keygen
