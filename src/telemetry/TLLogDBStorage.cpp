/*
 * Persists logs in one SQLite table. Each row holds the group id, the log archived and
 * base64-encoded, the log's first transmission target token (encrypted) with its target key, and a
 * priority taken from the flags. Saving goes through storeLog, which deletes logs of equal or
 * lower priority when the database is full. Loading hands logs out in batches: their ids are
 * recorded in batches_ under the group id followed by a random batch id, so later loads skip them
 * until deleteLogsWithBatchId removes both the rows and the record. Reading decodes each row,
 * deletes rows that cannot be decoded and puts decrypted target tokens back on the logs.
 */
#include "telemetry/TLLogDBStorage.h"

#include <limits>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UUID.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLEncrypter.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
// "(?,?,?)" for three values.
std::string placeholders(size_t count) {
    std::string out = "(";
    for (size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
    return out + ")";
}

std::string joinValues(const Value::Array& values, const char* separator) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += separator;
        // Values that are not strings are written in their integer form; this only feeds log
        // messages about ids.
        out += values[i].isString() ? values[i].asString() : std::to_string(values[i].asInteger());
    }
    return out;
}

}  // namespace

// The autoincremented id grows with insertion order, so the loads and the room-making below treat
// a lower id as an older log.
TLSchema TLLogDBStorage::logsSchema() {
    return {{kTableName,
             {{"id", {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
              {"groupId", {"TEXT", "NOT NULL"}},
              {"log", {"TEXT", "NOT NULL"}},
              {"targetToken", {"TEXT"}},
              {"targetKey", {"TEXT"}},
              {"priority", {"INTEGER"}}}}};
}

TLLogDBStorage::TLLogDBStorage(std::shared_ptr<TLStringEncrypter> encrypter)
    : TLDBStorage(logsSchema(), kVersion, kFileName), targetTokenEncrypter_(std::move(encrypter)) {
    // configure runs before the column positions are read from the schema, and they are cached for
    // reading rows by index.
    configure();
    auto indexes = columnsIndexes(*schema_)[kTableName];
    idColumnIndex_ = indexes["id"];
    groupIdColumnIndex_ = indexes["groupId"];
    logColumnIndex_ = indexes["log"];
    targetTokenColumnIndex_ = indexes["targetToken"];
    // With no encrypter passed, a default TLEncrypter is used.
    if (!targetTokenEncrypter_) targetTokenEncrypter_ = std::make_shared<TLEncrypter>();
}

void TLLogDBStorage::customizeDatabase(sqlite3* db) {
    // Runs on creation and again after each migration, so the priority index always exists
    // alongside the table.
    executeNonSelectionQuery(
        format("CREATE INDEX \"ix_%@_%@\" ON \"%@\" (\"%@\")", kTableName, "priority", kTableName, "priority"), db);
}

void TLLogDBStorage::prepareDatabase(sqlite3* db) {
    // A load finds its batch in this index alone, in the order it hands logs out, without reading the rows.
    executeNonSelectionQuery(format("CREATE INDEX IF NOT EXISTS \"ix_%@_load\" ON \"%@\" (\"groupId\", \"priority\" "
                                    "DESC, \"id\")",
                                    kTableName, kTableName),
                             db);
}

// The old version is ignored: every stored log is dropped on a version change.
void TLLogDBStorage::migrateDatabase(sqlite3* db, unsigned /*fromVersion*/) {
    // Older layouts are not converted: the table is made anew.
    executeNonSelectionQuery(format("DROP TABLE \"%@\";", kTableName), db);
    createTablesWithSchema(*schema_, db);
    customizeDatabase(db);
}

// An empty condition counts every row of the table.
uint64_t TLLogDBStorage::countLogs() { return countEntriesForTable(kTableName, "", nullptr); }

bool TLLogDBStorage::saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags) {
    // Synchronous and ungrouped; only SQLITE_OK counts as saved.
    return storeLog(log, groupId, flags, false, nullptr) == SQLITE_OK;
}

void TLLogDBStorage::saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags, SaveCompletion completion,
                             JoinNotice joined) {
    storeLog(log, groupId, flags, true, std::move(completion), std::move(joined));
}

int TLLogDBStorage::storeLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags, bool grouped,
                             SaveCompletion completion, JoinNotice joined) {
    // Failure is reported to the completion before anything is written; the ungrouped path passes
    // no completion.
    auto refuse = [&] {
        if (completion) completion(false);
        return SQLITE_ERROR;
    };
    if (!log) return refuse();
    auto archived = TLUtility::archiveKeyedData(Value(log));
    if (!archived) return refuse();
    const std::string base64 = base64Encode(*archived);
    const int64_t priority = flags & TLFlagsPersistenceMask;

    TLStorageBindableArray values;
    std::string insert;
    values.addString(groupId);
    values.addString(base64);
    // Only Common Schema logs with at least one token take this branch, and only the first token
    // in the set's order is stored.
    if (auto csLog = std::dynamic_pointer_cast<TLCommonSchemaLog>(log);
        csLog && !csLog->transmissionTargetTokens().empty()) {
        const std::string token = *csLog->transmissionTargetTokens().begin();
        std::optional<std::string> encrypted = targetTokenEncrypter_ ? targetTokenEncrypter_->encryptString(token)
                                                                     : std::nullopt;
        // A log whose token cannot be encrypted is refused; it is never stored without its token.
        if (!encrypted) {
            TLLogError(kTLLogTag, "Failed to encrypt the target token; the log is not stored.");
            return refuse();
        }
        values.addString(*encrypted);
        values.addString(TLUtility::targetKeyFromTargetToken(token));
        // Built once per process. Priority is the last bound value in both statements, matching
        // the order in which values is filled.
        static const std::string withTarget = format(
            "INSERT INTO \"%@\" (\"%@\", \"%@\", \"%@\", \"%@\", \"%@\") VALUES (?, ?, ?, ?, ?)", kTableName, "groupId",
            "log", "targetToken", "targetKey", "priority");
        insert = withTarget;
    } else {
        static const std::string plain = format("INSERT INTO \"%@\" (\"%@\", \"%@\", \"%@\") VALUES (?, ?, ?)",
                                                kTableName, "groupId", "log", "priority");
        insert = plain;
    }
    values.addNumber(priority);

    const std::function<int(sqlite3*)> write = [&](sqlite3* db) {
        // Checked inside the write because the page count can change. Example: 100 pages of 4096
        // bytes refuse a log of 409600 or more base64 characters with SQLITE_ERROR, without trying
        // to insert.
        const int64_t maxSize = maxPageCount() * pageSize_;
        if (static_cast<int64_t>(base64.size()) >= maxSize) {
            TLLogError(kTLLogTag,
                       "Log is too large (%tu bytes) to store in database. Current maximum database size is %tu bytes.",
                       base64.size(), static_cast<size_t>(maxSize));
            return SQLITE_ERROR;
        }
        int code = executeNonSelectionQuery(insert, db, &values);
        long deleted = 0;
        if (code == SQLITE_FULL) {
            // Room is made from the lowest priority up, oldest first, never from a higher priority than the
            // new log's own. Candidates are read a few at a time: usually one or two deletions make room, and
            // reading every candidate of a full store for each new log would cost more than the insert.
            TLStorageBindableArray bound;
            bound.addNumber(priority);
            const std::string select = format(
                "SELECT \"id\" FROM \"%@\" WHERE \"priority\" <= ? ORDER BY \"priority\" ASC, \"id\" ASC LIMIT 16",
                kTableName);
            bool more = true;
            while (code == SQLITE_FULL && more) {
                // Each round selects again, because deleted rows are gone; an empty result ends
                // the loop with the code still SQLITE_FULL.
                auto candidates = executeSelectionQuery(select, db, &bound);
                more = !candidates.empty();
                for (const auto& row : candidates) {
                    // Stops as soon as an insert succeeds or fails for a reason other than a full
                    // database.
                    if (code != SQLITE_FULL) break;
                    if (row.empty()) continue;
                    int deletion = deleteLogsFromDBWithColumnValues({row[0]}, "id", db);
                    if (deletion != SQLITE_OK) {
                        code = deletion;
                        more = false;
                        break;
                    }
                    TLLogDebug(kTLLogTag, "Deleted a log with id %@ to store a new log.", row[0]);
                    ++deleted;
                    // The insert is retried after every single deletion, so no more logs are
                    // deleted than needed.
                    code = executeNonSelectionQuery(insert, db, &values);
                }
            }
        }
        if (deleted > 0) {
            TLLogDebug(kTLLogTag,
                       "Log storage was over capacity, %ld oldest log(s) with equal or lower priority deleted.",
                       deleted);
        }
        if (code == SQLITE_OK) {
            TLLogVerbose(kTLLogTag, "Log is stored with id: '%ld'", static_cast<long>(sqlite3_last_insert_rowid(db)));
        } else if (code == SQLITE_FULL) {
            TLLogError(kTLLogTag,
                       "Storage is full and no logs with equal or lower priority exist; discarding the log.");
        }
        return code;
    };
    // A grouped write is given an estimated size: the base64 length plus the group id length.
    if (!grouped) return executeQueryUsingBlock(write);
    return executeGroupedWriteUsingBlock(static_cast<int64_t>(base64.size() + groupId.size()), write,
                                         std::move(completion), std::move(joined));
}

bool TLLogDBStorage::loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                                         const std::optional<std::vector<std::string>>& excludedTargetKeys,
                                         const LoadHandler& handler) {
    // Ids of batches already handed out for this group, found by key prefix, so no log is handed
    // out in two pending batches.
    std::vector<int64_t> pendingIds;
    for (const auto& [key, ids] : batches_)
        if (key.starts_with(groupId)) pendingIds.insert(pendingIds.end(), ids.begin(), ids.end());

    TLStorageBindableArray values;
    std::string condition = format("\"%@\" = ?", "groupId");
    values.addString(groupId);
    if (excludedTargetKeys && !excludedTargetKeys->empty()) {
        condition += format(" AND \"%@\" NOT IN %@", "targetKey", placeholders(excludedTargetKeys->size()));
        for (const auto& key : *excludedTargetKeys) values.addString(key);
    }
    if (!pendingIds.empty()) {
        // The pending ids travel as one bound JSON array, so that the statement's text stays the same (and
        // prepared) however many there are.
        std::string list = "[";
        for (int64_t id : pendingIds) {
            if (list.size() > 1) list += ',';
            list += std::to_string(id);
        }
        condition += format(" AND \"%@\" NOT IN (SELECT \"value\" FROM json_each(?))", "id");
        values.addString(list + "]");
    }
    // One row more than the limit is fetched to learn whether more remain. Example: a limit of 50
    // fetches 51; when 51 rows come back, 50 are kept and true is returned. The maximum is left as
    // it is so it cannot wrap around.
    const uint64_t fetch = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
    // The order and the limit are found on the ids alone; only the rows handed out are read whole.
    const std::string order = format("ORDER BY \"priority\" DESC, \"id\" ASC");
    condition = format("\"id\" IN (SELECT \"id\" FROM \"%@\" WHERE %@ %@ LIMIT %llu) %@", kTableName, condition, order,
                       static_cast<unsigned long long>(std::min<uint64_t>(fetch, INT64_MAX)), order);
    auto rows = logsWithCondition(condition, values);
    bool more = false;
    if (rows.size() > limit) {
        rows.resize(static_cast<size_t>(limit));
        more = true;
    }
    std::vector<TLLogPtr> logs;
    std::optional<std::string> batchId;
    if (!rows.empty()) {
        // A batch id is made only when rows were found; otherwise the handler gets an empty list
        // and no id, and nothing is recorded.
        batchId = UUID::random().string();
        std::vector<int64_t> ids;
        Value::Array idValues;
        for (const auto& row : rows) {
            ids.push_back(row[idColumnIndex_].asInteger());
            idValues.push_back(row[idColumnIndex_]);
            logs.push_back(row[logColumnIndex_].objectAs<TLAbstractLog>());
        }
        batches_[groupId + *batchId] = std::move(ids);
        TLLogVerbose(kTLLogTag, "Load log(s) with id(s) '%@' as batch Id:%@", joinValues(idValues, "','"), *batchId);
    }
    // The handler runs synchronously, before the method returns.
    if (handler) handler(std::move(logs), batchId);
    return more;
}

void TLLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
    auto it = batches_.find(groupId + batchId);
    // An unknown batch id is ignored; a known one loses its rows and then its record.
    if (it == batches_.end()) return;
    if (!it->second.empty()) {
        Value::Array ids(it->second.begin(), it->second.end());
        deleteLogsWithColumnValues(ids, "id");
    }
    batches_.erase(it);
}

std::vector<TLLogPtr> TLLogDBStorage::deleteLogsWithGroupId(const std::string& groupId) {
    // The logs are read before the delete so they can be returned; the group's batch records are
    // then forgotten.
    std::vector<TLLogPtr> logs = logsFromDBWithGroupId(groupId);
    deleteLogsWithColumnValues({Value(groupId)}, "groupId");
    for (auto it = batches_.begin(); it != batches_.end();) {
        if (it->first.starts_with(groupId))
            it = batches_.erase(it);
        else
            ++it;
    }
    return logs;
}

std::vector<TLLogPtr> TLLogDBStorage::logsFromDBWithGroupId(const std::string& groupId) {
    TLStorageBindableArray values;
    values.addString(groupId);
    std::vector<TLLogPtr> logs;
    for (const auto& row : logsWithCondition(format("\"%@\" = ?", "groupId"), values)) {
        logs.push_back(row[logColumnIndex_].objectAs<TLAbstractLog>());
    }
    return logs;
}

std::vector<TLStorageRow> TLLogDBStorage::logsWithCondition(const std::string& condition,
                                                            const TLStorageBindableArray& values) {
    std::string sql = format("SELECT * FROM \"%@\"", kTableName);
    if (!condition.empty()) sql += format(" WHERE %@", condition);
    std::vector<TLStorageRow> kept;
    Value::Array undecodable;
    for (auto& row : executeSelectionQuery(sql, &values)) {
        // Rows too short to hold the target token column are skipped.
        if (row.size() <= targetTokenColumnIndex_) continue;
        const Value id = row[idColumnIndex_];
        TLLogPtr log;
        // A failed base64 decode and a failed unarchive are handled alike: the row is logged and
        // collected for deletion.
        if (auto data = base64Decode(row[logColumnIndex_].asString())) {
            log = TLUtility::unarchiveKeyedData(*data).objectAs<TLAbstractLog>();
        }
        if (!log) {
            TLLogError(kTLLogTag, "Deserialization failed for log with Id %@", id);
            undecodable.push_back(id);
            continue;
        }
        const Value& token = row[targetTokenColumnIndex_];
        if (token.isString()) {
            // An empty token is only logged; the log is kept without a token, as it is when
            // decryption fails.
            if (token.asString().empty()) {
                TLLogError(kTLLogTag, "Unexpected empty target token for log with Id %@.", id);
            } else {
                auto plain = targetTokenEncrypter_ ? targetTokenEncrypter_->decryptString(token.asString())
                                                   : std::nullopt;
                if (plain) {
                    log->addTransmissionTargetToken(*plain);
                } else {
                    TLLogError(kTLLogTag, "Failed to decrypt the target token for log with Id %@.", id);
                }
            }
        }
        // The text in the log column is replaced by the decoded log object, so callers read logs
        // straight from the rows.
        row[logColumnIndex_] = Value(log);
        kept.push_back(std::move(row));
    }
    // Undecodable rows are deleted so that later reads do not meet them again.
    if (!undecodable.empty()) deleteLogsWithColumnValues(undecodable, "id");
    return kept;
}

int TLLogDBStorage::deleteLogsWithColumnValues(const Value::Array& values, const std::string& columnName) {
    return executeQueryUsingBlock(
        [&](sqlite3* db) { return deleteLogsFromDBWithColumnValues(values, columnName, db); });
}

int TLLogDBStorage::deleteLogsFromDBWithColumnValues(const Value::Array& values, const std::string& columnName,
                                                     sqlite3* db) {
    // An empty list returns success without running any SQL.
    if (values.empty()) return SQLITE_OK;
    const std::string trace = format("Deletion of log(s) by %@ with value(s) '%@'", columnName,
                                     joinValues(values, "','"));
    TLStorageBindableArray bound;
    // Each value is bound by its type, so string group ids and integer ids share this path.
    for (const auto& v : values) {
        if (v.isString())
            bound.addString(v.asString());
        else
            bound.addNumber(v.asInteger());
    }
    int result = executeNonSelectionQuery(format("DELETE FROM \"%@\" WHERE \"%@\" IN %@", kTableName, columnName,
                                                 placeholders(values.size())),
                                          db, &bound);
    if (result == SQLITE_OK) {
        TLLogVerbose(kTLLogTag, "%@ succeeded.", trace);
    } else {
        TLLogError(kTLLogTag, "%@ failed.", trace);
    }
    return result;
}

}  // namespace fm
