/*
 * FakeStore keeps saved logs as rows and hands them out in batches, remembering which row ids each
 * open batch holds so that no row is given out twice until its batch is deleted. FakeIngestion
 * only records each container with its completion handler, and a test later calls answer() to
 * complete a chosen send with a status or a transport error. RecordingObserver turns each delegate
 * callback into a short string, so tests can compare the sequence or count events. FakeStore and
 * FakeIngestion run handlers only after releasing their mutex, so a handler may call back into the
 * same object.
 */
#pragma once
// In-memory stand-ins for the log store and the ingestion, and an observer that records what it hears.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/foundation/UUID.h"
#include "telemetry/TLChannel.h"
#include "telemetry/TLHttpClient.h"
#include "telemetry/TLLogDBStorage.h"

namespace fm::test {

class FakeStore : public TLStorage {
public:
    // One saved log. The id comes from nextId and is never reused within one store.
    struct Row {
        int64_t id;
        std::string groupId;
        TLLogPtr log;
        int64_t priority;
    };

    // Counts the rows of every group, not of one group. rowsOf gives a count for a single group.
    uint64_t countLogs() override {
        std::lock_guard<std::mutex> lock(m);
        return rows.size();
    }
    bool saveLog(const TLLogPtr& log, const std::string& groupId, uint32_t flags) override {
        std::lock_guard<std::mutex> lock(m);
        // A null log or a set failSaves makes the save fail without using up an id.
        if (failSaves || !log) return false;
        // Only the low eight bits of the flags are kept, as the priority that loads sort on.
        rows.push_back({nextId++, groupId, log, flags & 0xFF});
        return true;
    }
    bool loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                             const std::optional<std::vector<std::string>>& excluded,
                             const LoadHandler& handler) override {
        std::vector<TLLogPtr> logs;
        std::optional<std::string> batchId;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(m);
            ++loads;
            std::vector<int64_t> pending;
            // Batch keys are the groupId followed by the batch id, so a prefix match collects the
            // row ids of every open batch of this group. Those rows are skipped below until their
            // batch is deleted.
            for (const auto& [key, ids] : batches)
                if (key.compare(0, groupId.size(), groupId) == 0) pending.insert(pending.end(), ids.begin(), ids.end());
            std::vector<Row> candidates;
            for (const auto& r : rows) {
                if (r.groupId != groupId || std::count(pending.begin(), pending.end(), r.id)) continue;
                candidates.push_back(r);
            }
            // The stable sort puts higher priorities first, and rows of equal priority keep their
            // save order. For example, ids 1, 2 and 3 saved with priorities 1, 2 and 1 come out as
            // 2, 1, 3.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Row& a, const Row& b) { return a.priority > b.priority; });
            // With more candidates than the limit, the batch is cut to the limit and true is
            // returned. For example, 5 candidates with a limit of 2 give two logs and the call
            // returns true.
            more = candidates.size() > limit;
            if (more) candidates.resize(limit);
            // With nothing to hand out, no batch is opened and the handler gets an empty vector
            // and no batch id.
            if (!candidates.empty()) {
                batchId = UUID::random().string();
                std::vector<int64_t> ids;
                for (const auto& r : candidates) {
                    ids.push_back(r.id);
                    logs.push_back(r.log);
                }
                batches[groupId + *batchId] = ids;
            }
            // The excluded keys are only recorded here for tests to inspect. They do not filter
            // the rows.
            lastExcluded = excluded.value_or(std::vector<std::string>{});
        }
        // Called after the lock is released, so the handler may call saveLog or
        // deleteLogsWithBatchId without deadlocking on the non-recursive mutex.
        handler(std::move(logs), batchId);
        return more;
    }
    void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override {
        std::lock_guard<std::mutex> lock(m);
        auto it = batches.find(groupId + batchId);
        // An unknown or already deleted batch id is ignored.
        if (it == batches.end()) return;
        for (int64_t id : it->second)
            rows.erase(std::remove_if(rows.begin(), rows.end(), [id](const Row& r) { return r.id == id; }), rows.end());
        batches.erase(it);
    }
    // Returns the removed logs in save order and closes every batch of the group, so the next load
    // starts with no pending rows.
    std::vector<TLLogPtr> deleteLogsWithGroupId(const std::string& groupId) override {
        std::lock_guard<std::mutex> lock(m);
        std::vector<TLLogPtr> out;
        for (const auto& r : rows)
            if (r.groupId == groupId) out.push_back(r.log);
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& r) { return r.groupId == groupId; }),
                   rows.end());
        for (auto it = batches.begin(); it != batches.end();)
            it = it->first.compare(0, groupId.size(), groupId) == 0 ? batches.erase(it) : std::next(it);
        return out;
    }
    // Only records the size, without taking the mutex, and reports success to the handler if one
    // is given.
    void setMaxStorageSize(int64_t size, std::function<void(bool)> handler) override {
        maxSize = size;
        if (handler) handler(true);
    }
    size_t rowsOf(const std::string& groupId) {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<size_t>(
            std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.groupId == groupId; }));
    }

    // Guards rows, batches, nextId, loads and lastExcluded inside the member functions.
    std::mutex m;
    std::vector<Row> rows;
    // The open batches, keyed by groupId + batchId, each holding the row ids handed out under it.
    std::map<std::string, std::vector<int64_t>> batches;
    int64_t nextId = 1;
    bool failSaves = false;
    // The number of loadLogsWithGroupId calls so far.
    int loads = 0;
    int64_t maxSize = 0;
    std::vector<std::string> lastExcluded;
};

class FakeIngestion : public TLIngestionProtocol {
public:
    // A recorded send: the container, and the handler that answer() later invokes.
    struct Sent {
        std::shared_ptr<TLLogContainer> container;
        TLSendAsyncCompletionHandler handler;
    };
    bool isReadyToSend() override { return ready; }
    bool isEnabled() override { return enabled; }
    // The second argument is ignored. Only the enabled state is stored.
    void setEnabledAndDeleteDataOnDisabled(bool e, bool) override { enabled = e; }
    void sendAsync(const std::shared_ptr<TLLogContainer>& container, TLSendAsyncCompletionHandler handler) override {
        std::lock_guard<std::mutex> lock(m);
        sent.push_back({container, std::move(handler)});
    }
    size_t sentCount() {
        std::lock_guard<std::mutex> lock(m);
        return sent.size();
    }
    // Answers batch `i` with the status (0: no response, with a transport error).
    void answer(size_t i, int64_t status) {
        // Copies the record under the lock and calls the handler outside it, so the handler may
        // send again. An index past the recorded sends throws std::out_of_range from at().
        Sent s;
        {
            std::lock_guard<std::mutex> lock(m);
            s = sent.at(i);
        }
        std::shared_ptr<URLResponse> response;
        std::optional<Error> error;
        // A nonzero status gives a response with that code and no error. Zero gives no response
        // and an error, whose code the observer reports as "failed -1001".
        if (status) {
            response = std::make_shared<URLResponse>();
            response->statusCode = status;
        } else {
            error = Error("NSURLErrorDomain", -1001, "The request timed out.");
        }
        // The batch id is taken from the container that was sent, and no response data is passed.
        s.handler(s.container->batchId, response, std::nullopt, error);
    }

    // These are atomic so they can be set from a thread other than the one reading them.
    std::atomic<bool> ready{true}, enabled{true};
    std::mutex m;
    std::vector<Sent> sent;
};

// An HTTP client that never sends.
class NullClient : public TLHttpClientProtocol {
public:
    void sendAsync(const std::string&, const std::string&, const TLHttpHeaders&, const std::optional<Value::Bytes>&,
                   TLHttpRequestCompletionHandler) override {}
    void sendAsync(const std::string&, const std::string&, const TLHttpHeaders&, const std::optional<Value::Bytes>&,
                   const std::vector<double>&, bool, TLHttpRequestCompletionHandler) override {}
    void pause() override {}
    void resume() override {}
    void setEnabled(bool) override {}
    void setEnabledAndDeleteDataOnDisabled(bool, bool) override {}
    // No delegate is ever kept: setDelegate discards its argument and delegate() returns null.
    std::shared_ptr<TLHttpClientDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<TLHttpClientDelegate>) override {}
};

class RecordingObserver : public TLChannelDelegate {
public:
    void channelGroupDidAddChannelUnit(TLChannelGroupProtocol&,
                                       const std::shared_ptr<TLChannelUnitProtocol>& unit) override {
        // Records the group of the added unit, for example "added Analytics".
        add("added " + unit->configuration()->groupId());
    }
    void channelPrepareLog(TLChannelProtocol&, const TLLogPtr&) override { add("prepare"); }
    void channelDidPrepareLog(TLChannelProtocol&, const TLLogPtr&, const std::string&, uint32_t) override {
        add("didPrepare");
    }
    void channelDidCompleteEnqueueingLog(TLChannelProtocol&, const TLLogPtr&, const std::string&) override {
        add("complete");
    }
    void channelWillSendLog(TLChannelProtocol&, const TLLogPtr&) override { add("willSend"); }
    void channelDidSucceedSendingLog(TLChannelProtocol&, const TLLogPtr&) override { add("succeeded"); }
    void channelDidFailSendingLog(TLChannelProtocol&, const TLLogPtr&, const std::optional<Error>& error) override {
        // Failure events carry the error code, or 0 when no error was passed. FakeIngestion passes
        // no error for HTTP status answers, so those report 0.
        add("failed " + std::to_string(error ? error->code : 0));
    }
    void channelDidSetEnabled(TLChannelProtocol&, bool enabled, bool deleteData) override {
        // Two digits, enabled then deleteData. For example, disabling with deletion is recorded as
        // "setEnabled 01".
        add(std::string("setEnabled ") + (enabled ? "1" : "0") + (deleteData ? "1" : "0"));
    }
    void channelDidPauseWithIdentifyingObject(TLChannelProtocol&, const TLIdentifyingObject&) override { add("pause"); }
    void channelDidResumeWithIdentifyingObject(TLChannelProtocol&, const TLIdentifyingObject&) override {
        add("resume");
    }
    // Records the question and answers with the filter flag, which tests set to make the unit drop
    // the log.
    bool channelUnitShouldFilterLog(TLChannelUnitProtocol&, const TLLogPtr&) override {
        add("filter?");
        return filter;
    }

    // Counts exact matches only, so "failed" does not match "failed 0".
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        // Returns every event so far and leaves the list empty, so the next comparison sees only
        // later events.
        return std::exchange(events, {});
    }
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
    }

    std::atomic<bool> filter{false};
    std::mutex m;
    std::vector<std::string> events;
};

}  // namespace fm::test
