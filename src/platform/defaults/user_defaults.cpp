#include "platform/defaults/user_defaults.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/fs/data_file.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "base/json/json.h"
#include "base/log/logger.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view dataMember = "$data";

const base::Logger& logger() {
    static const base::Logger log("org.vantoril", "UserDefaults");
    return log;
}

std::string hexString(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
    return out;
}

std::optional<std::vector<std::uint8_t>> bytesFromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool isDataValue(const Value& value) {
    const Value* hex = value.find(dataMember);
    return value.size() == 1 && hex && hex->isString();
}

// Reads the settings object; nothing when the file does not exist. A link
// at the name (a dotfile manager keeps the file elsewhere) is read through;
// what it points to must be a regular file within the limit.
std::optional<Value::Object> readSettings(const fs::path& file) {
    std::optional<std::string> text;
    try {
        text = base::fs::readDataFile(file, UserDefaults::maxFileSize);
    } catch (const base::fs::FileTooLargeError&) {
        throw std::runtime_error("the settings file is too large");
    } catch (const base::fs::FileError&) {
        throw std::runtime_error("the settings file is not a regular file that can be read");
    }
    if (!text) return std::nullopt;
    Value value = base::json::parse(*text);
    if (!value.isObject()) throw std::runtime_error("the settings file does not hold an object");
    return std::move(value.asObject());
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    try {
        if (auto value = readSettings(file_)) values_ = std::move(*value);
    } catch (const base::fs::DataFileLinkError& error) {
        // What the link points to is the user's: never moved, and never
        // replaced by the defaults in this run.
        loadError_ = error.what();
        unreadLink_ = true;
        logger().error("Settings file {} is not read: {}", file_.string(), error.what());
    } catch (const std::exception& error) {
        loadError_ = error.what();
        logger().error("Settings file {} is unreadable and is kept aside: {}", file_.string(), error.what());
        // Moved at once, so the application can say where it went before
        // anything is written; when that fails the first write tries again.
        try {
            setAsideLocked();
        } catch (const std::exception& moveError) {
            logger().error("Could not keep the unreadable settings file aside: {}", moveError.what());
        }
    }
}

fs::path UserDefaults::standardFile(const base::fs::Environment& env) {
    return base::fs::configHome(env) / "Vantoril" / "defaults.json";
}

fs::path UserDefaults::suiteFile(std::string_view suiteName, const base::fs::Environment& env) {
    bool valid = !suiteName.empty() && suiteName.size() <= 128 && suiteName.front() != '.';
    for (char c : suiteName)
        valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-');
    if (!valid) throw std::invalid_argument("invalid settings suite name: " + std::string(suiteName));
    return base::fs::configHome(env) / "Vantoril" / (std::string(suiteName) + ".json");
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || it->second.isNull()) return std::nullopt;
    return it->second;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->isString()) return std::nullopt;
    return value->asString();
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(std::string_view key) const {
    auto value = object(key);
    if (!value || !isDataValue(*value)) return std::nullopt;
    return bytesFromHex(value->find(dataMember)->asString());
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->isArray()) return std::nullopt;
    std::vector<std::string> strings;
    for (const Value& item : value->asArray()) {
        if (!item.isString()) return std::nullopt;
        strings.push_back(item.asString());
    }
    return strings;
}

bool UserDefaults::boolean(std::string_view key) const {
    auto value = object(key);
    return value && value->isBool() && value->asBool();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    // The parser keeps non-negative integers unsigned; those above the
    // signed range do not fit.
    if (value->kind() == Value::Kind::unsignedInteger) {
        if (value->asUInt64() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value->asUInt64());
    }
    if (value->kind() != Value::Kind::integer) return std::nullopt;
    return value->asInt64();
}

void UserDefaults::setObject(std::string_view key, Value value) {
    store(key, value.isNull() ? std::nullopt : std::optional<Value>(std::move(value)));
}
void UserDefaults::setString(std::string_view key, std::string_view value) { store(key, Value(std::string(value))); }
void UserDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& value) {
    store(key, Value(Value::Object{{std::string(dataMember), Value(hexString(value))}}));
}
void UserDefaults::setStringArray(std::string_view key, const std::vector<std::string>& value) {
    store(key, Value(Value::Array(value.begin(), value.end())));
}
void UserDefaults::setBool(std::string_view key, bool value) { store(key, Value::boolean(value)); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) { store(key, Value::integer(value)); }
void UserDefaults::remove(std::string_view key) { store(key, std::nullopt); }

std::optional<fs::path> UserDefaults::setAsideFile() const {
    std::lock_guard lock(mutex_);
    if (setAside_ && setAside_->empty()) return std::nullopt;  // gone before it could be moved
    return setAside_;
}

std::optional<std::string> UserDefaults::loadError() const {
    std::lock_guard lock(mutex_);
    return loadError_;
}

std::optional<std::string> UserDefaults::writeFailure() const {
    std::lock_guard lock(mutex_);
    if (!writeError_) return std::nullopt;
    return base::describe(writeError_);
}

std::exception_ptr UserDefaults::writeError() const {
    std::lock_guard lock(mutex_);
    return writeError_;
}

void UserDefaults::setWriteObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    writeObserver_ = std::move(observer);
}

void UserDefaults::store(std::string_view key, std::optional<Value> value) {
    // The file is small and local; writing under the lock keeps the file in
    // the order of the changes. Write failures are kept and logged, never
    // thrown.
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        if (value)
            values_.insert_or_assign(std::string(key), std::move(*value));
        else if (auto it = values_.find(key); it != values_.end())
            values_.erase(it);
        const std::optional<std::string> failedBefore =
            writeError_ ? std::optional(base::describe(writeError_)) : std::nullopt;
        std::optional<std::string> failed;
        bool keptAside = false;
        try {
            keptAside = persistLocked();
            writeError_ = nullptr;
        } catch (const std::exception& error) {
            logger().error("Could not write settings file {}: {}", file_.string(), error.what());
            writeError_ = std::current_exception();
            failed = error.what();
        }
        // A failure told otherwise (a link mended since) is news too.
        if (failedBefore != failed || keptAside) observer = writeObserver_;
    }
    if (observer) observer();
}

void UserDefaults::setAsideLocked() {
    if (!loadError_ || unreadLink_ || setAside_) return;
    // The file where the damage is: a link's target, kept beside it; else
    // whatever stands at our name.
    std::optional<fs::path> aside = base::fs::setAsideDataFile(file_);
    setAside_ = aside.value_or(fs::path());
    if (aside) logger().warning("Moved the unreadable settings file aside to {}", aside->string());
}

bool UserDefaults::persistLocked() {
    // Tells how the link stands now: mended or not, the file is read only
    // at the next start.
    if (unreadLink_) throw base::fs::DataFileNotReadError(file_);
    setAsideLocked();
    base::fs::createDirectories(file_.parent_path());
    // Members go out in the map's byte order of keys, as before; slashes stay
    // unescaped so hand-edited paths read as written.
    const base::json::EncodeOptions options{.prettyPrinted = true, .withoutEscapingSlashes = true};
    std::optional<fs::path> aside =
        base::fs::writeDataFile(file_, base::json::encode(Value(values_), options), {}, setAside_.has_value());
    if (!aside) return false;
    logger().warning("Kept what stood in the place of the settings file aside as {}", aside->string());
    keptAsideAtSave_ = std::move(aside);
    return true;
}

std::optional<fs::path> UserDefaults::takeKeptAsideAtSave() {
    std::lock_guard lock(mutex_);
    return std::exchange(keptAsideAtSave_, std::nullopt);
}

}  // namespace platform
