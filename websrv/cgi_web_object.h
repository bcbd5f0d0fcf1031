// The answer of a request for a CGI program: the program runs as a child
// with the CGI/1.1 environment; the request body goes to its standard input,
// its standard output is read as CGI header and body, its standard error
// goes to the log. Each direction holds at most one stream buffer in flight:
// the program's output is not read while formatted bytes wait for the
// client, and the client is not read while a write to the program is
// outstanding.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "io/process.h"
#include "websrv/web_object.h"

namespace websrv {

using Environment = std::map<std::string, std::string>;

// KELVUN_REMOTE_UID of a client of this host whose socket's owner the
// kernel could not tell at the accept (it had closed its socket already).
inline constexpr const char* kUnknownRemoteUid = "unknown";

// The CGI variables of the connection's request. The program sees these and,
// of the server's own environment, only PATH, TZ, LANG, LC_* and KELVUN_*.
// KELVUN_REMOTE_UID: for a client of this host, the uid that owned its
// socket at the accept, or kUnknownRemoteUid; none for one of another host.
Environment createEnvars(connection_t& connection);

class CGIWebObject : public WebObject {
  public:
    CGIWebObject(const std::string& name, const Environment& environment, WebSelector& selector,
                 ConnectionKey connection);
    ~CGIWebObject() override;
    void handle(io::Selectable* s) override;
    // Ends the program and whatever it started in its process group.
    void timedOut() override;
    bool waitsForClient() const override { return inputRegistered_; }

  private:
    void updateSelectables();
    void add(io::Selectable* s, bool& flag);
    void remove(io::Selectable* s, bool& flag);
    void onStdout();
    void onStdin();
    void onStderr();
    // A read of the program's standard error: its lines, each cut as a
    // client's text is quoted; a line goes to the log once its end is read
    // (or the program's standard error ends), however many reads it took.
    void takeStandardError(std::string_view text);
    void endStandardErrorLine();
    void onSend();
    void onReceive();
    void letGoOfInput();
    // The client's end while the program works with the whole request: a
    // reset, or more bytes sent ahead of the answer than the server keeps,
    // raises (the connection and the program end); an end of input marks
    // the connection (its answer is still written).
    void onWatch();
    // Ends the program and its group (nothing when it was reaped).
    void endProgram();

    std::unique_ptr<io::Process> process_;
    bool inputRegistered_ = false;
    // The client is read only to learn that it hung up, once the whole
    // request is in and the program still answers; not once it has ended
    // its sending side.
    bool watchRegistered_ = false;
    bool watchGivenUp_ = false;
    bool sendRegistered_ = false;
    bool stdinRegistered_ = false;
    bool stdoutRegistered_ = false;
    bool stderrRegistered_ = false;
    // The line of the program's standard error being read: its first bytes
    // as the log quotes them, and how many more it had.
    std::string errorLine_;
    std::size_t errorLineCut_ = 0;
    bool stdinOpen_ = true;
    bool outputOpen_ = true;
    bool cgiHeaderParsed_ = false;
    bool flushing_ = false;
    std::string programBuffer_;
    bool stdinBusy_ = false;
    http::HeaderMap cgiHeaders_;
    std::string lastFieldName_;
};

}  // namespace websrv
