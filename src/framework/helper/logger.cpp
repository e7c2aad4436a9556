/*
 * Collects log messages with a uuid, function and level in a logger object, and writes framed text
 * blocks to the log output while tracing is on. The chainable setters fill the state under mutex_,
 * printOut() writes it, and cleanUp() empties it. logEntry() and write() bypass that state and
 * print at once. Output goes out at debug level, whatever level the logger has recorded.
 */
#include <viro/logger.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include <cxxabi.h>

#include "core/log_output.hpp"
#include "framework/helper/user_perceived_length.hpp"

namespace viro {

namespace {

// Process-wide switches, atomic so that they can be read without a logger's mutex. Tracing starts
// off and gates output only: the setters still collect messages meanwhile.
std::atomic<bool> traceOn{false};
std::atomic<bool> persistentStorage{false};

constexpr std::string_view kLocation = "Location: \t";
constexpr std::string_view kUuid = "UUID: \t\t";
constexpr std::string_view kMessage = "Message: \t";

// One output call: the items joined by one space, then a line feed.
void emit(std::initializer_list<std::string_view> items) {
    std::string line;
    bool first = true;
    for (auto item : items) {
        if (!first) line += ' ';
        line += item;
        first = false;
    }
    line += '\n';
    logOutput(LogLevel::debug, line);
}

}  // namespace

Logger::Logger(const std::type_info& owner) : classname_(className(owner)) {}

Logger::~Logger() = default;

std::string Logger::className(const std::type_info& cls) {
    int status = 0;
    // The demangler returns a malloc'd buffer, hence free as the deleter. "N4viro6LoggerE" becomes
    // "viro::Logger"; if demangling fails, the raw name is used.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(cls.name(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(cls.name());
}

// Reads no member state, so callers run it before taking the lock. A line without a sign still
// starts with the space.
std::string Logger::buildMessage(std::string_view text, LogLever level) const {
    std::string line;
    if (level == LogLever::warning) line += "\u26A0\uFE0F";
    if (level == LogLever::error) line += "\U0001F4A5";
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

Logger& Logger::message(std::string_view text) {
    std::lock_guard lock(mutex_);
    // The line feed is stored with the text because printOut() joins the messages without a
    // separator.
    messages_.push_back(std::string(text) + "\n");
    return *this;
}

Logger& Logger::withMessage(std::string_view text) { return message(text); }

Logger& Logger::warningMessage(std::string_view text) {
    auto line = buildMessage(text, LogLever::warning);
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(line));
    return *this;
}

Logger& Logger::errorMessage(std::string_view text) {
    auto line = buildMessage(text, LogLever::error);
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(line));
    return *this;
}

Logger& Logger::uuid(std::string_view identifier) {
    std::lock_guard lock(mutex_);
    uuid_ = std::string(identifier);
    return *this;
}

Logger& Logger::withUuid(std::string_view identifier) { return uuid(identifier); }

Logger& Logger::info(std::string_view function) {
    std::lock_guard lock(mutex_);
    function_ = std::string(function);
    logLevel_ = LogLever::info;
    return *this;
}

Logger& Logger::warning(std::string_view function) {
    std::lock_guard lock(mutex_);
    function_ = std::string(function);
    logLevel_ = LogLever::warning;
    return *this;
}

// Message, function and level change under one lock, so another thread cannot see only some of
// them. The text is stored without the sign that warningMessage() puts in front.
Logger& Logger::warning(std::string_view function, std::string_view message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::string(message) + "\n");
    function_ = std::string(function);
    logLevel_ = LogLever::warning;
    return *this;
}

Logger& Logger::error(std::string_view function, std::string_view message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::string(message) + "\n");
    function_ = std::string(function);
    logLevel_ = LogLever::error;
    return *this;
}

// Heads the block with the function passed in, not the stored function_. The messages stay
// collected, so a second call prints them again unless cleanUp() ran in between.
void Logger::printOut(std::string_view function) {
    if (!traceEnabled()) return;
    std::string name, lines;
    std::optional<std::string> identifier;
    {
        // State is copied under the lock and written after its release, so slow output does not
        // hold up threads that are adding messages.
        std::lock_guard lock(mutex_);
        name = classname_.value_or("");
        identifier = uuid_;
        for (const auto& m : messages_) lines += m;
    }
    // The view points into the local identifier, which outlives this call.
    writeBlock(name, function, identifier ? std::optional<std::string_view>(*identifier) : std::nullopt,
               std::nullopt);
    if (!lines.empty()) logOutput(LogLevel::debug, lines);
}

void Logger::cleanUp() {
    std::lock_guard lock(mutex_);
    // Swapping with an empty vector gives the memory back, which clear() would not do. The class
    // name and function keep their values.
    std::vector<std::string>().swap(messages_);
    uuid_.reset();
    logLevel_.reset();
}

// This getter and those below return copies, so the result stays valid while other threads change
// the logger.
std::optional<std::string> Logger::classname() const {
    std::lock_guard lock(mutex_);
    return classname_;
}

std::optional<std::string> Logger::uuid() const {
    std::lock_guard lock(mutex_);
    return uuid_;
}

std::vector<std::string> Logger::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::optional<LogLever> Logger::logLevel() const {
    std::lock_guard lock(mutex_);
    return logLevel_;
}

std::optional<std::string> Logger::function() const {
    std::lock_guard lock(mutex_);
    return function_;
}

bool Logger::cloudLoggerEnabled() const {
    std::lock_guard lock(mutex_);
    return cloudLoggerEnabled_;
}

void Logger::logEntry(const std::type_info& cls, std::string_view function, std::optional<std::string_view> uuid) {
    if (traceEnabled()) writeBlock(cls, function, uuid, std::nullopt);
}

void Logger::write(std::string_view message, bool printOut) {
    if (printOut && traceEnabled()) emit({message});
}

void Logger::setTraceEnabled(bool enabled) { traceOn.store(enabled); }

bool Logger::traceEnabled() { return traceOn.load(); }

void Logger::setPersistenStorageEnable(bool enabled) { persistentStorage.store(enabled); }

bool Logger::isPersistenStorageEnable() { return persistentStorage.load(); }

void Logger::writeBlock(const std::type_info& cls, std::string_view function, std::optional<std::string_view> uuid,
                        std::optional<std::string_view> message) {
    writeBlock(className(cls), function, uuid, message);
}

void Logger::writeBlock(const std::string& name, std::string_view function, std::optional<std::string_view> uuid,
                        std::optional<std::string_view> message) {
    const std::string place = name + " --> " + std::string(function);
    const std::size_t width = userPerceivedLength(std::string(kLocation) + place);
    // One of the two extra signs covers the space that emit() puts between label and place. A
    // measured width of 20 gives a rule of 22.
    const std::string rule(width + 2, '=');
    // emit() adds its own line feed, so this leaves two line breaks before the block.
    emit({"\n"});
    emit({rule});
    emit({kLocation, place});
    if (uuid) emit({kUuid, *uuid});
    emit({rule});
    if (message) emit({kMessage, *message});
}

}  // namespace viro
