// The kinds that differ from the plain kinds only in how their value is
// stored or read back:
//
//   PropertySnmpOidSchema          an SNMP object identifier (a list of
//                                  numbers, ordered element by element, a
//                                  proper prefix first); a request may also
//                                  give it as dotted text
//   PropertyStateColorsSchema      a text that records stored before the
//                                  property existed hold under `unit` (2300)
//   PropertyUI32WithActiveSchema   a bounded unsigned number that reads as
//                                  null while a companion boolean of the
//                                  same record is false
//   PropertyRealIntConvSchema      a bounded real that older records hold
//                                  as an unsigned number under the same id
//   PropertyUnitConvSchema         a measurement unit's blob that older
//                                  records hold as the unit's text under the
//                                  same id
//   PropertyLargePNGDataSchema     a PNG image kept as a large object, the
//                                  record holding its number
//                                  (large_png.h)
//
// The reads of the older forms convert on the fly; the next store of the
// object writes the current form.
#pragma once

#include <cstdint>

#include "server/database/dbcache/property_conversion.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/string_kinds.h"

namespace dbcache {

class PropertySnmpOidSchema : public OidKind {
  public:
    using OidKind::OidKind;
    PropertySnmpOidSchema(const PropertySnmpOidSchema&) = default;

    // A tql::property_string_t is split at every "." and each piece read
    // as a whole decimal number (parseInt: a piece that is not raises its
    // error::EParseError "Error parsing: " + the quoted piece, unchanged);
    // the numbers are then taken as an OID value of the request's number
    // and flags. A null text is a null OID. Any other value is the OID
    // kind's.
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override;
};

// The number of `unit`, under which older records hold the colours.
inline constexpr uint32_t kUnitProperty = 2300;

class PropertyStateColorsSchema : public StringKind {
  public:
    using StringKind::StringKind;
    PropertyStateColorsSchema(const PropertyStateColorsSchema&) = default;

    // The own entry; without one, the text and inherited mark of the
    // record's `unit` entry, whose absence or null is the property's, and
    // which reads as an explicit null when it holds no text.
    void loadStored(mdb::Property& out, InheritanceChain& chain) const override;

  protected:
    bool readsOtherEntries() const override { return true; }
};

class PropertyUI32WithActiveSchema : public BoundedUnsignedKind {
  public:
    PropertyUI32WithActiveSchema(uint32_t id, uint32_t flags, uint32_t companion)
        : BoundedUnsignedKind(id, flags), companion_(companion) {}
    PropertyUI32WithActiveSchema(const PropertyUI32WithActiveSchema&) = default;

    uint32_t companion() const { return companion_; }

    // The value as the bounded kind reads it, then the companion: false
    // reads as an explicit null of the property; a companion the record
    // lacks raises its implicit null (a missing entry of the property to
    // the callers).
    void loadStored(mdb::Property& out, InheritanceChain& chain) const override;

  private:
    uint32_t companion_;
};

// A real read from an older record's unsigned number, which keeps its
// inherited mark.
class PropertyRealIntConvSchema
    : public PropertyConversionSchemaTemplate<BoundedRealKind, BoundedUnsignedKind,
                                              OldToNewAssign<StoredUnsigned, mdb::PropertyDouble>> {
    using Base =
        PropertyConversionSchemaTemplate<BoundedRealKind, BoundedUnsignedKind,
                                         OldToNewAssign<StoredUnsigned, mdb::PropertyDouble>>;

  public:
    PropertyRealIntConvSchema(uint32_t id, uint32_t flags)
        : Base(BoundedUnsignedKind(id, flags), id, flags) {}
    PropertyRealIntConvSchema(uint32_t id, uint32_t flags, double defaultValue)
        : Base(BoundedUnsignedKind(id, flags), id, flags, defaultValue) {}
    PropertyRealIntConvSchema(const PropertyRealIntConvSchema&) = default;
};

// A unit read from an older record's text, parsed into the unit blob; a
// text the unit parser refuses raises its error::EParseError.
class PropertyUnitConvSchema
    : public PropertyConversionSchemaTemplate<
          PropertyUnitSchema, StringKind,
          UnitStringToUnitBlobAssign<mdb::PropertyBlob, mdb::PropertyString>> {
    using Base = PropertyConversionSchemaTemplate<
        PropertyUnitSchema, StringKind,
        UnitStringToUnitBlobAssign<mdb::PropertyBlob, mdb::PropertyString>>;

  public:
    PropertyUnitConvSchema(uint32_t id, uint32_t flags) : Base(StringKind(id, 0), id, flags) {}
    PropertyUnitConvSchema(const PropertyUnitConvSchema&) = default;
};

}  // namespace dbcache
