// The requests through which pages query and change the object database:
// Select, Create, Update, Delete and Call. Pages build them with new, send
// and await them on the session (comquery::Session), then read what the
// answer stored: a Select's result objects through its lookups, the new id
// and version of a Create, the new version of an Update, the results of a
// Call. Each forgets itself from the session once answered (a Select whose
// option has bit 0 set stays, and later answers replace its results), so
// the page holds the only reference left.
//
// An error answer is no exception: await returns its code, onError gets the
// code and the server's texts, and the result fields keep what they held.
// An answer of a type the request does not expect raises protocol::EBer
// "Wrong type in Create::decode." (a Create) or "Wrong type in
// Select::decode." (the others).
//
// The four requests that change data are sent only in a run whose form
// token the request road accepted (comquery::grantWrites); otherwise send
// raises error::EFatal, before anything is written.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/result_object.h"
#include "protocol/messages_query.h"

namespace errors {

// A lookup in a select that was not answered, or that found nothing.
class selecterror : public error::MessageException {
  public:
    explicit selecterror(std::string message) : MessageException(std::move(message)) {}
};

// The answer of a select holds no object of the id asked for: the object
// does not exist, or the session may not see it. Its message carries the
// query text; the page the user sees does not.
class resultnotfound : public selecterror {
  public:
    using selecterror::selecterror;
};

}  // namespace errors

namespace tqlquery {

using PropertyList = std::vector<protocol::Property>;

// The two hooks of every query request, both doing nothing by default.
class Hooks : public virtual comquery::Request {
  public:
    // After a success answer was stored.
    virtual void onSuccess() {}
    // With the server's error code and texts.
    virtual void onError(int32_t code, const std::list<std::string>& texts) {
        (void)code;
        (void)texts;
    }

  protected:
    // Stores an error answer: the status, then onError. False for a body
    // that is no error answer.
    bool takeError(const protocol::BerValue& body);
};

// The requests that change the server's data.
class WriteRequest : public Hooks {
  public:
    void checkSend() const override;
    bool isWrite() const override { return true; }
};

class Select : public Hooks {
  public:
    // The text is parsed here; a malformed one raises the parser's error.
    Select(const std::vector<std::string>& rootIds, const std::string& query, uint32_t option);
    Select(const std::string& rootId, const std::string& query, uint32_t option);
    Select(const std::set<std::string>& rootIds, const std::string& query, uint32_t option);
    ~Select() override;

    // ["a", "b"] query
    std::string describe() const override;
    // The parsed pattern passes to the message: a Select is sent once.
    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override;

    // The lookups need the answer (state answered after await); before it
    // they raise errors::selecterror "<name>() invoked before await() for
    // query \"<text>\"".
    Object& find_result(const std::string& id) const;
    Object* find_result_opt(const std::string& id) const;
    Object& find_only_result() const;
    Object* find_only_result_opt() const;

    const std::map<std::string, std::unique_ptr<Object>>& results() const { return results_; }
    const std::list<std::string>& rootIds() const { return rootIds_; }
    const std::string& query() const { return query_; }
    uint32_t option() const { return option_; }

  private:
    void requireAnswer(const char* lookup) const;

    std::map<std::string, std::unique_ptr<Object>> results_;
    std::list<std::string> rootIds_;
    std::unique_ptr<protocol::PathPattern> parsed_;
    uint32_t option_;
    std::string query_;
};

class Create : public WriteRequest {
  public:
    Create(std::string parentId, std::string className, PropertyList properties);

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }

    const std::string& parentId() const { return parentId_; }
    const std::string& className() const { return className_; }
    const PropertyList& properties() const { return properties_; }
    // Empty until answered.
    const std::string& newId() const { return newId_; }
    const std::string& newVersion() const { return newVersion_; }

  private:
    std::string parentId_;
    std::string className_;
    PropertyList properties_;
    std::string newId_;
    std::string newVersion_;
};

class Update : public WriteRequest {
  public:
    Update(std::string id, std::string version, PropertyList properties);

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }

    const std::string& id() const { return id_; }
    const std::string& version() const { return version_; }
    const PropertyList& properties() const { return properties_; }
    // Empty until answered.
    const std::string& newVersion() const { return newVersion_; }

  private:
    std::string id_;
    std::string version_;
    PropertyList properties_;
    std::string newVersion_;
};

class Delete : public WriteRequest {
  public:
    Delete(std::string id, std::string version);

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }

    const std::string& id() const { return id_; }
    const std::string& version() const { return version_; }

  private:
    std::string id_;
    std::string version_;
};

class Call : public WriteRequest {
  public:
    // The argument objects stay the caller's and must live until the Call
    // was sent.
    Call(int32_t procedure, PropertyList arguments, std::vector<const Object*> objects);
    ~Call() override;

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }

    int32_t procedure() const { return procedure_; }
    // Of two results of one name the first stays.
    const std::map<std::string, protocol::Property>& resultProperties() const {
        return resultProperties_;
    }
    const std::vector<std::unique_ptr<Object>>& resultObjects() const { return resultObjects_; }

  private:
    std::map<std::string, protocol::Property> resultProperties_;
    std::vector<std::unique_ptr<Object>> resultObjects_;
    int32_t procedure_;
    PropertyList arguments_;
    std::vector<const Object*> objects_;
};

}  // namespace tqlquery
