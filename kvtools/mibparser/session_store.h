// The importer's store over a logged-in client session: every select,
// create, update and delete is a query request of the session. The three
// selects of a removal and its deletes are pipelined; everything else is
// sent and awaited one at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "kvtools/mibparser/object_store.h"

namespace tqlquery {
class Delete;
}

namespace mibparser {

class SessionStore : public ObjectStore {
  public:
    // Grants the run its writes: the importer's writes are its purpose.
    explicit SessionStore(std::unique_ptr<comquery::Session> session);
    ~SessionStore() override;

    SelectResult select(const std::string& root, const std::string& path) override;
    std::vector<SelectResult> selectAll(const std::string& root,
                                        const std::vector<std::string>& paths) override;
    CreateResult create(const std::string& parent, const std::string& className,
                        const PropertyList& properties) override;
    int32_t update(const std::string& id, const std::string& version,
                   const PropertyList& properties) override;
    std::size_t sendDelete(const std::string& id, const std::string& version) override;
    int32_t awaitDelete(std::size_t ticket) override;

  private:
    std::unique_ptr<comquery::Session> session_;
    std::vector<tqlquery::Delete*> deletes_;
};

}  // namespace mibparser
