// The forecast model: a model other than 0 carries its parameters.
#include "common/errors.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kForecastModel = 404;

using StoredModel = mdb::PropertyEnum<dbcache::model_t>;

int32_t subtypeOfModel(dbcache::model_t model) { return uint32_t(model) != 0 ? 1 : 0; }

}  // namespace

int32_t storedForecastModelSubtype(dbcache::InheritanceChain& chain) {
    StoredModel model(kForecastModel);
    try {
        model.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return subtypeOfModel(model.value);
}

int32_t forecastModelSubtypeOf(dbcache::NodetypeSchema& schema,
                               const dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kForecastModel, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value)
        throw errors::tql(10, "Null given for property " + tql::propertyName(kForecastModel));
    return subtypeOfModel(static_cast<const StoredModel&>(*values[at].value).value);
}

}  // namespace schemas
