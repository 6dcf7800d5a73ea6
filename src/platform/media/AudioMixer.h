#pragma once
// The process's one sound output: an SDL2 audio device (stereo float at 48 kHz) opened on first use, and a mixer
// that sums the sources added to it. Each source is a queue of stereo samples filled by a player's decode thread
// and read at the source's rate (0.125 plays eight times slower; linear interpolation between samples) and
// volume. Sources that are not playing contribute silence and keep their samples.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace fm {

inline constexpr int kMixerSampleRate = 48000;

class AudioSource {
public:
    // Appends interleaved stereo frames.
    void push(const float* frames, size_t count);
    // Stereo frames waiting to be played.
    size_t available() const;
    void clear();

    std::atomic<float> volume{1.0f};
    std::atomic<float> rate{0.0f};  // 0: not playing

    // Adds up to `count` stereo frames of this source into `out` at its rate and volume; answers the frames it
    // had to give (fewer when it ran dry).
    size_t mixInto(float* out, size_t count);

private:
    mutable std::mutex mutex_;
    std::vector<float> samples_;  // interleaved stereo, read from `readFrame_` on
    size_t readFrame_ = 0;
    double fraction_ = 0;  // position between readFrame_ and the next frame
};

class AudioMixer {
public:
    static AudioMixer& shared();

    // Adding the first source opens the device (failure to open it leaves the mixer silent, nothing else).
    void addSource(const std::shared_ptr<AudioSource>& source);
    void removeSource(const AudioSource* source);
    size_t sourceCount() const;
    bool deviceOpen() const { return device_ != 0; }

    // Fills `out` (interleaved stereo) with the sum of every source. The device's callback; tests call it too.
    void mix(float* out, size_t frames);

private:
    AudioMixer() = default;
    void openDevice();
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AudioSource>> sources_;
    uint32_t device_ = 0;
    bool triedOpening_ = false;
};

}  // namespace fm
