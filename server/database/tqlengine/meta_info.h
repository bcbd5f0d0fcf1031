// The meta information that clients select below the singleton MetaInfo:
// the published enumerations with their values and the class layouts of
// the layout description file; and the cluster information singleton.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "server/database/tqlengine/computed_handler.h"
#include "server/database/tqlengine/singleton_handler.h"

namespace tqlengine {

inline constexpr uint32_t kEnumerationClass = 12;
inline constexpr uint32_t kClusterInfoClass = 15;
inline constexpr uint32_t kMetaInfoClass = 16;
inline constexpr uint32_t kEnumerationValueClass = 18;

// The origin codes of enumerations and of the cluster information.
inline constexpr int32_t kEnumerationOrigin = 33;
inline constexpr int32_t kClusterInfoOrigin = 34;

class EnumerationHandler : public TqlComputedObjectHandler {
  public:
    EnumerationHandler(uint32_t typeCode, std::string name);

    // A value added twice keeps its first text.
    void addValue(uint32_t value, std::string text);
    uint32_t typeCode() const { return typeCode_; }
    const std::string& name() const { return name_; }
    const std::map<uint32_t, std::string>& values() const { return values_; }

    TqlInternalId tqlInternalId() const override;
    // A new value object per value, when the step asks for them.
    void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t& step) override;
    TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    uint32_t typeCode_;
    std::string name_;
    std::map<uint32_t, std::string> values_;
};

// One value of an enumeration, made per request.
class EnumerationValueHandler : public TqlComputedObjectHandler {
  public:
    EnumerationValueHandler(uint32_t value, std::string text);

    TqlInternalId tqlInternalId() const override;
    TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    uint32_t value_;
    std::string text_;
};

// The enumerations by type code. Entering a code already present keeps
// the first; the registry holds the handler's creation reference.
void registerEnumeration(EnumerationHandler* handler);
const std::map<uint32_t, TqlObjectHandlerRef>& enumerationRegistry();
void clearEnumerationRegistry();

class MetaInfoHandler : public TqlSingletonHandler {
  public:
    MetaInfoHandler() : TqlSingletonHandler(kMetaInfoClass) {}

    uint32_t tqlFlags() const override;
    // The enumerations, then the class layouts, as far as the step asks.
    void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t& step) override;
    TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    // errors::db_anomaly.
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override;
    void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                   int32_t flags) override;
};

class ClusterInfoHandler : public TqlSingletonHandler {
  public:
    // reportGenerator: the server configuration's report generator text.
    explicit ClusterInfoHandler(std::string reportGenerator)
        : TqlSingletonHandler(kClusterInfoClass), reportGenerator_(std::move(reportGenerator)) {}

    TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;
    // recoveryProgress (a null real), allUp (true), reportGenerator.
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    // errors::db_anomaly.
    int32_t tqlCreate(const tql::id_t& newId, uint32_t classNumber, const tql::version_t& version,
                      const tql::property_vector& values, int32_t flags) override;
    int32_t tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                      const tql::property_vector& updates, int32_t flags) override;
    void tqlDelete(const tql::version_t& expected, const tql::version_t& version,
                   int32_t flags) override;

  private:
    std::string reportGenerator_;
};

}  // namespace tqlengine
