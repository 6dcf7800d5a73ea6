#pragma once
// The log store: every log between its enqueueing and the acceptance of the batch that carries it, in the
// table "logs" of "Logs.sqlite". Full stores make room by evicting the lowest priority, then the oldest.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/TLAbstractLog.h"
#include "telemetry/TLDBStorage.h"

namespace fm {

// The store the channel units use.
class TLStorage {
public:
    using LoadHandler = std::function<void(std::vector<TLLogPtr> logs, std::optional<std::string> batchId)>;
    using SaveCompletion = std::function<void(bool saved)>;
    // Told, on the thread that saves and while the store is busy (it must not use the store), once the save has gone
    // into the transaction that will store the log, before its mark shows that commit: where the commit will show.
    using JoinNotice = std::function<void(const TLCommitMark&)>;
    virtual ~TLStorage() = default;
    virtual uint64_t countLogs() = 0;
    // Stores the log for good before it answers.
    virtual bool saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags) = 0;
    // Stores the log and answers `completion` once it is stored for good, or could not be: saves that arrive
    // together may share one commit, so the answer may come after this returns, from a later operation of the
    // store's queue. Until then a log is not saved (a crash may still lose it). `joined` (may be empty) is told the
    // mark of the save's commit before the mark shows it. By default: the save above, without a mark.
    virtual void saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags, SaveCompletion completion,
                         JoinNotice joined = {}) {
        const bool saved = saveLog(log, groupId, flags);
        if (completion) completion(saved);
    }
    // Hands out up to `limit` logs of the group not in any pending batch (and whose target key is not
    // excluded) as a new batch, before returning; answers whether more are waiting.
    virtual bool loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                                     const std::optional<std::vector<std::string>>& excludedTargetKeys,
                                     const LoadHandler& handler) = 0;
    virtual void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) = 0;
    virtual std::vector<TLLogPtr> deleteLogsWithGroupId(const std::string& groupId) = 0;
    virtual void setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) = 0;
};

// Encrypts the target tokens kept with Common Schema logs.
class TLStringEncrypter {
public:
    virtual ~TLStringEncrypter() = default;
    virtual std::optional<std::string> encryptString(const std::string& plain) = 0;
    virtual std::optional<std::string> decryptString(const std::string& encrypted) = 0;
};

class TLLogDBStorage : public TLDBStorage, public TLStorage {
public:
    static constexpr const char* kTableName = "logs";
    static constexpr unsigned kVersion = 5;
    static constexpr const char* kFileName = "Logs.sqlite";

    // The encrypter of stored target tokens (none: a new TLEncrypter). A Common Schema log whose token cannot
    // be encrypted is refused rather than stored with the token in the clear.
    explicit TLLogDBStorage(std::shared_ptr<TLStringEncrypter> encrypter = nullptr);
    static TLSchema logsSchema();

    uint64_t countLogs() override;
    // Commits the log alone (and any open group before it).
    bool saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags) override;
    // With a commit scheduler, joins the open group of writes and is answered when that commits (a failed
    // commit answers false); without one, commits alone and answers at once. Once a crash write has begun, neither
    // (TLDBStorage.h).
    void saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags, SaveCompletion completion,
                 JoinNotice joined = {}) override;
    bool loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                             const std::optional<std::vector<std::string>>& excludedTargetKeys,
                             const LoadHandler& handler) override;
    void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
    std::vector<TLLogPtr> deleteLogsWithGroupId(const std::string& groupId) override;
    void setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) override {
        TLDBStorage::setMaxStorageSize(sizeInBytes, std::move(completionHandler));
    }

    void customizeDatabase(sqlite3* db) override;
    void migrateDatabase(sqlite3* db, unsigned fromVersion) override;
    void prepareDatabase(sqlite3* db) override;

    // Deletes the rows whose column holds one of the values (bound, never written into the statement).
    static int deleteLogsFromDBWithColumnValues(const Value::Array& values, const std::string& columnName, sqlite3* db);
    // Rows of the logs table (with the condition, when not empty), the log column replaced by the log object.
    // Rows whose log cannot be decoded are deleted and left out.
    std::vector<TLStorageRow> logsWithCondition(const std::string& condition, const TLStorageBindableArray& values);
    std::vector<TLLogPtr> logsFromDBWithGroupId(const std::string& groupId);
    // The row ids of pending batches by batch key (group id + batch id).
    const std::map<std::string, std::vector<int64_t>>& batches() const { return batches_; }

private:
    // The save: alone, or `grouped` with the completion answered when its group settles. Answers the write's result.
    int storeLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags, bool grouped,
                 SaveCompletion completion, JoinNotice joined = {});
    int deleteLogsWithColumnValues(const Value::Array& values, const std::string& columnName);

    std::map<std::string, std::vector<int64_t>> batches_;
    size_t idColumnIndex_ = 0, groupIdColumnIndex_ = 1, logColumnIndex_ = 2, targetTokenColumnIndex_ = 3;
    std::shared_ptr<TLStringEncrypter> targetTokenEncrypter_;
};

}  // namespace fm
