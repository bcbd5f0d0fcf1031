#include "websrv/web_object.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text_parse.h"
#include "io/exceptions.h"
#include "websrv/cgi_web_object.h"
#include "websrv/config.h"
#include "websrv/error_web_object.h"
#include "websrv/logger.h"
#include "websrv/mime_types.h"

namespace websrv {

WebObject::WebObject(WebSelector& selector, ConnectionKey connection)
    : connection_(connection), selector_(&selector) {
    // A request refused before its request line was complete answers as
    // HTTP/1.1.
    if (conn().request.requestLineRead()) conn().response.setVersion(conn().request.version());
    conn().response.keepAlive = conn().request.keepAlive();
}

WebObject::~WebObject() {
    if (!selectables.empty()) error::assertFail("WebObject holds selectables on destruction");
}

std::string WebObject::excerpt(const std::string& buffer) {
    return buffer.size() >= 20 ? buffer.substr(0, 17) + "..." : buffer;
}

void WebObject::addSelectable(io::Selectable* s) {
    selectables.push_back(s);
    selector_->add(s, connection_);
}

void WebObject::removeSelectable(io::Selectable* s) {
    selectables.erase(std::remove(selectables.begin(), selectables.end(), s), selectables.end());
    selector_->remove(s);
}

void WebObject::sendSome() {
    if (logs(logger::DEBUG))
        log(logger::DEBUG, "ID: " + id() + " sending: " + excerpt(clientBuffer));
    char* space = nullptr;
    const std::size_t room = conn().socket.output().writeBegin(space);
    if (clientBuffer.empty()) return;
    const std::size_t n = std::min(room, clientBuffer.size());
    std::copy_n(clientBuffer.data(), n, space);
    conn().socket.output().writeCommit(n);
    clientBuffer.erase(0, n);
    // What waits for a slow client is mostly a few bytes of framing: the
    // block that held the whole chunk goes back at once.
    if (clientBuffer.size() < 256) clientBuffer.shrink_to_fit();
}

// ---- FileWebObject ----

FileWebObject::FileWebObject(const std::string& fileName, WebSelector& selector,
                             ConnectionKey connection)
    : WebObject(selector, connection), file_(fileName, 0) {
    conn().response.addHeader("Content-Type", http::mimeType(fileName));
    conn().response.addHeader("Last-Modified",
                              http::gmtDate(static_cast<int64_t>(file_.modificationTime)));
    addSelectable(&file_.stream());
}

FileWebObject::~FileWebObject() {
    if (sendRegistered_) removeSelectable(&conn().socket.output());
    if (fileRegistered_) removeSelectable(&file_.stream());
}

void FileWebObject::handle(io::Selectable* s) {
    io::Socket_OStream& out = conn().socket.output();
    if (s == &file_.stream()) {
        try {
            const char* data = nullptr;
            const std::size_t n = file_.stream().readBegin(data);
            sourceBuffer.append(data, n);
            file_.stream().readCommit(n);
        } catch (const io::EEndOfStream&) {
            conn().response.endData();
            moreFileData_ = false;
        }
        if (moreFileData_) conn().response.putData(std::move(sourceBuffer));
        sourceBuffer.clear();
        conn().response.getData(clientBuffer);
        removeSelectable(&file_.stream());
        fileRegistered_ = false;
        addSelectable(&out);
        sendRegistered_ = true;
    } else if (s == &out) {
        if (flushing_) {
            if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " flush complete");
            done = true;
            removeSelectable(&out);
            sendRegistered_ = false;
            return;
        }
        sendSome();
        if (clientBuffer.empty()) {
            if (moreFileData_) {
                removeSelectable(&out);
                sendRegistered_ = false;
                if (!fileRegistered_) {
                    addSelectable(&file_.stream());
                    fileRegistered_ = true;
                }
            } else {
                if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " flushing");
                flushing_ = true;
            }
        }
    } else {
        throw error::EFatal("Unable to handle " + s->name() + " in FileWebObject");
    }
}

// ---- dispatch ----

bool isValidFilename(const std::string& name) {
    static const std::string allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890-_.";
    if (name.find_first_not_of(allowed) != std::string::npos) return false;
    return std::count(name.begin(), name.end(), '.') <= 1;
}

WebObject* createWebObject(WebSelector& selector, ConnectionKey connection) {
    connection_t& c = **connection;
    std::string name = c.request.url().path;
    if (name.empty()) error::assertFail("Trying to create webobject from empty path");
    if (name == "/") name = config.index_file;
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size()
                                                                   : name.find_first_not_of('/'));
    if (logs(logger::DEBUG))
        log(logger::DEBUG, "New request on connection ID " + std::to_string(c.id) + ": " +
                               c.request.methodText() + " " + name);
    if (!isValidFilename(name)) {
        log(logger::WARNING, "Client: " + c.peer() + " requested invalid filename: " + name);
        return new ErrorWebObject(403, "Access denied to: " + name, selector, connection);
    }
    const std::vector<std::string> parts = splitToList(name, '.', false);
    const bool hasExtension = parts.size() > 1;
    const http::Method method = c.request.method();
    if (method != http::Method::GET && method != http::Method::POST) {
        log(logger::WARNING, "Client sent unimplemented request type: " + http::methodName(method));
        return new ErrorWebObject(501,
                                  "Your client sent a request this server hasn't implemented: " +
                                      http::methodName(method),
                                  selector, connection);
    }
    try {
        if (hasExtension && parts.back() == config.cgi_ext)
            return new CGIWebObject(name, createEnvars(c), selector, connection);
        return new FileWebObject(config.html_dir + name, selector, connection);
    } catch (const error::EFileNotFoundError& e) {
        log(logger::WARNING, "File not found: " + name);
        return new ErrorWebObject(404, e.text(), selector, connection);
    } catch (const error::Exception& e) {
        log(logger::WARNING, "I/O error handling request: " + e.text());
        return new ErrorWebObject(500, e.text(), selector, connection);
    }
}

}  // namespace websrv
