#include "websrv/error_web_object.h"

#include "common/errors.h"
#include "websrv/logger.h"

namespace websrv {

namespace {

const char* const kSupportAddress = "support@kelvun.com";

}  // namespace

std::string ErrorWebObject::page(uint32_t status, const std::string& message) {
    const std::string text = http::statusText(status);
    const std::string lines[] = {
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">",
        "<html>",
        "<head>",
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
        "<title>" + text + "</title>",
        "</head>",
        "<body>",
        "<div style=\"background-image: url('blue_line.png'); background-repeat: repeat;\">",
        "<img src=\"top-right.png\" align=\"right\" alt=\"Quorvane\">",
        "<br>",
        "<b>&nbsp;" + text + "</b>",
        "<br><br><br>",
        "</div>",
        "<p>",
        "An error occured while handling your request. The error was:",
        "</p>",
        "<table>",
        "<tr><td><b>",
        text + "<br>",
        http::htmlEscape(message) + "<br>",
        "</b></td></tr>",
        "</table>",
        "<p>",
        std::string(
            "If you believe this to be an error in Kelvun, please contact: <a href=\"mailto:") +
            kSupportAddress + "\">" + kSupportAddress + "</a>",
        "<p>",
        "<hr>",
        "<h5 align=\"right\">" + http::productFooter() + " &nbsp;</h5>",
        "</body>",
        "</html>",
    };
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

ErrorWebObject::ErrorWebObject(uint32_t status, const std::string& message, WebSelector& selector,
                               ConnectionKey connection)
    : WebObject(selector, connection) {
    http::Response& r = conn().response;
    r.setStatus(status);
    if (status != 404) r.keepAlive = false;
    r.addHeader("Content-Type", "text/html");
    sourceBuffer = page(status, message);
    r.putData(sourceBuffer);
    sourceBuffer.clear();
    r.endData();
    r.getData(clientBuffer);
    addSelectable(&conn().socket.output());
    sendRegistered_ = true;
}

ErrorWebObject::~ErrorWebObject() {
    if (sendRegistered_) removeSelectable(&conn().socket.output());
}

void ErrorWebObject::handle(io::Selectable* s) {
    io::Socket_OStream& out = conn().socket.output();
    if (s != &out) error::assertFail("ErrorWebObject::handle called with " + s->name());
    if (flushing_) {
        if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " flush complete");
        done = true;
        removeSelectable(&out);
        sendRegistered_ = false;
    } else if (!clientBuffer.empty()) {
        sendSome();
    } else {
        if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " flushing");
        flushing_ = true;
    }
}

}  // namespace websrv
