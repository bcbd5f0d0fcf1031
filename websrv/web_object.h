// The handlers of the web server's requests. Each request is answered by one
// web object: a static file, a CGI program or an error page. A web object
// collects body bytes in sourceBuffer, hands them to the connection's
// response, and writes what the response gives out (clientBuffer) to the
// client socket; the connection loop calls handle with every ready
// selectable the object added and deletes the object once done is set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "io/selectable.h"
#include "websrv/connection.h"
#include "websrv/file.h"
#include "websrv/file_cache.h"

namespace websrv {

class WebObject {
  public:
    WebObject(WebSelector& selector, ConnectionKey connection);
    // Every subclass removes what it added first.
    virtual ~WebObject();
    WebObject(const WebObject&) = delete;
    WebObject& operator=(const WebObject&) = delete;

    virtual void handle(io::Selectable* s) = 0;
    // Called once after construction, before the loop waits: an object
    // that can answer without waiting does so here (and sets done).
    virtual void start() {}
    // The connection timed out while the object still worked.
    virtual void timedOut() {}
    // The object waits for body bytes from the client just now (and not
    // for a program that is slow to take the ones it has).
    virtual bool waitsForClient() const { return false; }

    bool done = false;

    // A buffer's bytes for trace lines: 17 bytes and "..." from 20 bytes on.
    static std::string excerpt(const std::string& buffer);

  protected:
    connection_t& conn() { return **connection_; }
    std::string id() const { return std::to_string((*connection_)->id); }
    void addSelectable(io::Selectable* s);
    void removeSelectable(io::Selectable* s);
    // Writes as much of clientBuffer as the socket takes, with its trace
    // line.
    void sendSome();

    ConnectionKey connection_;
    std::string sourceBuffer;
    std::string clientBuffer;
    std::vector<io::Selectable*> selectables;
    WebSelector* selector_;
};

class FileWebObject : public WebObject {
  public:
    // The file comes from files, which keeps it open for the next request.
    FileWebObject(const std::string& fileName, FileCache& files, WebSelector& selector,
                  ConnectionKey connection);
    ~FileWebObject() override;
    void handle(io::Selectable* s) override;
    // An idle socket takes the answer at once, without a wait for it.
    void start() override;

  private:
    // The first readiness of the socket: the head and the whole file handed
    // to the system at once (the file without a copy) when it takes them;
    // otherwise the rest goes out through the buffers as below.
    void sendDirectly();
    void readFile();
    // The stream that reads the rest of the file from offset, on a
    // descriptor of its own.
    void openStream(uint64_t offset);

    std::string fileName_;
    ServedFile served_;
    std::unique_ptr<io::File> file_;  // only once the buffered way is taken
    bool moreFileData_ = true;
    bool sendRegistered_ = false;
    bool fileRegistered_ = false;
    bool flushing_ = false;
    bool direct_ = true;
    uint64_t fileBytesLeft_ = 0;  // of the length the head announced
};

// Names the server hands out: letters, digits, "-", "_" and at most one
// ".", so never a path.
bool isValidFilename(const std::string& name);

// Whether the request's handler may be a program's: its name (or the index
// file's, for "/") ends in the program extension.
bool mayRunProgram(const http::Request& request);

// The handler of the connection's request, whose header is complete; a
// static file comes through files.
WebObject* createWebObject(WebSelector& selector, ConnectionKey connection, FileCache& files);

}  // namespace websrv
