#pragma once
// User defaults: key -> Value settings kept in one file ($XDG_CONFIG_HOME/fablemark/defaults.json by default),
// with a volatile registration layer under them. Safe from any thread. Every change is written at once,
// atomically (a reader sees the old file or the new one), unless writes are being coalesced (CoalescedWrites):
// then the changes are written together, once, when that ends. Storing a value equal to the stored one is no
// change. synchronize() writes again if a write failed.
//
// File format: JSON; values JSON cannot hold are tagged objects with one key: {"$data": "<base64>"},
// {"$date": <seconds since 2001>}, {"$real": "nan" | "inf" | "-inf"}, and {"$dict": [[key, value], ...]} for a
// dictionary with a non-string key or a key starting with "$". Every kind of Value but objects round-trips.
// A file that cannot be read as such is moved aside to "<file>.corrupt" rather than overwritten.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm {

class UserDefaults {
public:
    // The application's defaults in the standard file.
    static UserDefaults& standardUserDefaults();
    static std::string standardFilePath();

    // Defaults kept in the given file (loaded now if it exists).
    explicit UserDefaults(std::string filePath);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The stored value, else the registered one, else null.
    Value objectForKey(const std::string& key) const;
    // Typed reads: numbers convert; strings are read as the platform reads them ("YES"/"true"/a number for
    // bools, the leading number for numbers); anything else (missing keys included) reads 0 / NO / "".
    bool boolForKey(const std::string& key) const;
    int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    // The string, or a number's text; "" otherwise.
    std::string stringForKey(const std::string& key) const;

    // Stores the value (null removes the key). Values holding objects cannot be stored: answers false.
    bool setObject(const Value& value, const std::string& key);
    void setBool(bool value, const std::string& key) { setObject(Value(value), key); }
    void setInteger(int64_t value, const std::string& key) { setObject(Value(value), key); }
    void setDouble(double value, const std::string& key) { setObject(Value(value), key); }
    void removeObjectForKey(const std::string& key);

    // The volatile layer read under the stored values; not written to the file.
    void registerDefaults(const Value::Dictionary& defaults);

    // The stored keys, in the order they were first stored.
    std::vector<std::string> allKeys() const;
    // Registered and stored values together (stored ones win).
    Value::Dictionary dictionaryRepresentation() const;

    // Writes pending changes; answers whether the file is up to date.
    bool synchronize();

    // While one exists, changes (from any thread) are kept and written together when the last one ends: a run of
    // settings stored one after another (start-up) costs one write of the file instead of one each.
    class CoalescedWrites {
    public:
        explicit CoalescedWrites(UserDefaults& defaults);
        ~CoalescedWrites();
        CoalescedWrites(const CoalescedWrites&) = delete;
        CoalescedWrites& operator=(const CoalescedWrites&) = delete;

    private:
        UserDefaults& defaults_;
    };
    // The error of the last failed read or write, if any.
    Error lastError() const;
    const std::string& filePath() const { return path_; }

private:
    void load();
    bool writeLocked();
    // Writes now, or marks the file out of date while writes are coalesced.
    void changedLocked();

    std::string path_;
    mutable std::mutex mutex_;
    Value::Dictionary stored_;
    Value::Dictionary registered_;
    bool dirty_ = false;
    int coalescing_ = 0;  // CoalescedWrites alive
    Error lastError_;
};

}  // namespace fm
