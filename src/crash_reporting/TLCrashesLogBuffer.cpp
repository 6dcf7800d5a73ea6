#include "crash_reporting/TLCrashesLogBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "crash_reporting/TLCrashes.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Value.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLCrashGate.h"
#include "telemetry/TLDBStorage.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {

constexpr const char* kBufferExtension = "tlcrasheslogbuffer";
constexpr const char* kTokenExtension = "targettoken";

// A slot's content is one block for one log (archive bytes, then token bytes, never changed) published through an
// atomic pointer. The crash path announces itself in g_crashReaders before it loads any pointer; a writer that
// replaces a block frees the old one only when no crash write has begun, so the crash path only ever sees a
// whole block that stays allocated. Paths are fixed at set-up. Once the unit's save of the log has gone into a
// transaction of the log store, the block notes where that transaction's commit shows (its store's word, then the
// group's number, which publishes the mark): a crash path that finds it committed writes no copy of the log.
struct BufferBlock {
    size_t bufferLength;
    size_t tokenLength;
    std::atomic<const std::atomic<uint64_t>*> committedGroups;
    std::atomic<uint64_t> group;  // 0: not saved yet
    uint8_t bytes[];              // buffer, then token
};

bool storedForGood(const BufferBlock* block) {
    const uint64_t group = block->group.load(std::memory_order_acquire);
    return group != 0 && TLCommitMark{block->committedGroups.load(std::memory_order_relaxed), group}.committed();
}

struct BufferSlot {
    char bufferPath[PATH_MAX];
    char tokenPath[PATH_MAX];
    std::atomic<BufferBlock*> block;
};

BufferSlot tlCrashesLogBuffer[TLCrashes::kBufferSlots];
std::atomic<int> g_crashReaders{0};
std::atomic<bool> g_writeBufferTaskStarted{false};
// A log takes the slot of another only through this gate, which the crash path closes before it reads the slots: so
// it writes the slots as they were when the crash write began, less what the channels let go of since (never a log
// moved from a slot it has not reached yet to one it has passed).
constinit TLCrashGate g_slotGate;
constexpr double kSlotWaitSeconds = 1.0;

static_assert(TLCrashes::kBufferGroupRoom == TLDBStorage::kMaxGroupedWrites,
              "the crash buffer has room for one whole open group of the log store");

// Bookkeeping of the slots outside the crash path, under the buffer lock.
struct SlotState {
    std::string internalId;
    double timestamp = 0;
    uint64_t sequence = 0;  // the order of filling, for slots of equal times
    bool saving = false;    // the unit saves the log: it is done with it once the log store's group commits
};
uint64_t g_lastSequence = 0;  // under the buffer lock
std::recursive_mutex& bufferMutex() {
    static auto* m = new std::recursive_mutex;
    return *m;
}
SlotState* slotStates() {
    static auto* states = new SlotState[TLCrashes::kBufferSlots];
    return states;
}
// A log whose slot went to another while the channels were not done with it, with its block, kept until the unit
// saves the log (it takes a slot again then) or is done with it.
struct GivenUp {
    BufferBlock* block;
    double timestamp;
    uint64_t sequence;
};
std::unordered_map<std::string, GivenUp>& givenUpLogs() {
    static auto* logs = new std::unordered_map<std::string, GivenUp>;
    return *logs;
}

// A block no slot shows any more: freed unless a crash write, which may have loaded it, has begun.
void release(BufferBlock* block) {
    if (block && g_crashReaders.load(std::memory_order_seq_cst) == 0) free(block);
}

void publish(int index, BufferBlock* block) {
    release(tlCrashesLogBuffer[index].block.exchange(block, std::memory_order_seq_cst));
}

bool olderSlot(const SlotState& a, const SlotState& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.sequence < b.sequence;
}

// Puts the block into the slot for the log. The log the slot held, if any, is given up: its block is kept aside.
void fillSlot(int index, BufferBlock* block, const std::string& internalId, double timestamp, uint64_t sequence,
              bool saving) {
    SlotState& state = slotStates()[index];
    BufferBlock* old = tlCrashesLogBuffer[index].block.exchange(block, std::memory_order_seq_cst);
    if (!state.internalId.empty() && old)
        givenUpLogs()[state.internalId] = GivenUp{old, state.timestamp, state.sequence};
    else
        release(old);
    state = SlotState{internalId, timestamp, sequence, saving};
}

BufferBlock* makeBlock(const Value::Bytes& buffer, const std::string& token) {
    void* memory = malloc(sizeof(BufferBlock) + buffer.size() + token.size());
    if (!memory) return nullptr;
    auto* block = new (memory) BufferBlock{};
    block->bufferLength = buffer.size();
    block->tokenLength = token.size();
    if (!buffer.empty()) std::memcpy(block->bytes, buffer.data(), buffer.size());
    if (!token.empty()) std::memcpy(block->bytes + buffer.size(), token.data(), token.size());
    return block;
}

void copyPath(char* to, const std::string& from) {
    const size_t n = std::min(from.size(), size_t(PATH_MAX - 1));
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

std::string replacing(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.rfind(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

void tl_save_log_buffer() {
    g_writeBufferTaskStarted.store(true, std::memory_order_seq_cst);
    // First no log takes the slot of another any more: the channels' queues go on while this thread writes, and a log
    // given up that took a slot back now would take it from one of the last logs, for a save that may never commit.
    g_slotGate.closeForCrash(kSlotWaitSeconds);
    // From here no save that reports its commit commits: a log whose transaction has not committed yet never will in
    // this process, and one that has shows it (a commit under way is waited for).
    tlCommitGate().closeForCrash(kCommitWaitSeconds);
    g_crashReaders.fetch_add(1, std::memory_order_seq_cst);
    for (auto& slot : tlCrashesLogBuffer) {
        if (!slot.bufferPath[0]) continue;
        BufferBlock* block = slot.block.load(std::memory_order_seq_cst);
        // A log the store holds for good is written as an empty file: the next launch sends it from the store.
        if (block && (block->bufferLength == 0 || storedForGood(block))) block = nullptr;
        int fd = open(slot.bufferPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (block) (void)!write(fd, block->bytes, block->bufferLength);
        close(fd);
        if (block && block->tokenLength && slot.tokenPath[0]) {
            fd = open(slot.tokenPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            (void)!write(fd, block->bytes + block->bufferLength, block->tokenLength);
            close(fd);
        }
    }
    g_crashReaders.fetch_sub(1, std::memory_order_seq_cst);
}

// ---- the service's side ----

void TLCrashes::setupLogBuffer() {
    std::lock_guard<std::recursive_mutex> lock(bufferMutex());
    // A service begins with an empty buffer: what an earlier instance of the process kept (a service reset) is none
    // of its logs, and would take its slots. The files stay: they are the last run's, read at start.
    for (int n = 0; n < kBufferSlots; ++n) {
        publish(n, nullptr);
        slotStates()[n] = SlotState{};
    }
    for (auto& [id, given] : givenUpLogs()) release(given.block);
    givenUpLogs().clear();
    g_lastSequence = 0;
    // A crash write ends its process; one that did not (tests write the buffer in-process) is over for a new service.
    g_writeBufferTaskStarted.store(false);
    tlCommitGate().reopen();
    g_slotGate.reopen();
    // The files are made by one block in the group: a block each would start a worker thread each.
    std::vector<std::string> components;
    for (int n = 0; n < kBufferSlots; ++n) {
        const std::string component = format("%@/%d.%@", logBufferPathComponent_, n, kBufferExtension);
        auto url = TLUtility::fullURLForPathComponent(component);
        if (!url) continue;
        components.push_back(component);
        // The paths never change once set; a later service writes the same ones.
        if (std::strcmp(tlCrashesLogBuffer[n].bufferPath, url->c_str()) != 0) {
            copyPath(tlCrashesLogBuffer[n].tokenPath, replacing(*url, kBufferExtension, kTokenExtension));
            copyPath(tlCrashesLogBuffer[n].bufferPath, *url);
        }
    }
    bufferFileGroup_.async(globalQueue(QueuePriority::High), [components = std::move(components)] {
        for (const auto& component : components)
            TLUtility::createFileAtPathComponent(component, Value::Bytes(), false, false);
    });
}

void TLCrashes::channelDidPrepareLog(TLChannelProtocol&, const TLLogPtr& log, const std::string& internalId, uint32_t) {
    if (!log || !isEnabled()) return;
    if (std::dynamic_pointer_cast<TLAppleErrorLog>(log) || std::dynamic_pointer_cast<TLErrorAttachmentLog>(log)) return;
    std::lock_guard<std::recursive_mutex> lock(bufferMutex());
    auto archive = TLUtility::archiveKeyedData(Value(std::static_pointer_cast<Object>(log)));
    if (!archive || archive->empty()) return;
    std::string token;
    const auto tokens = log->transmissionTargetTokens();
    if (!tokens.empty()) {
        if (auto encrypted = targetTokenEncrypter_->encryptString(*tokens.begin())) token = *encrypted;
    }
    TLLogVerbose(kLogTag, "Storing a log to Crashes Buffer: (sid: %@, type: %@)", log->sid.value_or("(null)"),
                 log->type.value_or("(null)"));
    SlotState* states = slotStates();
    auto fill = [&](int index) {
        fillSlot(index, makeBlock(*archive, token), internalId, TLUtility::currentDate() + kReferenceDateUnixTime,
                 ++g_lastSequence, false);
    };
    for (int i = 0; i < kBufferSlots; ++i) {
        BufferBlock* block = tlCrashesLogBuffer[i].block.load();
        if (!block || block->bufferLength == 0) {
            fill(i);
            TLLogVerbose(kLogTag, "Found an empty buffer position.");
            return;
        }
    }
    // Full. The oldest logs the channels are not done with can be saves of the log store's open group (they are
    // saved in order), which a crash before its commit would lose: the kBufferGroupRoom oldest keep their slots,
    // and the oldest of the others gives its slot, so that the last kBufferKeptLogs logs are kept beside them. The
    // log given up takes a slot again when the unit saves it (channelUnitShouldSaveLogAlone).
    int byAge[kBufferSlots];
    for (int i = 0; i < kBufferSlots; ++i) byAge[i] = i;
    std::nth_element(byAge, byAge + kBufferGroupRoom, byAge + kBufferSlots,
                     [&](int a, int b) { return olderSlot(states[a], states[b]); });
    int overwritten = byAge[kBufferGroupRoom];
    if (states[overwritten].saving) {
        // More logs being saved than a group holds (answers of a commit still on their way): the oldest log that is
        // not being saved gives its slot, if there is one.
        std::sort(byAge, byAge + kBufferSlots, [&](int a, int b) { return olderSlot(states[a], states[b]); });
        for (int i : byAge)
            if (!states[i].saving) {
                overwritten = i;
                break;
            }
    }
    TLLogVerbose(kLogTag, "Remembering index %ld for oldest timestamp %f.", static_cast<long>(overwritten),
                 states[overwritten].timestamp);
    TLLogVerbose(kLogTag, "Reached end of buffer. Next step is overwriting the oldest one.");
    if (!g_slotGate.enter()) return;  // a crash write has begun: the logs it is writing keep their slots
    fill(overwritten);
    g_slotGate.leave();
    TLLogVerbose(kLogTag, "Overwrote buffered log at index %ld.", static_cast<long>(overwritten));
}

void TLCrashes::channelUnitWillCommitLog(TLChannelUnitProtocol&, const TLLogPtr&, const std::string& internalId,
                                         const TLCommitMark& mark) {
    // The copy stays until the channel is done with the log; from the commit on the crash path skips it (a crash
    // between the commit and the answers would otherwise leave the log in the store and in the buffer, and the next
    // launch would send it twice).
    if (internalId.empty() || mark.group == 0) return;
    std::lock_guard<std::recursive_mutex> lock(bufferMutex());
    SlotState* states = slotStates();
    for (int i = 0; i < kBufferSlots; ++i) {
        if (states[i].internalId != internalId) continue;
        BufferBlock* block = tlCrashesLogBuffer[i].block.load();
        if (!block) continue;
        block->committedGroups.store(mark.committedGroups, std::memory_order_relaxed);
        block->group.store(mark.group, std::memory_order_release);
    }
}

void TLCrashes::channelDidCompleteEnqueueingLog(TLChannelProtocol&, const TLLogPtr& log,
                                                const std::string& internalId) {
    if (internalId.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(bufferMutex());
    if (auto given = givenUpLogs().find(internalId); given != givenUpLogs().end()) {
        release(given->second.block);
        givenUpLogs().erase(given);
    }
    SlotState* states = slotStates();
    for (int i = 0; i < kBufferSlots; ++i) {
        if (states[i].internalId != internalId) continue;
        TLLogVerbose(kLogTag, "Deleting a log from buffer with id %@", internalId);
        publish(i, nullptr);
        states[i] = SlotState{};
        if (g_writeBufferTaskStarted.load()) {
            unlink(tlCrashesLogBuffer[i].bufferPath);
            TLLogVerbose(kLogTag, "Deleted a log from Crashes Buffer (sid: %@, type: %@)",
                         log && log->sid ? *log->sid : std::string("(null)"),
                         log && log->type ? *log->type : std::string("(null)"));
            TLLogVerbose(kLogTag, "Deleted crash buffer file: %@.", std::string(tlCrashesLogBuffer[i].bufferPath));
        }
    }
}

bool TLCrashes::channelUnitShouldSaveLogAlone(TLChannelUnitProtocol&, const TLLogPtr&, const std::string& internalId) {
    if (internalId.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(bufferMutex());
    // The log joins the log store's open group now, and must stay in the buffer until that commits.
    SlotState* states = slotStates();
    for (int i = 0; i < kBufferSlots; ++i) {
        if (states[i].internalId != internalId) continue;
        states[i].saving = true;
        return false;
    }
    auto given = givenUpLogs().find(internalId);
    if (given == givenUpLogs().end()) return false;  // never buffered
    // It takes a slot again: a free one, else that of the oldest log not being saved, which is given up in turn (it
    // is saved later than this one, and newer ones keep their slots).
    int slot = -1;
    for (int i = 0; i < kBufferSlots && slot < 0; ++i)
        if (states[i].internalId.empty()) slot = i;
    if (slot < 0) {
        for (int i = 0; i < kBufferSlots; ++i)
            if (!states[i].saving && (slot < 0 || olderSlot(states[i], states[slot]))) slot = i;
    }
    // Every slot holds a log being saved: this one is stored for good by its own save.
    if (slot < 0) return true;
    const bool taken = !states[slot].internalId.empty();
    // Once a crash write has begun the logs it is writing keep their slots (and nothing commits any more).
    if (taken && !g_slotGate.enter()) return false;
    const GivenUp back = given->second;
    givenUpLogs().erase(given);
    fillSlot(slot, back.block, internalId, back.timestamp, back.sequence, true);
    if (taken) g_slotGate.leave();
    return false;
}

void TLCrashes::processLogBufferAfterCrash() {
    if (!channelGroup_) return;
    bufferChannelUnit_ = channelGroup_->addChannelUnitWithConfiguration(
        std::make_shared<TLChannelUnitConfiguration>(kBufferGroupId, 2, 1, 50, 1));
    bufferFileGroup_.wait();
    auto entries = TLUtility::contentsOfDirectory(logBufferPathComponent_);
    if (!entries) return;
    for (const auto& path : *entries) {
        if (!path.ends_with(std::string(".") + kBufferExtension)) continue;
        // An empty file (a slot that held nothing at the crash, or no crash) has nothing to send and stays empty.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) continue;
        auto data = files::readFile(path);
        if (data && !data->empty()) {
            auto log = TLUtility::unarchiveKeyedData(*data).objectAs<TLAbstractLog>();
            if (!log) {
                TLLogError(kTLLogTag, "Deserialization failed for log: %@", "The log deserialized to NULL.");
                continue;
            }
            const std::string tokenPath = replacing(path, kBufferExtension, kTokenExtension);
            if (auto token = files::readFile(tokenPath)) {
                if (auto decrypted = targetTokenEncrypter_->decryptString(std::string(token->begin(), token->end()))) {
                    log->addTransmissionTargetToken(*decrypted);
                } else {
                    TLLogError(kTLLogTag, "Failed to decrypt the target token.");
                }
                files::removeItem(tokenPath);
            }
            TLLogDebug(kLogTag, "Re-enqueueing buffered log, type: %@.", log->type.value_or("(null)"));
            bufferChannelUnit_->enqueueItem(log, 1);
        }
        files::writeFile(path, Value::Bytes(), false, nullptr, 0600);
    }
}

void TLCrashes::emptyLogBufferFiles() {
    auto entries = TLUtility::contentsOfDirectory(logBufferPathComponent_);
    if (!entries) {
        TLLogError(kLogTag, "Couldn't get files in the directory \"%@\"", logBufferPathComponent_);
        return;
    }
    for (const auto& path : *entries) {
        if (!path.ends_with(std::string(".") + kBufferExtension)) continue;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
            TLUtility::createFileAtPathComponent(logBufferPathComponent_ + "/" + files::lastPathComponent(path),
                                                 Value::Bytes(), false, true);
        }
    }
}

}  // namespace fm
