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
#include <string>
#include <vector>

#include "crash_reporting/TLCrashes.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Value.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDBStorage.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {

constexpr const char* kBufferExtension = "tlcrasheslogbuffer";
constexpr const char* kTokenExtension = "targettoken";

// A slot's content is one immutable block (archive bytes, then token bytes) published through an atomic
// pointer. The crash path announces itself in g_crashReaders before it loads any pointer; a writer that
// replaces a block frees the old one only when no crash write has begun, so the crash path only ever sees a
// whole block that stays allocated. Paths are fixed at set-up.
struct BufferBlock {
    size_t bufferLength;
    size_t tokenLength;
    uint8_t bytes[];  // buffer, then token
};

struct BufferSlot {
    char bufferPath[PATH_MAX];
    char tokenPath[PATH_MAX];
    std::atomic<BufferBlock*> block;
};

BufferSlot tlCrashesLogBuffer[TLCrashes::kBufferSlots];
std::atomic<int> g_crashReaders{0};
std::atomic<bool> g_writeBufferTaskStarted{false};

static_assert(TLCrashes::kBufferGroupRoom == TLDBStorage::kMaxGroupedWrites,
              "the crash buffer has room for one whole open group of the log store");

// Bookkeeping of the slots outside the crash path, under the buffer lock.
struct SlotState {
    std::string internalId;
    double timestamp = 0;
    uint64_t sequence = 0;  // the order of filling, for slots of equal times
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

void publish(int index, BufferBlock* block) {
    BufferBlock* old = tlCrashesLogBuffer[index].block.exchange(block, std::memory_order_seq_cst);
    if (old && g_crashReaders.load(std::memory_order_seq_cst) == 0) free(old);
}

BufferBlock* makeBlock(const Value::Bytes& buffer, const std::string& token) {
    auto* block = static_cast<BufferBlock*>(malloc(sizeof(BufferBlock) + buffer.size() + token.size()));
    if (!block) return nullptr;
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
    g_crashReaders.fetch_add(1, std::memory_order_seq_cst);
    for (auto& slot : tlCrashesLogBuffer) {
        if (!slot.bufferPath[0]) continue;
        BufferBlock* block = slot.block.load(std::memory_order_seq_cst);
        int fd = open(slot.bufferPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (block && block->bufferLength) (void)!write(fd, block->bytes, block->bufferLength);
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
        publish(index, makeBlock(*archive, token));
        states[index].internalId = internalId;
        states[index].timestamp = TLUtility::currentDate() + kReferenceDateUnixTime;
        states[index].sequence = ++g_lastSequence;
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
    // and the oldest of the others gives its slot, so that the last kBufferKeptLogs logs are kept beside them.
    TLLogVerbose(kLogTag, "Reached end of buffer. Next step is overwriting the oldest one.");
    int byAge[kBufferSlots];
    for (int i = 0; i < kBufferSlots; ++i) byAge[i] = i;
    std::nth_element(byAge, byAge + kBufferGroupRoom, byAge + kBufferSlots, [&](int a, int b) {
        if (states[a].timestamp != states[b].timestamp) return states[a].timestamp < states[b].timestamp;
        return states[a].sequence < states[b].sequence;
    });
    const int overwritten = byAge[kBufferGroupRoom];
    fill(overwritten);
    TLLogVerbose(kLogTag, "Overwrote buffered log at index %ld.", static_cast<long>(overwritten));
}

void TLCrashes::channelDidCompleteEnqueueingLog(TLChannelProtocol&, const TLLogPtr& log, const std::string& internalId) {
    if (internalId.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(bufferMutex());
    SlotState* states = slotStates();
    for (int i = 0; i < kBufferSlots; ++i) {
        if (states[i].internalId != internalId) continue;
        TLLogVerbose(kLogTag, "Deleting a log from buffer with id %@", internalId);
        publish(i, nullptr);
        states[i].internalId.clear();
        states[i].timestamp = 0;
        if (g_writeBufferTaskStarted.load()) {
            unlink(tlCrashesLogBuffer[i].bufferPath);
            TLLogVerbose(kLogTag, "Deleted a log from Crashes Buffer (sid: %@, type: %@)",
                         log && log->sid ? *log->sid : std::string("(null)"),
                         log && log->type ? *log->type : std::string("(null)"));
            TLLogVerbose(kLogTag, "Deleted crash buffer file: %@.", std::string(tlCrashesLogBuffer[i].bufferPath));
        }
    }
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
