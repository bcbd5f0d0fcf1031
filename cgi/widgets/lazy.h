// Widgets filled from the server after the page tree is built: each sends
// its query when it is made, without waiting, so that the queries of a
// whole page travel together; lazy::realizeAll then waits for the answers
// in creation order and turns every lazy widget into an ordinary one before
// the page is written.
#pragma once

#include <list>
#include <string>

#include "cgi/widgets/content.h"

namespace comquery {
class Request;
}

namespace lazy {

class ContentBase : public cgi::content {
  public:
    // Sends the request (may be null: nothing to ask) on the request's
    // session and joins the pending list.
    explicit ContentBase(comquery::Request* request);
    ~ContentBase() override;

    void realize();
    bool evaluated() const { return realised_ != nullptr; }
    void render(std::ostream& out, cgi::RenderState& state, const cgi::Style& style) override;

  protected:
    // The widget to show, read from the answered request.
    virtual cgi::content* evaluate() = 0;
    comquery::Request* request() const { return request_; }

  private:
    comquery::Request* request_;
    cgi::content* realised_ = nullptr;
    std::list<ContentBase*>::iterator place_;
    bool pending_ = false;
};

// One property of one object as text, with a prefix and suffix around a
// value, or the fallback when the object or the value is missing.
class TextField : public ContentBase {
  public:
    TextField(const std::string& object, const std::string& property, std::string prefix,
              std::string suffix, std::string fallback);

  protected:
    cgi::content* evaluate() override;

  private:
    TextField(const std::string& object, const std::string& property, std::string prefix,
              std::string suffix, std::string fallback, std::string refusal);

    std::string object_;
    std::string property_;
    std::string prefix_;
    std::string suffix_;
    std::string fallback_;
    std::string refusal_;  // why no request was made
};

// Realises every pending lazy widget, oldest first.
void realizeAll();
// The number of lazy widgets not realised yet.
std::size_t pendingCount();

}  // namespace lazy
