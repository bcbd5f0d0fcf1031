#include "server/remcheck/custom_pool.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "platform/spawn.h"
#include "queues/qdialog.h"

namespace remcheck {

namespace {

constexpr int32_t kCustom = 15;
constexpr uint32_t kCustomType = 532;

bool debugOn() { return logEnabled(kDebug); }
void debug(const std::string& text) { log_message(text, kDebug); }

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

int64_t microseconds(const utime& t) { return int64_t{t.sec} * 1000000 + t.usec; }

utime fromMicroseconds(int64_t us) {
    return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The name of a check's definition: its string property customType.
std::string customTypeOf(const remcheck_conf& check) {
    auto it = check.properties.find(kCustomType);
    if (it == check.properties.end() || !it->second)
        throw errors::tql(6, "Property " + tql::propertyName(kCustomType) + " not found");
    std::string name;
    it->second->getString(name);
    return name;
}

// A text for a log line: control characters shown as "?".
std::string printable(std::string text) {
    for (char& c : text)
        if (isControl(static_cast<unsigned char>(c))) c = '?';
    return text;
}

}  // namespace

dbms::Return_NetCheck_Info_Data fetchDefinition(const std::string& name) {
    return queues::qdialog<queues::GET_NETCHECK_INFO>(name);
}

void checkHostArgument(const std::string& host) {
    bool fit = !host.empty() && host[0] != '-';
    // The command line is split as the Windows C run-time splits one, which
    // takes a double quote as quoting and drops it: "a\"b" would reach the
    // program as "ab", another host.
    for (unsigned char c : host)
        if (c == ' ' || c == '"' || isControl(c)) fit = false;
    if (!fit)
        throw error::EFatal("Host name \"" + printable(host) +
                            "\" is not passed to a custom check program");
}

io::ProcessDescription customCheckProcess(const remcheck_conf& check,
                                          const DefinitionSource& definitions) {
    if (check.service != kCustom)
        error::assertFail("Unknown service " + std::to_string(check.service));
    const std::string name = customTypeOf(check);
    checkHostArgument(check.host);
    const dbms::Return_NetCheck_Info_Data definition = definitions(name);
    // No program of its own: the command's first word names it.
    io::ProcessDescription desc("");
    desc.arguments = {definition.command, check.host};
    desc.stdinMode = io::ProcessDescription::PIPE;
    desc.stdoutMode = io::ProcessDescription::PIPE;
    desc.stderrToStdout = true;
    desc.priority = 0;
    desc.inheritEnvironment = false;
    for (const std::string& entry : platform::commandEnvironment()) {
        const std::size_t equals = entry.find('=');
        desc.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return desc;
}

int64_t customTimeout(int32_t alertIfAbove) {
    const double seconds = static_cast<double>(alertIfAbove) / 1000.0 + 10.0;
    const double whole = std::floor(seconds);
    return static_cast<int64_t>(whole) * 1000000 +
           static_cast<int64_t>(std::llround((seconds - whole) * 1e6));
}

int32_t leadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(kLimit, value * 10 + (text[i] - '0'));
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min(value, kLimit - 1));
}

// ---- SubProcess ----

CustomCheckPool::SubProcess::SubProcess(Loop& loop, const remcheck_conf& check,
                                        const DefinitionSource& definitions)
    : selector_(loop),
      doneTimer_(utime_never),
      process_(std::make_unique<io::Process>(customCheckProcess(check, definitions))) {
    stat_.ctime = utime_now().sec;
    stat_.check_id = check.id;
    stat_.result = 5;
    stat_.replytime = -1;
    stat_.attempts = 1;
    conf_ = check;
    try {
        customType_ = customTypeOf(check);
        selector_.add(process_.get(), this);
        selector_.add(&process_->stdoutStream(), this);
        const std::string pattern = definitions(customType_).result_pattern;
        if (debugOn())
            debug("Spawned Custom check " + customType_ + " with pattern \"" + pattern + "\"");
        if (int code = ::regcomp(&pattern_.regex, pattern.c_str(), REG_EXTENDED)) {
            char text[1024];
            ::regerror(code, &pattern_.regex, text, sizeof text);
            log_message(std::string("Error parsing regex: ") + text);
            // The check ends when the killed program's output and process
            // have ended, with the result it has: no line matched.
            try {
                process_->killGroup();
            } catch (const error::Exception&) {
            }
        } else {
            pattern_.compiled = true;
        }
    } catch (...) {
        // The program runs already: it must not outlive a check that was
        // never started as far as the pool knows.
        unregister();
        try {
            process_->killGroup();
        } catch (const error::Exception&) {
        }
        throw;
    }
}

CustomCheckPool::SubProcess::~SubProcess() {
    unregister();
    try {
        process_->killGroup();
    } catch (const error::Exception&) {
    }
}

void CustomCheckPool::SubProcess::unregister() {
    if (selector_.keyOf(&doneTimer_) != nullptr) selector_.remove(&doneTimer_);
    if (selector_.keyOf(process_.get()) != nullptr) selector_.remove(process_.get());
    if (!outputEnded_ && selector_.keyOf(&process_->stdoutStream()) != nullptr)
        selector_.remove(&process_->stdoutStream());
}

void CustomCheckPool::SubProcess::handleEvent(io::Selectable* ready) {
    if (ready == process_.get()) {
        if (debugOn()) debug("Custom sub process exited");
        exited_ = true;
        selector_.remove(process_.get());
    } else {
        readOutput();
    }
    checkDone();
}

void CustomCheckPool::SubProcess::checkDone() {
    if (!outputEnded_ || !exited_) return;
    if (debugOn()) debug("Check ready");
    doneTimer_.deadline = utime(0, 0);
}

void CustomCheckPool::SubProcess::endOutput() {
    if (debugOn()) debug("Custom process reported EOS");
    selector_.remove(&process_->stdoutStream());
    outputEnded_ = true;
}

void CustomCheckPool::SubProcess::readOutput() {
    io::PipeIStream& out = process_->stdoutStream();
    const char* data = nullptr;
    std::size_t count = 0;
    try {
        count = out.readBegin(data);
    } catch (const io::EEndOfStream&) {
        endOutput();
        return;
    } catch (const error::Exception& e) {
        // A pipe that fails gives no more output either.
        log_message("Reading the output of custom check " + idText(conf_.id) +
                    " failed: " + e.text());
        endOutput();
        return;
    }
    const std::string_view view(data, count);
    const std::size_t end = view.find('\n');
    if (end == std::string_view::npos || matched_) {
        if (!matched_) log_message("Warning: Custom check wrote very long line. Ignored.");
        out.readCommit(count);
        return;
    }
    std::string line(view.substr(0, end + 1));
    out.readCommit(end + 1);
    judge(std::move(line));
}

void CustomCheckPool::SubProcess::judge(std::string line) {
    if (debugOn()) debug("Checking \"" + line + "\"");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!pattern_.compiled) return;
    regmatch_t match[2];
    const int code = ::regexec(&pattern_.regex, line.c_str(), 2, match, 0);
    if (code == REG_NOMATCH) {
        log_message(customType_ + " : " + line);
        return;
    }
    if (code != 0) {
        log_message(customType_ + "!: " + line);
        log_message("kv_regexec returned error " + std::to_string(code));
        return;
    }
    log_message(customType_ + "*: " + line);
    // A pattern without a first subexpression, or one that took no part in
    // the match, gives no number: 0.
    int32_t number = 0;
    if (pattern_.regex.re_nsub >= 1 && match[1].rm_so >= 0)
        number =
            leadingNumber(line.substr(static_cast<std::size_t>(match[1].rm_so),
                                      static_cast<std::size_t>(match[1].rm_eo - match[1].rm_so)));
    stat_.replytime = number;
    if (conf_.alertIfAbove > 0 && number > conf_.alertIfAbove)
        stat_.result = 2;
    else if (conf_.warnIfAbove > 0 && number > conf_.warnIfAbove)
        stat_.result = 1;
    else
        stat_.result = 0;
    matched_ = true;
}

// ---- CustomCheckPool ----

CustomCheckPool::CustomCheckPool(Loop& loop, ResultSink& subscriber_,
                                 const control::Server_Configuration_Fields& config_,
                                 DefinitionSource definitions_)
    : selector(loop),
      subscriber(subscriber_),
      config(config_),
      definitions(std::move(definitions_)),
      poolTimer(utime_never) {
    selector.add(&poolTimer, this);
}

CustomCheckPool::~CustomCheckPool() {
    running.clear();
    if (selector.keyOf(&poolTimer) != nullptr) selector.remove(&poolTimer);
}

void CustomCheckPool::armTimer() {
    poolTimer.deadline =
        deadlines.empty() ? utime_never : fromMicroseconds(deadlines.begin()->first);
}

void CustomCheckPool::submit(const remcheck_conf& check) {
    spawnQueue.push_back(check);
    if (debugOn()) debug("Check " + idText(check.id) + " queued for execution");
    spawnNext();
}

void CustomCheckPool::spawnNext() {
    if (spawnQueue.empty()) return;
    const uint32_t limit = config.remcheck_limit_children;
    if (running.size() >= limit) {
        log_message("Limit of " + std::to_string(limit) +
                    " concurrent subprocesses reached. Delaying checks");
        return;
    }
    const remcheck_conf check = std::move(spawnQueue.front());
    spawnQueue.pop_front();
    const tql::id_t id = check.id;
    auto [place, fresh] = running.emplace(id, nullptr);
    if (!fresh) error::assertFail("Check " + idText(id) + " doubly spawned");
    if (debugOn()) debug("Inserted check " + idText(id) + " in process pool");
    try {
        place->second = std::make_unique<SubProcess>(selector, check, definitions);
    } catch (const error::Exception& e) {
        log_message("Cannot execute check " + idText(id) + ": " + e.text());
        running.erase(place);
        services::remcheck_stat stat;
        stat.ctime = utime_now().sec;
        stat.check_id = id;
        stat.result = 3;
        stat.replytime = -1;
        stat.attempts = 1;
        subscriber.check_returned(stat);
        return;
    }
    selector.add(&place->second->doneTimer(), this);
    deadlines.emplace(microseconds(utime_now()) + customTimeout(check.alertIfAbove), id);
    armTimer();
}

void CustomCheckPool::cancel(const tql::id_t& id) {
    if (auto it = running.find(id); it != running.end()) {
        running.erase(it);
        if (debugOn()) debug("Removed timed out check " + idText(id) + " from the process pool");
        spawnNext();
        return;
    }
    for (auto it = spawnQueue.begin(); it != spawnQueue.end(); ++it) {
        if (it->id == id) {
            spawnQueue.erase(it);
            if (debugOn()) debug("Removed timed out check " + idText(id) + " from the spawn queue");
            return;
        }
    }
    log_message("Cannot cancel check id " + idText(id) + " because it is not running");
}

void CustomCheckPool::timedOut() {
    if (deadlines.empty()) {
        armTimer();
        return;
    }
    const tql::id_t id = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    armTimer();
    if (debugOn()) debug("Registering timeout of check " + idText(id));
    cancel(id);
    subscriber.checkTimedOut(id);
}

void CustomCheckPool::handleEvent(io::Selectable* ready) {
    if (ready == &poolTimer) {
        timedOut();
        return;
    }
    auto it = running.begin();
    while (it != running.end() && static_cast<io::Selectable*>(&it->second->doneTimer()) != ready)
        ++it;
    if (it == running.end())
        error::assertFail("CustomCheckPool cannot find selectable pooled process");
    const tql::id_t id = it->first;
    subscriber.check_returned(it->second->stat());
    for (auto d = deadlines.begin(); d != deadlines.end(); ++d) {
        if (d->second == id) {
            deadlines.erase(d);
            break;
        }
    }
    armTimer();
    if (debugOn()) debug("Erased check " + idText(id) + " from process pool");
    running.erase(it);
    spawnNext();
}

}  // namespace remcheck
