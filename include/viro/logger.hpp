// The framework's diagnostic logger.
//
// Class-level operations write framed blocks to the log sink
// (viro/log_sink.hpp, level debug; standard error unless the host installed
// a sink of its own):
//
//   (empty line)
//   ==================================   one "=" more than the location line is long
//   Location: \t viro::TokenHandler --> saveToken()
//   UUID: \t\t 02BD63FE-8132-4863-B26D-67593293BFF4      (only where an identifier is given)
//   ==================================
//   Message: \t <message>                  (only where a message is given)
//
// where each line's items are joined by one space. Lengths count
// user-perceived characters, so non-ASCII names lengthen the rule by their
// character count, not their byte count.
//
// The framework's own log points (logEntry, write, printOut) stay silent unless
// a host switches the trace on with Logger::setTraceEnabled(true); nothing is
// ever written to a file or sent anywhere, and no log point carries a token or
// the client secret.
//
// An instance, created for one owner class, collects a record (message lines,
// function, level, identifier) through chained calls:
//
//   logger.info("handleURL(url:)").withUuid("...").withMessage("...");
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <viro/export.h>

namespace viro {

enum class LogLever : std::int64_t {
    verbose = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
};

class VIRO_EXPORT Logger {
public:
    // A logger for the class `owner` (for example typeid(TokenHandler)).
    explicit Logger(const std::type_info& owner);
    template <typename Owner>
    static Logger forClass() {
        return Logger(typeid(Owner));
    }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    // Record building; each returns this logger.
    Logger& message(std::string_view text);         // appends text + "\n"
    Logger& withMessage(std::string_view text);     // the same
    Logger& warningMessage(std::string_view text);  // appends "⚠️ " + text + "\n"
    Logger& errorMessage(std::string_view text);    // appends "💥 " + text + "\n"
    Logger& uuid(std::string_view identifier);
    Logger& withUuid(std::string_view identifier);  // the same
    Logger& info(std::string_view function);        // function; level info
    Logger& warning(std::string_view function);     // function; level warning
    // Appends message + "\n", then sets function and level warning.
    Logger& warning(std::string_view function, std::string_view message);
    // Appends message + "\n", then sets function and level error.
    Logger& error(std::string_view function, std::string_view message);
    // With the trace on, writes the record as a block (identifier line when
    // one is set) followed by its message lines; silent otherwise.
    void printOut(std::string_view function);

    // The record.
    std::optional<std::string> classname() const;
    std::optional<std::string> uuid() const;
    std::vector<std::string> messages() const;
    std::optional<LogLever> logLevel() const;
    std::optional<std::string> function() const;
    bool cloudLoggerEnabled() const;

    // Blocks naming the static type of `object`. `message` adds its line when
    // present, also when empty.
    template <typename T>
    static void log(const T& object, std::string_view function) {
        static_assert(std::is_class_v<T>, "Logger::log names the class of an object");
        (void)object;
        writeBlock(typeid(T), function, std::nullopt, std::nullopt);
    }
    template <typename T>
    static void log(const T& object, std::string_view function, std::optional<std::string_view> message) {
        static_assert(std::is_class_v<T>, "Logger::log names the class of an object");
        (void)object;
        writeBlock(typeid(T), function, std::nullopt, message);
    }
    template <typename T>
    static void log(const T& object, std::string_view function, std::optional<std::string_view> uuid,
                    std::optional<std::string_view> message) {
        static_assert(std::is_class_v<T>, "Logger::log names the class of an object");
        (void)object;
        writeBlock(typeid(T), function, uuid, message);
    }

    // The entry of a framework operation, with the fixed identifier of its log
    // point. With the trace on, writes the block with the identifier line;
    // silent otherwise. Given a class (typeid(X)), it names that class.
    static void logEntry(const std::type_info& cls, std::string_view function, std::optional<std::string_view> uuid);
    template <typename T>
    static void logEntry(const T& object, std::string_view function, std::optional<std::string_view> uuid) {
        static_assert(std::is_class_v<T>, "Logger::logEntry names the class of an object");
        (void)object;
        logEntry(typeid(T), function, uuid);
    }

    // A framework message. With the trace on and printOut true, writes it as
    // one line; silent otherwise.
    static void write(std::string_view message, bool printOut = true);

    // Switches the output of logEntry, write and printOut; off by default.
    static void setTraceEnabled(bool enabled);
    static bool traceEnabled();

    // Stored for hosts; nothing consults it. False by default.
    static void setPersistenStorageEnable(bool enabled);
    static bool isPersistenStorageEnable();

    // The name the logger shows for a class: its qualified C++ name, e.g.
    // "viro::TokenHandler".
    static std::string className(const std::type_info& cls);

private:
    static void writeBlock(const std::type_info& cls, std::string_view function, std::optional<std::string_view> uuid,
                           std::optional<std::string_view> message);
    VIRO_HIDDEN static void writeBlock(const std::string& name, std::string_view function,
                                       std::optional<std::string_view> uuid, std::optional<std::string_view> message);
    VIRO_HIDDEN std::string buildMessage(std::string_view text, LogLever level) const;
    VIRO_HIDDEN void cleanUp();

    mutable std::mutex mutex_;
    std::optional<std::string> classname_;
    std::optional<std::string> uuid_;
    std::vector<std::string> messages_;
    std::optional<LogLever> logLevel_;
    std::optional<std::string> function_;
    bool cloudLoggerEnabled_ = false;
};

}  // namespace viro
