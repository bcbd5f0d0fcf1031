#include "websrv/web_object.h"

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "common/text_parse.h"
#include "io/exceptions.h"
#include "platform/web_host.h"
#include "websrv/cgi_web_object.h"
#include "websrv/config.h"
#include "websrv/connection_loop.h"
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

FileWebObject::FileWebObject(const std::string& fileName, FileCache& files, WebSelector& selector,
                             ConnectionKey connection)
    : WebObject(selector, connection), fileName_(fileName), served_(files.open(fileName)) {
    conn().response.addHeader("Content-Type", http::mimeType(fileName));
    conn().response.addHeader("Last-Modified", served_.lastModified);
    // The length is known: no chunk framing, and the head and the body can
    // leave together.
    fileBytesLeft_ = served_.size;
    conn().response.setContentLength(served_.size);
}

void FileWebObject::start() {
    char* space = nullptr;
    if (conn().socket.output().writeBegin(space) == io::Socket_OStream::kBufferSize) {
        sendDirectly();
        return;
    }
    addSelectable(&conn().socket.output());
    sendRegistered_ = true;
}

FileWebObject::~FileWebObject() {
    if (sendRegistered_) removeSelectable(&conn().socket.output());
    if (fileRegistered_) removeSelectable(&file_->stream());
}

void FileWebObject::openStream(uint64_t offset) {
    // The same open file as the head described, not the path again, which
    // may name another by now.
    const int fd = platform::duplicateHandle(served_.file->fd);
    if (fd < 0) error::throwWindowsError(errno, "Unable to open file: " + fileName_);
    file_ = std::make_unique<io::File>(fileName_, fd, offset);
}

void FileWebObject::sendDirectly() {
    direct_ = false;
    io::Socket_OStream& out = conn().socket.output();
    std::string head;
    conn().response.getData(head);
    char* space = nullptr;
    // Only an idle stream: bytes still in its buffer would come after ours.
    const bool idle = out.writeBegin(space) == io::Socket_OStream::kBufferSize;
    const int socket = conn().socket.socket;
    std::size_t headSent = 0;
    uint64_t fileSent = 0;
    if (idle && served_.contents != nullptr) {
        // A small file known whole: head and body in one write.
        const std::string& body = *served_.contents;
        const platform::IoResult r =
            platform::sendTwo(socket, head.data(), head.size(), body.data(), body.size());
        if (r.error != 0 && r.error != EAGAIN)
            error::throwWindowsError(r.error, "Unable to send to " + conn().peer());
        if (r.error == 0) {
            headSent = std::min(r.count, head.size());
            fileSent = r.count - headSent;
        }
    } else if (idle) {
        const platform::IoResult h = fileBytesLeft_ > 0
                                         ? platform::sendMore(socket, head.data(), head.size())
                                         : platform::sendSome(socket, head.data(), head.size());
        if (h.error != 0 && h.error != EAGAIN)
            error::throwWindowsError(h.error, "Unable to send to " + conn().peer());
        if (h.error == 0) headSent = h.count;
        while (headSent == head.size() && fileSent < fileBytesLeft_) {
            const platform::IoResult f =
                platform::sendFileAt(socket, served_.file->fd, fileSent,
                                     static_cast<std::size_t>(fileBytesLeft_ - fileSent));
            if (f.error == EAGAIN) break;
            if (f.error != 0)
                error::throwWindowsError(f.error, "Unable to send to " + conn().peer());
            // The file got shorter than its head said: the answer cannot be
            // finished, and the connection must not carry another.
            if (f.count == 0) {
                conn().response.keepAlive = false;
                fileBytesLeft_ = fileSent;
                break;
            }
            fileSent += f.count;
        }
    }
    if (logs(logger::DEBUG))
        log(logger::DEBUG, "ID: " + id() + " sent directly: " + std::to_string(headSent) + " + " +
                               std::to_string(fileSent) + " bytes");
    fileBytesLeft_ -= fileSent;
    if (headSent == head.size() && fileBytesLeft_ == 0) {
        done = true;
        if (sendRegistered_) removeSelectable(&out);
        sendRegistered_ = false;
        moreFileData_ = false;
        return;
    }
    // What the system did not take goes the buffered way: the rest of the
    // head, then the file from where the direct send stopped.
    clientBuffer = head.substr(headSent);
    if (fileBytesLeft_ > 0) {
        openStream(fileSent);
    } else {
        moreFileData_ = false;
    }
    if (clientBuffer.empty()) {
        if (sendRegistered_) removeSelectable(&out);
        sendRegistered_ = false;
        addSelectable(&file_->stream());
        fileRegistered_ = true;
    } else if (!sendRegistered_) {
        addSelectable(&out);
        sendRegistered_ = true;
    }
}

void FileWebObject::readFile() {
    io::Socket_OStream& out = conn().socket.output();
    bool ended = false;
    try {
        const char* data = nullptr;
        const std::size_t n = file_->stream().readBegin(data);
        // Never more than the head announced, should the file have grown.
        const std::size_t taken = static_cast<std::size_t>(std::min<uint64_t>(n, fileBytesLeft_));
        sourceBuffer.append(data, taken);
        fileBytesLeft_ -= taken;
        file_->stream().readCommit(n);
        ended = fileBytesLeft_ == 0;
    } catch (const io::EEndOfStream&) {
        // Shorter than announced: the connection ends with this answer.
        if (fileBytesLeft_ > 0) conn().response.keepAlive = false;
        ended = true;
    }
    if (!sourceBuffer.empty()) conn().response.putData(std::move(sourceBuffer));
    sourceBuffer.clear();
    if (ended) {
        conn().response.endData();
        moreFileData_ = false;
    }
    conn().response.getData(clientBuffer);
    removeSelectable(&file_->stream());
    fileRegistered_ = false;
    addSelectable(&out);
    sendRegistered_ = true;
}

void FileWebObject::handle(io::Selectable* s) {
    io::Socket_OStream& out = conn().socket.output();
    if (file_ != nullptr && s == &file_->stream()) {
        readFile();
    } else if (s == &out) {
        if (direct_) {
            sendDirectly();
            return;
        }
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
                    addSelectable(&file_->stream());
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

bool mayRunProgram(const http::Request& request) {
    const std::string& path = request.url().path;
    const std::string_view name = path == "/" ? std::string_view(config.index_file) : path;
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == config.cgi_ext;
}

WebObject* createWebObject(WebSelector& selector, ConnectionKey connection, FileCache& files) {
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
        logForClient(
            logger::WARNING, c.sharer,
            "Client: " + c.peer() + " requested invalid filename: " + http::clientText(name));
        return new ErrorWebObject(403, "Access denied to: " + name, selector, connection);
    }
    // Split at "." into non-empty pieces, the extension is the last of
    // several: a valid name has at most one ".", so it is the text after a
    // dot that has text on both sides.
    const std::size_t dot = name.find('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const http::Method method = c.request.method();
    if (method != http::Method::GET && method != http::Method::POST) {
        logForClient(logger::WARNING, c.sharer,
                     "Client sent unimplemented request type: " + http::methodName(method));
        return new ErrorWebObject(501,
                                  "Your client sent a request this server hasn't implemented: " +
                                      http::methodName(method),
                                  selector, connection);
    }
    try {
        if (hasExtension && name.compare(dot + 1, std::string::npos, config.cgi_ext) == 0) {
            // A program learns its body's length from CONTENT_LENGTH alone;
            // a chunked body would have to be held whole to give it one.
            if (c.request.chunked()) {
                logForClient(
                    logger::WARNING, c.sharer,
                    "Client: " + c.peer() + " sent a chunked body to " + http::clientText(name));
                return new ErrorWebObject(411, "A request to a program needs a Content-Length",
                                          selector, connection);
            }
            return new CGIWebObject(name, createEnvars(c), selector, connection);
        }
        return new FileWebObject(config.html_dir + name, files, selector, connection);
    } catch (const error::EFileNotFoundError& e) {
        logForClient(logger::WARNING, c.sharer, "File not found: " + http::clientText(name));
        return new ErrorWebObject(404, e.text(), selector, connection);
    } catch (const error::Exception& e) {
        // The error quotes the path the client asked for: it is capped, and
        // cut, as the client's other lines are.
        logForClient(logger::WARNING, c.sharer,
                     "I/O error handling request: " + http::clientText(e.text()));
        return new ErrorWebObject(500, e.text(), selector, connection);
    }
}

}  // namespace websrv
