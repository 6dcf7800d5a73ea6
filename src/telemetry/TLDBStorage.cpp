#include "telemetry/TLDBStorage.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/net/URL.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
// URI file names for the whole process, turned on before any database is used.
const int gConfigurationResult = TLDBStorage::configureSQLite();
std::once_flag gConfigurationReported;

bool isCorrupt(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

std::string errorMessage(sqlite3* db) { return db ? sqlite3_errmsg(db) : "no database"; }

// "file:" and the path, percent-encoded so that no character of the path reads as URI syntax.
std::string fileURI(const std::string& path) { return "file:" + percentEncode(path, URLCharacters::SQLiteFileURI); }

// Prepared statements of the connections that storages keep open, by connection and SQL text. A statement in
// use (a query run from inside another one's block with the same text) is not shared: the inner one prepares
// its own. Texts that vary with their values (lists of placeholders) stop being kept past kMaxStatements.
struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
};
using StatementCache = std::unordered_map<std::string, CachedStatement>;
constexpr size_t kMaxStatements = 32;
std::mutex gStatementCachesMutex;
std::unordered_map<sqlite3*, StatementCache> gStatementCaches;

void keepStatementsOf(sqlite3* db) {
    std::lock_guard<std::mutex> lock(gStatementCachesMutex);
    gStatementCaches[db];
}

void finalizeStatementsOf(sqlite3* db) {
    std::lock_guard<std::mutex> lock(gStatementCachesMutex);
    auto it = gStatementCaches.find(db);
    if (it == gStatementCaches.end()) return;
    for (auto& [sql, cached] : it->second) sqlite3_finalize(cached.statement);
    gStatementCaches.erase(it);
}

// The kept statement for the text, prepared now when missing; null when the connection keeps none (or this
// one is in use), and the result code of a failed preparation through `result`.
CachedStatement* keptStatement(sqlite3* db, const std::string& sql, int* result) {
    std::lock_guard<std::mutex> lock(gStatementCachesMutex);
    auto cache = gStatementCaches.find(db);
    if (cache == gStatementCaches.end()) return nullptr;
    auto it = cache->second.find(sql);
    if (it == cache->second.end()) {
        if (cache->second.size() >= kMaxStatements) return nullptr;
        sqlite3_stmt* statement = nullptr;
        *result = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                     &statement, nullptr);
        if (*result != SQLITE_OK) return nullptr;
        it = cache->second.emplace(sql, CachedStatement{statement, false}).first;
    }
    if (it->second.inUse) return nullptr;
    it->second.inUse = true;
    return &it->second;
}
}  // namespace

// ---- bindable values ----

int TLStorageNumberType::bindWithStatement(sqlite3_stmt* statement, int index) const {
    return sqlite3_bind_int64(statement, index, value.value_or(0));
}

int TLStorageTextType::bindWithStatement(sqlite3_stmt* statement, int index) const {
    if (!value) return sqlite3_bind_null(statement, index);
    // Not copied: values are bound only inside executeQuery, which resets or finalizes the statement before the
    // values it was given can go.
    return sqlite3_bind_text(statement, index, value->c_str(), -1, SQLITE_STATIC);
}

void TLStorageBindableArray::addString(std::optional<std::string> value) {
    array.push_back(std::make_shared<TLStorageTextType>(std::move(value)));
}

void TLStorageBindableArray::addNumber(std::optional<int64_t> value) {
    array.push_back(std::make_shared<TLStorageNumberType>(value));
}

int TLStorageBindableArray::bindAllValuesWithStatement(sqlite3_stmt* statement, sqlite3* db) const {
    for (size_t i = 0; i < array.size(); ++i) {
        int result = array[i]->bindWithStatement(statement, static_cast<int>(i + 1));
        if (result != SQLITE_OK) {
            TLLogError(kTLLogTag, "Binding query parameter %d failed with error: %d. Message: %@",
                       static_cast<int>(i + 1), result, errorMessage(db));
            return result;
        }
    }
    return SQLITE_OK;
}

// ---- class operations ----

int TLDBStorage::configureSQLite() { return sqlite3_config(SQLITE_CONFIG_URI, 1); }

sqlite3* TLDBStorage::openDatabaseAtFileURL(const std::string& path, int* result) {
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(fileURI(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                               nullptr);
    if (result) *result = code;
    if (code != SQLITE_OK) {
        TLLogError(kTLLogTag, "Failed to open database with result: %d.", code);
        sqlite3_close(db);
        return nullptr;
    }
    // Every operation opens its own connection: one that meets another connection's write (another thread, or a
    // second instance of the application) waits for it rather than failing and losing the log.
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    return db;
}

int TLDBStorage::executeQuery(const std::string& sql, sqlite3* db, const TLStorageBindableArray* values,
                              const std::function<int(sqlite3_stmt*)>& block) {
    int result = SQLITE_OK;
    CachedStatement* kept = keptStatement(db, sql, &result);
    sqlite3_stmt* statement = kept ? kept->statement : nullptr;
    if (!kept && result == SQLITE_OK) {
        result = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    }
    if (result != SQLITE_OK) {
        TLLogError(kTLLogTag, "Failed to prepare SQLite statement, result=%d\n\t%@", result, errorMessage(db));
        return result;
    }
    if (values) result = values->bindAllValuesWithStatement(statement, db);
    if (result == SQLITE_OK) result = block(statement);
    int finalized;
    if (kept) {
        finalized = sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        std::lock_guard<std::mutex> lock(gStatementCachesMutex);
        kept->inUse = false;
    } else {
        finalized = sqlite3_finalize(statement);
    }
    if (finalized != SQLITE_OK && finalized != result) {
        TLLogError(kTLLogTag, "Failed to finalize SQLite statement, result=%d\n\t%@", finalized, errorMessage(db));
    }
    return result;
}

int TLDBStorage::executeNonSelectionQuery(const std::string& sql, sqlite3* db, const TLStorageBindableArray* values) {
    return executeQuery(sql, db, values, [db](sqlite3_stmt* statement) {
        int result = sqlite3_step(statement);
        if (result == SQLITE_DONE) return SQLITE_OK;
        if (isCorrupt(result)) {
            TLLogError(kTLLogTag, "A database file is corrupted, result=%d\n\t%@", result, errorMessage(db));
        } else if (result == SQLITE_FULL) {
            TLLogDebug(kTLLogTag, "Query failed with error: %d\n\t%@", result, errorMessage(db));
        } else {
            TLLogError(kTLLogTag, "Could not execute the statement, result=%d\n\t%@", result, errorMessage(db));
        }
        return result;
    });
}

std::vector<TLStorageRow> TLDBStorage::executeSelectionQuery(const std::string& sql, sqlite3* db,
                                                             const TLStorageBindableArray* values, int* result) {
    std::vector<TLStorageRow> rows;
    int code = executeQuery(sql, db, values, [&](sqlite3_stmt* statement) {
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            if (columns <= 0) continue;
            TLStorageRow row;
            row.reserve(static_cast<size_t>(columns));
            for (int i = 0; i < columns; ++i) row.push_back(columnValueFromStatement(statement, i));
            rows.push_back(std::move(row));
        }
        if (step != SQLITE_DONE) {
            TLLogError(kTLLogTag, "Query failed with error: %d\n\t%@", step, errorMessage(db));
            return step;
        }
        return SQLITE_OK;
    });
    if (result) *result = code;
    return rows;
}

Value TLDBStorage::columnValueFromStatement(sqlite3_stmt* statement, int index) {
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL: return Value();
    case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(statement, index);
        int length = sqlite3_column_bytes(statement, index);
        return Value(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
    }
    // Read whole: row ids above 2^31 must not wrap.
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(statement, index)));
    default:
        TLLogError(kTLLogTag, "Could not retrieve column value at index %d from statement: unknown type %d.", index,
                   sqlite3_column_type(statement, index));
        return Value();
    }
}

std::string TLDBStorage::columnsQueryFromColumnsSchema(const TLTableSchema& columns) {
    std::string out;
    for (const auto& [name, constraints] : columns) {
        if (!out.empty()) out += ", ";
        std::string words;
        for (const auto& w : constraints) words += (words.empty() ? "" : " ") + w;
        out += format("\"%@\" %@", name, words);
    }
    return out;
}

TLColumnsIndexes TLDBStorage::columnsIndexes(const TLSchema& schema) {
    TLColumnsIndexes indexes;
    for (const auto& [table, columns] : schema)
        for (size_t i = 0; i < columns.size(); ++i) indexes[table][columns[i].first] = i;
    return indexes;
}

bool TLDBStorage::tableExists(const std::string& table, sqlite3* db, int* result) {
    TLStorageBindableArray values;
    values.addString(table);
    int code = SQLITE_OK;
    int64_t count = 0;
    auto rows = executeSelectionQuery("SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;",
                                      db, &values, &code);
    if (!rows.empty() && !rows[0].empty()) count = rows[0][0].asInteger();
    if (result) *result = code;
    return code == SQLITE_OK && count > 0;
}

int TLDBStorage::createTablesWithSchema(const TLSchema& schema, sqlite3* db) {
    std::vector<std::string> statements;
    for (const auto& [table, columns] : schema) {
        int result = SQLITE_OK;
        if (tableExists(table, db, &result)) continue;
        if (result != SQLITE_OK) return result;
        statements.push_back(format("CREATE TABLE \"%@\" (%@);", table, columnsQueryFromColumnsSchema(columns)));
    }
    for (const auto& sql : statements) {
        int result = executeNonSelectionQuery(sql, db);
        if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
}

int64_t TLDBStorage::querySingleValue(const std::string& sql, sqlite3* db, int* result) {
    int code = SQLITE_OK;
    auto rows = executeSelectionQuery(sql, db, nullptr, &code);
    if (result) *result = code;
    if (rows.empty() || rows[0].empty()) return 0;
    return rows[0][0].asInteger();
}

unsigned TLDBStorage::versionInOpenedDatabase(sqlite3* db, int* result) {
    return static_cast<unsigned>(querySingleValue("PRAGMA user_version", db, result));
}

int TLDBStorage::setVersion(unsigned version, sqlite3* db) {
    return executeNonSelectionQuery(format("PRAGMA user_version = %lu", static_cast<unsigned long>(version)), db);
}

void TLDBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* db) {
    if (querySingleValue("PRAGMA auto_vacuum", db) == 1) return;
    TLLogDebug(kTLLogTag, "Vacuuming database and enabling auto_vacuum");
    executeNonSelectionQuery("PRAGMA auto_vacuum = FULL;", db);
    executeNonSelectionQuery("VACUUM;", db);
}

int64_t TLDBStorage::getPageSizeInOpenedDatabase(sqlite3* db, int* result) {
    return querySingleValue("PRAGMA page_size;", db, result);
}
int64_t TLDBStorage::getPageCountInOpenedDatabase(sqlite3* db) { return querySingleValue("PRAGMA page_count;", db); }
int64_t TLDBStorage::getMaxPageCountInOpenedDatabase(sqlite3* db) {
    return querySingleValue("PRAGMA max_page_count;", db);
}

int TLDBStorage::setMaxPageCount(int64_t count, sqlite3* db) {
    // The pragma answers the new limit as a row; stepping through it is enough.
    int result = SQLITE_OK;
    executeSelectionQuery(format("PRAGMA max_page_count = %ld", static_cast<long>(count)), db, nullptr, &result);
    return result;
}

// ---- instance ----

TLDBStorage::TLDBStorage(std::optional<TLSchema> schema, unsigned version, std::string filename)
    : schema_(std::move(schema)), version_(version), filename_(std::move(filename)) {}

TLDBStorage::~TLDBStorage() { closeConnection(); }

sqlite3* TLDBStorage::connection(int* result) {
    if (result) *result = SQLITE_OK;
    if (!connection_) keepConnection(openDatabaseAtFileURL(dbFileURL_, result));
    return connection_;
}

void TLDBStorage::keepConnection(sqlite3* db) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    connection_ = db;
    if (connection_) {
        executeNonSelectionQuery("PRAGMA synchronous = NORMAL;", connection_);
        keepStatementsOf(connection_);
    }
    appliedMaxPageCount_ = requestedMaxPageCount_ = 0;
}

void TLDBStorage::closeConnection() {
    {
        std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
        if (connection_) {
            commitGroup(connection_);
            // A group the closed gate keeps open would be rolled back: it stays, and dies with the process.
            if (groupOpen_) return;
            finalizeStatementsOf(connection_);
            sqlite3_close(connection_);
        }
        connection_ = nullptr;
        appliedMaxPageCount_ = requestedMaxPageCount_ = 0;
    }
    deliverAnswers();
}

void TLDBStorage::setCommitScheduler(CommitScheduler scheduler) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    commitScheduler_ = std::move(scheduler);
}

void TLDBStorage::commitGroupedWrites() {
    {
        std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
        if (connection_) commitGroup(connection_);
    }
    deliverAnswers();
}

void TLDBStorage::commitGroup(sqlite3* db) {
    if (!groupOpen_) return;
    if (sqlite3_get_autocommit(db)) {  // SQLite ended it already (after an error, reported then): nothing kept
        groupOpen_ = false;
        groupedWrites_ = 0;
        settleGroup(false);
        return;
    }
    // Once a crash write has begun the group stays open: its writes were told a mark that does not show them.
    if (!tlCommitGate().enter()) return;
    groupOpen_ = false;
    groupedWrites_ = 0;
    int result = executeNonSelectionQuery("COMMIT;", db);
    if (result == SQLITE_OK) committedGroups_->store(group_, std::memory_order_release);
    tlCommitGate().leave();
    if (result != SQLITE_OK) {
        TLLogError(kTLLogTag, "Failed to commit stored logs, result=%d\n\t%@", result, errorMessage(db));
        executeNonSelectionQuery("ROLLBACK;", db);
    }
    settleGroup(result == SQLITE_OK);
}

void TLDBStorage::settleGroup(bool committed) {
    // Once a crash write has begun, a group SQLite rolled back is not answered: a failed save would have its copy
    // in the crash buffer let go, and the process ends before anything could store it.
    if (!committed && tlCommitGate().isClosed()) {
        groupWrites_.clear();
        return;
    }
    for (auto& write : groupWrites_)
        if (write.answer) readyAnswers_.emplace_back(std::move(write.answer), committed);
    groupWrites_.clear();
}

void TLDBStorage::deliverAnswers() {
    for (;;) {
        std::pair<WriteAnswer, bool> next;
        {
            std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
            if (depth_ > 0 || delivering_ || readyAnswers_.empty()) return;
            next = std::move(readyAnswers_.front());
            readyAnswers_.pop_front();
            delivering_ = true;
        }
        // Without the lock: an answer may run further operations (their answers wait for this loop).
        if (next.first) next.first(next.second);
        std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
        delivering_ = false;
    }
}

int TLDBStorage::applyMaxPageCount(sqlite3* db) {
    const int64_t requested = maxSizeInBytes_ / pageSize_;
    // SQLite keeps the limit at least at the pages in use: a limit it raised is asked for again each time, so
    // that it follows the file as it shrinks.
    if (requested == requestedMaxPageCount_ && requested == appliedMaxPageCount_) return SQLITE_OK;
    int result = setMaxPageCount(requested, db);
    if (result == SQLITE_OK) {
        requestedMaxPageCount_ = requested;
        appliedMaxPageCount_ = getMaxPageCountInOpenedDatabase(db);
    }
    return result;
}

void TLDBStorage::configure() {
    std::call_once(gConfigurationReported, [] {
        if (gConfigurationResult == SQLITE_OK) {
            TLLogDebug(kTLLogTag, "SQLite global configuration successfully updated.");
        } else {
            TLLogError(kTLLogTag, "Failed to update SQLite global configuration. Error: %@.",
                       sqlite3_errstr(gConfigurationResult));
        }
    });
    int result = configureDatabase();
    if (isCorrupt(result)) {
        dropDatabase();
        result = configureDatabase();
    }
    if (result != SQLITE_OK) TLLogError(kTLLogTag, "Failed to initialize database.");
}

int TLDBStorage::configureDatabase() {
    const bool existed = TLUtility::fileExistsForPathComponent(filename_);
    dbFileURL_ = TLUtility::createFileAtPathComponent(filename_, std::nullopt, false, false)
                     .value_or(TLUtility::fullURLForPathComponent(filename_).value_or(""));
    maxSizeInBytes_ = kDefaultMaxSizeInBytes;
    int result = SQLITE_OK;
    sqlite3* db = openDatabaseAtFileURL(dbFileURL_, &result);
    if (!db) return result;
    // A file that is not a database (or is damaged) shows here first: its code is passed on, so the caller
    // deletes and recreates it.
    int pageResult = SQLITE_OK;
    pageSize_ = getPageSizeInOpenedDatabase(db, &pageResult);
    if (pageSize_ == 0) {
        TLLogError(kTLLogTag, "Failed to get storage page size.");
        sqlite3_close(db);
        return isCorrupt(pageResult) ? pageResult : SQLITE_ERROR;
    }
    unsigned storedVersion = versionInOpenedDatabase(db, &result);
    if (result != SQLITE_OK) {
        sqlite3_close(db);
        return result;
    }
    if (schema_) {
        result = createTablesWithSchema(*schema_, db);
        if (result != SQLITE_OK) {
            TLLogError(kTLLogTag, "Failed to create tables with schema with error \"%d\".", result);
            sqlite3_close(db);
            return result;
        }
    }
    if (!existed) {
        TLLogInfo(kTLLogTag, "Created \"%@\" database with %lu version.", filename_,
                  static_cast<unsigned long>(version_));
        customizeDatabase(db);
    } else if (storedVersion < version_) {
        TLLogInfo(kTLLogTag, "Migrating \"%@\" database from version %lu to %lu.", filename_,
                  static_cast<unsigned long>(storedVersion), static_cast<unsigned long>(version_));
        migrateDatabase(db, storedVersion);
    }
    prepareDatabase(db);
    enableAutoVacuumInOpenedDatabase(db);
    // The version is written when it differs (also over a higher one); writing the same one would only commit.
    if (storedVersion != version_) setVersion(version_, db);
    querySingleValue("PRAGMA journal_mode = WAL;", db);
    // The connection stays the store's: closing it would checkpoint the last run's log on this thread (with its
    // syncs of the disk), and the first operation would open it again.
    closeConnection();
    keepConnection(db);
    return SQLITE_OK;
}

int TLDBStorage::executeQueryUsingBlock(const std::function<int(sqlite3*)>& block) {
    return runOnConnection(block, -1);
}

int TLDBStorage::executeGroupedWriteUsingBlock(int64_t bytes, const std::function<int(sqlite3*)>& block,
                                               WriteAnswer answer, WriteJoined joined) {
    return runOnConnection(block, std::max<int64_t>(bytes, 0), GroupedWrite{std::move(answer), std::move(joined)});
}

int TLDBStorage::runOnConnection(const std::function<int(sqlite3*)>& block, int64_t groupedBytes, GroupedWrite write) {
    int result = SQLITE_OK;
    {
        std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
        ++depth_;
        result = runLocked(block, groupedBytes, write);
        // A write that joined no group (or failed) is settled now: one that went in alone is stored already.
        if (write.answer) readyAnswers_.emplace_back(std::move(write.answer), result == SQLITE_OK);
        --depth_;
    }
    deliverAnswers();
    return result;
}

int TLDBStorage::runLocked(const std::function<int(sqlite3*)>& block, int64_t groupedBytes, GroupedWrite& write) {
    int result = SQLITE_OK;
    sqlite3* db = connection(&result);
    if (!db) return result;
    if (pageSize_ == 0) {
        TLLogError(kTLLogTag, "The database was not configured correctly. The page size is expected to be non zero.");
        return SQLITE_ERROR;
    }
    const bool isWrite = groupedBytes >= 0;
    bool grouped = isWrite && commitScheduler_;
    if (!grouped) commitGroup(db);
    result = applyMaxPageCount(db);
    if (isCorrupt(result)) {
        closeConnection();
        return result;
    }
    if (result != SQLITE_OK) {
        TLLogError(kTLLogTag, "Failed to open database with specified maximum size constraint.");
    }
    // A grouped write needs room for its own pages and the spare ones. While a group is open the file holds at
    // most the pages counted at its start plus every grouped write's share: the count is read again only when
    // that bound leaves no room.
    const int64_t ownPages = groupedBytes / pageSize_ + 1 + kGroupedWriteSparePages;
    if (grouped && !(groupOpen_ && groupPagesBound_ + ownPages < appliedMaxPageCount_)) {
        groupPagesBound_ = getPageCountInOpenedDatabase(db);
        if (groupPagesBound_ + ownPages >= appliedMaxPageCount_) {
            grouped = false;
            commitGroup(db);
        }
    }
    // A write made alone commits through the gate as a group of its own. Once the gate is closed it joins the open
    // group instead (opened if need be), which never commits: the commit a group the gate refused would otherwise
    // get from the write's own statement.
    const bool alone = isWrite && !grouped && !groupOpen_ && tlCommitGate().enter();
    if (isWrite && !grouped && !alone) grouped = true;
    if (grouped && !groupOpen_ && executeNonSelectionQuery("BEGIN;", db) == SQLITE_OK) {
        groupOpen_ = true;
        ++group_;
        if (commitScheduler_) commitScheduler_();
    }
    if (alone) {
        result = block(db);
        if (result == SQLITE_OK) {
            ++group_;
            if (write.joined) write.joined(TLCommitMark{committedGroups_, group_});
            committedGroups_->store(group_, std::memory_order_release);
        }
        tlCommitGate().leave();
        write.joined = nullptr;
        if (isCorrupt(result)) closeConnection();
        return result;
    }
    result = block(db);
    if (grouped && groupOpen_) groupPagesBound_ += ownPages;
    if (groupOpen_ && sqlite3_get_autocommit(db)) {
        // An error made SQLite roll the whole group back: the saves before this one are gone too, and are answered
        // so.
        TLLogError(kTLLogTag, "Stored logs were rolled back after an error, result=%d.", result);
        groupOpen_ = false;
        groupedWrites_ = 0;
        settleGroup(false);
    } else if (groupOpen_) {
        // A write that went in is answered with its group, once that commits; a failed one now.
        if (grouped && result == SQLITE_OK) {
            if (write.joined) write.joined(TLCommitMark{committedGroups_, group_});
            groupWrites_.push_back(std::move(write));
            write = GroupedWrite{};
        }
        if (++groupedWrites_ >= kMaxGroupedWrites) commitGroup(db);
    }
    if (isCorrupt(result)) closeConnection();
    return result;
}

bool TLDBStorage::createTable(const std::string& table, const TLTableSchema& columns) {
    int result = executeQueryUsingBlock([&](sqlite3* db) {
        if (tableExists(table, db)) return SQLITE_OK;
        int code = executeNonSelectionQuery(
            format("CREATE TABLE \"%@\" (%@);", table, columnsQueryFromColumnsSchema(columns)), db);
        if (code == SQLITE_OK) {
            TLLogVerbose(kTLLogTag, "Table %@ has been created", table);
        } else {
            TLLogError(kTLLogTag, "Failed to create table %@", table);
        }
        return code;
    });
    return result == SQLITE_OK;
}

bool TLDBStorage::dropTable(const std::string& table) {
    int result = executeQueryUsingBlock([&](sqlite3* db) {
        if (!tableExists(table, db)) return SQLITE_OK;
        int code = executeNonSelectionQuery(format("DROP TABLE \"%@\";", table), db);
        if (code == SQLITE_OK) {
            TLLogVerbose(kTLLogTag, "Table %@ has been deleted", table);
        } else {
            TLLogError(kTLLogTag, "Failed to delete table %@", table);
        }
        return code;
    });
    return result == SQLITE_OK;
}

uint64_t TLDBStorage::countEntriesForTable(const std::string& table, const std::string& condition,
                                           const TLStorageBindableArray* values) {
    std::string sql = format("SELECT COUNT(*) FROM \"%@\" ", table);
    if (!condition.empty()) sql += format("WHERE %@", condition);
    auto rows = executeSelectionQuery(sql, values);
    if (rows.empty() || rows[0].empty()) return 0;
    return static_cast<uint64_t>(rows[0][0].asInteger());
}

int TLDBStorage::executeNonSelectionQuery(const std::string& sql, const TLStorageBindableArray* values) {
    return executeQueryUsingBlock([&](sqlite3* db) { return executeNonSelectionQuery(sql, db, values); });
}

std::vector<TLStorageRow> TLDBStorage::executeSelectionQuery(const std::string& sql,
                                                             const TLStorageBindableArray* values) {
    std::vector<TLStorageRow> rows;
    executeQueryUsingBlock([&](sqlite3* db) {
        int result = SQLITE_OK;
        rows = executeSelectionQuery(sql, db, values, &result);
        return result;
    });
    return rows;
}

void TLDBStorage::dropDatabase() {
    closeConnection();
    if (TLUtility::deleteFileAtURL(dbFileURL_)) {
        TLLogVerbose(kTLLogTag, "Database %@ has been deleted.", dbFileURL_);
    } else {
        TLLogError(kTLLogTag, "Failed to delete database.");
    }
    // A journal or log left beside the old file must not be replayed into the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        if (files::fileExists(dbFileURL_ + suffix)) files::removeItem(dbFileURL_ + suffix);
}

void TLDBStorage::setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
    std::unique_lock<std::recursive_mutex> lock(connectionMutex_);
    int openResult = SQLITE_OK;
    sqlite3* db = connection(&openResult);
    if (!db) {
        lock.unlock();
        if (completionHandler) completionHandler(false);
        return;
    }
    commitGroup(db);
    lock.unlock();
    deliverAnswers();
    lock.lock();
    // The next operation applies the limit in force again.
    requestedMaxPageCount_ = appliedMaxPageCount_ = 0;
    bool success = false;
    if (pageSize_ == 0) {
        TLLogError(kTLLogTag, "The database was not configured correctly. The page size is expected to be non zero.");
    } else {
        const int64_t pageCount = getPageCountInOpenedDatabase(db);
        TLLogDebug(kTLLogTag, "Found %ld pages in the database.", static_cast<long>(pageCount));
        const int64_t requestedPages = sizeInBytes <= 0 ? 0 : (sizeInBytes + pageSize_ - 1) / pageSize_;
        if (requestedPages < pageCount) {
            TLLogWarning(kTLLogTag,
                         "Cannot change database size to %ld bytes as it would cause a loss of data. Maximum database "
                         "size will not be changed.",
                         static_cast<long>(sizeInBytes));
        } else {
            int result = setMaxPageCount(requestedPages, db);
            if (result != SQLITE_OK) {
                TLLogError(kTLLogTag, "Could not change maximum database size to %ld bytes. SQLite error code: %i",
                           static_cast<long>(sizeInBytes), result);
            } else {
                const int64_t current = getMaxPageCountInOpenedDatabase(db);
                if (current == requestedPages) {
                    maxSizeInBytes_ = current * pageSize_;
                    if (maxSizeInBytes_ == sizeInBytes) {
                        TLLogInfo(kTLLogTag, "Changed maximum database size to %ld bytes.",
                                  static_cast<long>(maxSizeInBytes_));
                    } else {
                        TLLogInfo(kTLLogTag, "Changed maximum database size to %ld bytes (next multiple of 4KiB).",
                                  static_cast<long>(maxSizeInBytes_));
                    }
                    success = true;
                } else {
                    TLLogError(
                        kTLLogTag,
                        "Could not change maximum database size to %ld bytes, current maximum size is %ld bytes.",
                        static_cast<long>(sizeInBytes), static_cast<long>(current * pageSize_));
                }
            }
        }
    }
    lock.unlock();
    if (completionHandler) completionHandler(success);
}

}  // namespace fm
