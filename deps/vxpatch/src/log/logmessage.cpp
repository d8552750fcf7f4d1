#include "logmessage.h"

#include "logbase.h"

#include <atomic>
// The clock and the date types only: the streaming parts of Boost.Date_Time and
// Boost.Format bring in the standard streams, whose start-up every program that
// links the patcher would pay for.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vxpatch {

namespace {

std::atomic<int> g_threshold{LOG_DEVELOP};

std::mutex &fatalHandlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void()> &fatalHandler()
{
    static std::function<void()> handler;
    return handler;
}

[[noreturn]] void endProcess()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(fatalHandlerMutex());
        handler = fatalHandler();
    }
    if (handler)
        handler();
    std::exit(1);
}

const char *const kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};

} // namespace

const char *LogLevelName(int level)
{
    return level >= LOG_CRITICAL && level <= LOG_DEVELOP ? kLevelNames[level] : "";
}

std::string FormatLogTimestamp(const boost::posix_time::ptime &time)
{
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    char text[64];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.", int(date.year()),
                               int(date.month()), int(date.day()), int(clock.hours()), int(clock.minutes()),
                               int(clock.seconds()));
    const int64_t micros = clock.total_microseconds() % 1000000;
    if (micros != 0)
        length += std::snprintf(text + length, sizeof text - size_t(length), "%06" PRId64, micros);
    std::string result(text, size_t(length));
    result.resize(26, ' ');
    return result;
}

namespace {

// `text` left-aligned in a field of at least `width` characters.
void appendPadded(std::string &to, const std::string &text, size_t width)
{
    to += text;
    if (text.size() < width)
        to.append(width - text.size(), ' ');
}

} // namespace

std::string FormatLogLine(const std::string &message, int level, const std::string &category, uint64_t id,
                          const boost::posix_time::ptime &time)
{
    const std::string idText = id == 0 ? std::string() : std::to_string(id);
    std::string prefix = FormatLogTimestamp(time);
    prefix += '|';
    appendPadded(prefix, LogLevelName(level), 8);
    prefix += '|';
    appendPadded(prefix, category, 14);
    prefix += '|';
    appendPadded(prefix, idText, 3);
    prefix += '|';
    std::string line = prefix;
    line.reserve(prefix.size() + message.size());
    // Continuation lines start under the message, not under the timestamp.
    const std::string indent(prefix.size(), ' ');
    for (char c : message) {
        line += c;
        if (c == '\n')
            line += indent;
    }
    return line;
}

void SetLogThreshold(int level)
{
    g_threshold = level;
}

int LogThreshold()
{
    return g_threshold;
}

void SetLogFatalHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(fatalHandlerMutex());
    fatalHandler() = std::move(handler);
}

void LogMessage(const std::string &message, int level, const std::string &category, uint64_t id)
{
    if (level < LOG_CRITICAL || level > LOG_DEVELOP)
        LogCritical("Assertion \"level >= LOG_CRITICAL && level <= LOG_DEVELOP\" failed in LogMessage; ");
    if (level <= g_threshold) {
        const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
        const std::string line = FormatLogLine(message, level, category, id, now);
        if (!line.empty())
            DispatchLogLine(message, level, category, id, FormatLogTimestamp(now), line);
    }
    if (level == LOG_CRITICAL)
        endProcess();
}

void LogCritical(const std::string &message)
{
    LogMessage(message, LOG_CRITICAL, std::string(), 0);
    // LogMessage does not return for CRITICAL; this keeps the compiler informed.
    std::exit(1);
}

} // namespace vxpatch
