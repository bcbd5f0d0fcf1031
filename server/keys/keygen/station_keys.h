// The local station's two RSA key pairs (signatures and encryption) in the
// single GridConfig object below the root Domain, and the cooperative lock
// that keeps two servers from making them at the same time.
//
// The lock is the object's property workerNode (3309): 1 while a process
// holds it. It is taken and released only by version-checked updates, so of
// two processes that fetched the same version one update fails; the loser
// gives up and leaves the work to the winner.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace security {
class RandomSource;
}

namespace keygen {

// Classes and properties of the station object.
constexpr uint32_t kDomainClass = 3;
constexpr uint32_t kGridConfigClass = 51;
constexpr uint32_t kSignKeyPublicN = 3410;
constexpr uint32_t kSignKeyPublicE = 3411;
constexpr uint32_t kSignKeyPrivateD = 3412;
constexpr uint32_t kCryptKeyPublicN = 3415;
constexpr uint32_t kCryptKeyPublicE = 3416;
constexpr uint32_t kCryptKeyPrivateD = 3417;
constexpr uint32_t kWorkerNode = 3309;

// The log categories of the key generator.
constexpr int32_t kLogKeygenDebug = 0x20000;
constexpr int32_t kLogGeneralDebug = 4;

// Names a lock: the object, its class (-1 when no object is known) and the
// lock property. An empty identifier names no lock.
struct ObjectLockRecord {
    tql::id_t id;
    int32_t class_ = -1;
    int32_t property = 0;
};

// True when any of the six key properties is absent from the fetched
// object or null.
bool stationKeysMissing(const tql::select_result_t& object);

// Appends a big-number value (a copy of value) to the vector.
void addBigNumProperty(tql::property_vector& properties, uint32_t property,
                       const security::BigNum& value, int32_t flags);

class StationKeys {
  public:
    // keyBits: the modulus length of both pairs, even.
    StationKeys(tqlutil::dbms_link& dbms, security::RandomSource& random, uint32_t keyBits);

    // Makes both key pairs when any key property of the station object is
    // missing, under the lock. An errors::tql of the key update passes on
    // after the lock has been released (code 3 means that the object
    // changed meanwhile: the caller starts again).
    void generateStationKeys();

    // Takes the lock property of the object. True when the update went
    // through; the object then carries the version it returned. False when
    // the lock is already this process's own or the update was refused;
    // errors other than a refusal pass on.
    bool lockObject(tql::select_result_t& object, uint32_t property);
    // Writes 0 to the lock property with the object's current version.
    void unlockObject(const ObjectLockRecord& lock);

    // The locks taken and not released.
    const std::set<std::pair<tql::id_t, uint32_t>>& ownLocks() const { return ownLocks_; }

  private:
    void generateUnderLock(tql::select_result_t& object);

    tqlutil::dbms_link& dbms_;
    security::RandomSource& random_;
    uint32_t keyBits_;
    std::set<std::pair<tql::id_t, uint32_t>> ownLocks_;
};

}  // namespace keygen
