// The writer of the export document: element objects that the exporter
// fills and writes in document order. Each knows its tag name, the order of
// its attributes, its indentation, the value texts of properties and the
// rows of each data type; what is exported is the driver's choice.
//
// All element objects made by one factory share its nesting depth, so the
// factory must outlive them and one document is written at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "porter/port_streams.h"
#include "porter/xml_format.h"
#include "protocol/messages_data.h"
#include "protocol/messages_object.h"

namespace porter {

class ExportBase : public PortBase {
  public:
    using PortBase::PortBase;

    // A new element of that kind with an empty table, owned by the caller.
    [[nodiscard]] virtual std::unique_ptr<ExportBase> newNode(int32_t kind) const = 0;
    // 0 when attributes 1 (type name), 3 (name) and 4 (value) now describe
    // the property; 1 when it is not to be written (an action, a negative
    // date), the table unchanged.
    virtual int setProperty(const protocol::Property& property) = 0;
    virtual void writeBegin(OutStream& out) = 0;
    virtual void writeEnd(OutStream& out) = 0;
    virtual void writeEmpty(OutStream& out) = 0;
    virtual void writeRows(OutStream& out, int32_t dataType,
                           const std::vector<const protocol::DataInterval*>& intervals) = 0;
    virtual void writeHeader(OutStream& out) = 0;
    virtual void writeFooter(OutStream& out) = 0;
};

class XMLExport : public ExportBase {
  public:
    // A factory: the depth starts at 0. now gives the Meta timestamp.
    explicit XMLExport(int32_t kind);

    std::unique_ptr<ExportBase> newNode(int32_t kind) const override;
    // Errors: error::EFatal "Unknown property <type> : <name so far> =
    // <value>", "Property resolved empty type", "Property resolved empty
    // name"; a negative date writes "(ignoring date less than zero)" to
    // standard error.
    int setProperty(const protocol::Property& property) override;
    void writeBegin(OutStream& out) override;
    void writeEnd(OutStream& out) override;
    // Only a Property: else error::EFatal "Cannot stream a container
    // portnode. got <kind>" before anything is written.
    void writeEmpty(OutStream& out) override;
    // One row per interval whose times are valid, in list order. Data types
    // other than 2..6 raise error::EFatal "Got unknown datatype for rows
    // [<type>]" first; an interval of another record than the type's raises
    // protocol::EBer "Error in data format" (the intervals come from the
    // server).
    void writeRows(OutStream& out, int32_t dataType,
                   const std::vector<const protocol::DataInterval*>& intervals) override;
    // The declaration and the Meta element, timestamped with the current
    // time (or timestamp when set).
    void writeHeader(OutStream& out) override;
    void writeFooter(OutStream& out) override { (void)out; }

    int depth() const { return *depth_; }
    // Fixes the Meta timestamp, for documents that must compare equal.
    void setTimestamp(int64_t time) { *timestamp_ = time; }

  private:
    XMLExport(int32_t kind, std::shared_ptr<int> depth, std::shared_ptr<int64_t> timestamp);
    void writeTag(OutStream& out, const char* end);

    std::shared_ptr<int> depth_;
    std::shared_ptr<int64_t> timestamp_;
};

}  // namespace porter
