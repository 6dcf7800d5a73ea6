#pragma once
// `transcodeMedia`: a video or audio asset converted into an MP4 file the web viewer plays everywhere: H.264
// video of the given size and average bit rate, upright (turns baked into the pixels), and AAC stereo sound at
// 44.1 kHz of the given bit rate, with the movie header first.
//
// Setup runs on the caller's thread and answers at once; the samples then stream from the media layer's reader to
// its writer on two serial queues, "videoQueue" and "audioQueue", each pump running only while its writer input
// wants more. The completion is called exactly once: YES once the file is finished; NO after a failure or a
// cancellation (the partial file is deleted), with the failure's error (none for a cancellation).
//
// The conversion reads the caller's cancel flag but never sets it: a frame that cannot be turned, or a sample the
// writer refuses, sets the conversion's own failure flag, which stops both streams and fails the conversion.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace fm {

class MediaAsset;

using TranscodeCompletion = std::function<void(bool success, const std::optional<Error>& failure)>;
// The fraction done: the presentation time of the sample just read over the asset's duration (from the video,
// or from the sound when there is no video).
using TranscodeProgress = std::function<void(double fraction)>;

// Orientation codes other than 1, 3, 6 and 8 are refused (completion NO). Returns whether the video carries an
// alpha channel (H.264 drops it: the caller says so); NO without video.
bool transcodeMedia(const std::shared_ptr<MediaAsset>& asset, const std::string& outputPath,
                    const std::atomic<bool>* cancel, int width, int height, int orientation, double videoBitRate,
                    double audioBitRate, TranscodeCompletion completion, TranscodeProgress progress);

}  // namespace fm
