#pragma once
// A small layer over SQLite for the SDK's tables: one database file in the SDK folder, tables made from a
// declarative schema, versions kept in "PRAGMA user_version", a size limit through the page-count limit
// (applied before every operation), recreation of a corrupt or foreign file. Every value reaches a statement as
// a bound parameter; table and column names are the SDK's own constants.
//
// The file is in write-ahead-log mode with normal synchronisation, and each storage object keeps one
// connection open from its first operation on (reopened after the file was found damaged): a write then costs
// no sync of the disk, and what was committed survives a crash of the application (not necessarily a power
// failure at that moment). The open connection keeps its prepared statements and the page limit it was given.
//
// Grouped writes: with a commit scheduler set, the writes made through executeGroupedWriteUsingBlock share one
// transaction, opened by the first of them; it is committed by the block the scheduler queues behind them (so
// the writes that arrive together on the owner's serial queue cost one commit), after kMaxGroupedWrites writes,
// before any other operation, and when the connection closes. Without a scheduler every write commits alone.
// A grouped write is answered only once its outcome is durable: true when the transaction that holds it has
// committed, false when the write, or the commit, failed or the transaction was rolled back. Answers run on the
// thread of the operation that settled them, after it has let the connection go, in the order of the writes.
// Every commit of such a write (a group's, or that of a write made alone) passes the commit gate and publishes its
// group's number (TLCrashGate.h); each write that went in is told the mark of its commit before that commit. Once
// a crash write has closed the gate nothing commits: such writes join the open group (opened if need be) and are
// not answered, and the connection is not closed under it.
#include <sqlite3.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"
#include "telemetry/TLCrashGate.h"

namespace fm {

// A column: name and constraint words; a table: its columns in order; a schema: tables in order.
using TLColumnSchema = std::pair<std::string, std::vector<std::string>>;
using TLTableSchema = std::vector<TLColumnSchema>;
using TLSchema = std::vector<std::pair<std::string, TLTableSchema>>;
using TLColumnsIndexes = std::map<std::string, std::map<std::string, size_t>>;
// A row: NULL as null, TEXT as strings, INTEGER as integers (other types as null, logged).
using TLStorageRow = Value::Array;

class TLStorageBindableType {
public:
    virtual ~TLStorageBindableType() = default;
    // Binds the value to the 1-based position; answers SQLite's result code.
    virtual int bindWithStatement(sqlite3_stmt* statement, int index) const = 0;
};

class TLStorageNumberType : public TLStorageBindableType {
public:
    explicit TLStorageNumberType(std::optional<int64_t> value) : value(value) {}
    int bindWithStatement(sqlite3_stmt* statement, int index) const override;  // none binds 0
    std::optional<int64_t> value;
};

class TLStorageTextType : public TLStorageBindableType {
public:
    explicit TLStorageTextType(std::optional<std::string> value) : value(std::move(value)) {}
    int bindWithStatement(sqlite3_stmt* statement, int index) const override;  // none binds NULL
    std::optional<std::string> value;
};

class TLStorageBindableArray {
public:
    void addString(std::optional<std::string> value);
    void addNumber(std::optional<int64_t> value);
    int bindAllValuesWithStatement(sqlite3_stmt* statement, sqlite3* db) const;
    size_t count() const { return array.size(); }
    std::vector<std::shared_ptr<TLStorageBindableType>> array;
};

class TLDBStorage {
public:
    static constexpr int64_t kDefaultMaxSizeInBytes = 10 * 1024 * 1024;
    static constexpr int kBusyTimeoutMilliseconds = 5000;
    static constexpr int kMaxGroupedWrites = 64;
    // Pages kept free, beyond a grouped write's own, for the index and the tree's splits.
    static constexpr int64_t kGroupedWriteSparePages = 8;
    // Asked to queue one call of commitGroupedWrites() behind the work already queued.
    using CommitScheduler = std::function<void()>;
    // The answer to a grouped write: whether it is stored for good.
    using WriteAnswer = std::function<void(bool committed)>;
    // Told, under the store's lock, once a grouped write has gone into the transaction that will store it, before
    // its mark shows that commit: where the commit will show.
    using WriteJoined = std::function<void(const TLCommitMark&)>;

    // Keeps the schema; configure() creates or opens the file (subclasses call it at the end of their own
    // construction, so that their hooks run).
    TLDBStorage(std::optional<TLSchema> schema, unsigned version, std::string filename);
    virtual ~TLDBStorage();
    TLDBStorage(const TLDBStorage&) = delete;
    TLDBStorage& operator=(const TLDBStorage&) = delete;

    // Configures the database; a corrupt or foreign file is deleted and configured once more.
    void configure();

    int executeQueryUsingBlock(const std::function<int(sqlite3*)>& block);
    bool createTable(const std::string& table, const TLTableSchema& columns);
    bool dropTable(const std::string& table);
    uint64_t countEntriesForTable(const std::string& table, const std::string& condition,
                                  const TLStorageBindableArray* values);
    int executeNonSelectionQuery(const std::string& sql, const TLStorageBindableArray* values = nullptr);
    std::vector<TLStorageRow> executeSelectionQuery(const std::string& sql, const TLStorageBindableArray* values);
    void dropDatabase();
    void setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler);
    void setCommitScheduler(CommitScheduler scheduler);
    // Commits the open group of writes, if any.
    void commitGroupedWrites();

    // Hooks: a newly created file, a file whose stored version is lower than the requested one, and every file
    // once it is made or migrated (what a file made by an earlier build may lack, such as an index).
    virtual void customizeDatabase(sqlite3* db) {}
    virtual void migrateDatabase(sqlite3* db, unsigned fromVersion) {}
    virtual void prepareDatabase(sqlite3* db) {}

    const std::string& dbFileURL() const { return dbFileURL_; }
    int64_t maxSizeInBytes() const { return maxSizeInBytes_; }
    int64_t pageSize() const { return pageSize_; }
    const std::optional<TLSchema>& schema() const { return schema_; }

    // ---- on an opened connection ----
    static int configureSQLite();
    static sqlite3* openDatabaseAtFileURL(const std::string& path, int* result);
    static int executeQuery(const std::string& sql, sqlite3* db, const TLStorageBindableArray* values,
                            const std::function<int(sqlite3_stmt*)>& block);
    static int executeNonSelectionQuery(const std::string& sql, sqlite3* db,
                                        const TLStorageBindableArray* values = nullptr);
    static std::vector<TLStorageRow> executeSelectionQuery(const std::string& sql, sqlite3* db,
                                                           const TLStorageBindableArray* values, int* result = nullptr);
    static int createTablesWithSchema(const TLSchema& schema, sqlite3* db);
    static std::string columnsQueryFromColumnsSchema(const TLTableSchema& columns);
    static TLColumnsIndexes columnsIndexes(const TLSchema& schema);
    static bool tableExists(const std::string& table, sqlite3* db, int* result = nullptr);
    static unsigned versionInOpenedDatabase(sqlite3* db, int* result);
    static int setVersion(unsigned version, sqlite3* db);
    static void enableAutoVacuumInOpenedDatabase(sqlite3* db);
    static int64_t getPageSizeInOpenedDatabase(sqlite3* db, int* result = nullptr);
    static int64_t getPageCountInOpenedDatabase(sqlite3* db);
    static int64_t getMaxPageCountInOpenedDatabase(sqlite3* db);
    static int setMaxPageCount(int64_t count, sqlite3* db);
    // The first column of the first row as a signed integer, 0 without rows; the result code through `result`.
    static int64_t querySingleValue(const std::string& sql, sqlite3* db, int* result = nullptr);
    static Value columnValueFromStatement(sqlite3_stmt* statement, int index);

protected:
    int configureDatabase();
    // executeQueryUsingBlock for a write of about `bytes` bytes that may join the open group (see above). Near
    // the size limit the write runs alone, after the group's commit: SQLite may answer a full file by rolling
    // back the whole transaction, and only the write that met the limit may be lost to it. The result is the
    // block's; `answer` says, once it is known, whether the write is committed (at once for a write that ran
    // alone or failed), after the operation that settled it has let the connection go; `joined` (may be empty) is
    // told the mark of the write's commit once the write went in, before the mark shows it.
    int executeGroupedWriteUsingBlock(int64_t bytes, const std::function<int(sqlite3*)>& block, WriteAnswer answer,
                                      WriteJoined joined = {});
    // The page limit in force on the open connection.
    int64_t maxPageCount() const { return appliedMaxPageCount_; }
    // The storage's connection, opened when needed; null (with the open result) when it cannot be opened.
    sqlite3* connection(int* result);
    void closeConnection();
    // Makes `db` (may be null) the storage's connection; there must be none.
    void keepConnection(sqlite3* db);

    std::optional<TLSchema> schema_;
    unsigned version_;
    std::string filename_;
    std::string dbFileURL_;
    int64_t maxSizeInBytes_ = kDefaultMaxSizeInBytes;
    int64_t pageSize_ = 0;

private:
    // `groupedBytes`: the size of a write that may join the group, or a negative value for any other operation.
    struct GroupedWrite {
        WriteAnswer answer;
        WriteJoined joined;
    };
    int runOnConnection(const std::function<int(sqlite3*)>& block, int64_t groupedBytes, GroupedWrite write = {});
    int runLocked(const std::function<int(sqlite3*)>& block, int64_t groupedBytes, GroupedWrite& write);
    void commitGroup(sqlite3* db);
    // The writes of the open group are settled: their answers are queued with the outcome.
    void settleGroup(bool committed);
    // Runs the queued answers, in order, unless an operation is still running on this thread (it runs them when
    // it ends) or they are being run already.
    void deliverAnswers();
    int applyMaxPageCount(sqlite3* db);

    std::recursive_mutex connectionMutex_;
    sqlite3* connection_ = nullptr;
    // The limit asked for and the one SQLite applied (it never goes below the pages in use); 0 before any.
    int64_t requestedMaxPageCount_ = 0;
    int64_t appliedMaxPageCount_ = 0;
    CommitScheduler commitScheduler_;
    bool groupOpen_ = false;
    uint64_t group_ = 0;  // the number of the open group, or of the last one
    std::atomic<uint64_t>* committedGroups_ = TLCommitMark::newCommittedGroups();  // never freed: see TLCommitMark
    int groupedWrites_ = 0;
    int64_t groupPagesBound_ = 0;                            // while a group is open: at least the pages the file holds
    std::vector<GroupedWrite> groupWrites_;                  // the writes of the open group
    std::deque<std::pair<WriteAnswer, bool>> readyAnswers_;  // settled, not yet run
    int depth_ = 0;                                          // operations running (nested on one thread)
    bool delivering_ = false;
};

}  // namespace fm
