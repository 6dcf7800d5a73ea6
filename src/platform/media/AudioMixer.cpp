/*
 * Two layers share the sound path. Each AudioSource keeps interleaved stereo floats under its own
 * mutex: push appends them and mixInto reads them at the source's rate and volume, interpolating
 * between frames and adding into the output. The mixer keeps shared pointers to its sources. The
 * first addSource opens the SDL device, whose callback zeroes SDL's buffer and calls mix. mix
 * copies the source list under its lock, lets every source add into the buffer, and clamps the
 * sum.
 */
#include "platform/media/AudioMixer.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace fm {

void AudioSource::push(const float* frames, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames already read are dropped once they make up at least half of those stored, so the
    // vector does not grow without end; with 1000 frames stored and readFrame_ at 500, the first
    // 1000 floats go and reading restarts at 0. fraction_ is relative to readFrame_ and stays
    // valid.
    if (readFrame_ > 0 && readFrame_ * 2 >= samples_.size() / 2) {
        samples_.erase(samples_.begin(), samples_.begin() + ptrdiff_t(readFrame_ * 2));
        readFrame_ = 0;
    }
    // `count` is in frames, so twice as many floats are copied.
    samples_.insert(samples_.end(), frames, frames + count * 2);
}

size_t AudioSource::available() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // readFrame_ never passes the stored frame count, because mixInto clamps it, so this cannot
    // wrap.
    return samples_.size() / 2 - readFrame_;
}

void AudioSource::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
    readFrame_ = 0;
    // Resetting the fraction makes the next samples pushed start exactly on a frame.
    fraction_ = 0;
}

size_t AudioSource::mixInto(float* out, size_t count) {
    const float r = rate.load();
    const float v = volume.load();
    // A source that is not playing returns before taking its lock, adds nothing and keeps its
    // samples.
    if (r <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t frames = samples_.size() / 2;
    size_t i = 0;
    for (; i < count; ++i) {
        // Interpolating needs the frame after readFrame_, so the last stored frame waits until
        // more are pushed.
        if (readFrame_ + 1 >= frames) break;
        const float* a = &samples_[readFrame_ * 2];
        const float f = float(fraction_);
        // The value is interpolated between the two frames: with f = 0.25, a[0] = 0.2 and a[2] =
        // 0.6 this gives 0.2 + 0.4 × 0.25 = 0.3, scaled by the volume. It is added, not stored, so
        // sources sum.
        out[i * 2] += v * (a[0] + (a[2] - a[0]) * f);
        out[i * 2 + 1] += v * (a[1] + (a[3] - a[1]) * f);
        // The whole part of the accumulated position moves to the next frame. At rate 0.125, eight
        // output frames use each source frame; at rate 2, every other source frame is skipped.
        fraction_ += r;
        const auto whole = size_t(fraction_);
        readFrame_ += whole;
        fraction_ -= double(whole);
    }
    // A rate above 1 can step past the stored frames; clamping keeps available() from going below
    // zero.
    readFrame_ = std::min(readFrame_, frames);
    return i;
}

AudioMixer& AudioMixer::shared() {
    static AudioMixer* mixer = new AudioMixer();  // lives as long as the device callback may run
    return *mixer;
}

namespace {
void sdlCallback(void* userdata, Uint8* stream, int len) {
    // The buffer is zeroed because mix only adds into it. `len` counts bytes, so a frame is two
    // floats: 8192 bytes make 1024 frames.
    std::memset(stream, 0, size_t(len));
    static_cast<AudioMixer*>(userdata)->mix(reinterpret_cast<float*>(stream), size_t(len) / (2 * sizeof(float)));
}
}  // namespace

void AudioMixer::openDevice() {
    // The flag is set before anything can fail, so a device that does not open is never tried
    // again and the mixer simply stays silent.
    if (triedOpening_) return;
    triedOpening_ = true;
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
    SDL_AudioSpec want{};
    want.freq = kMixerSampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = sdlCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes are allowed, so SDL converts to the stereo float format asked for. `have` is not
    // read afterwards.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    // SDL opens a device paused; unpausing starts the callbacks.
    if (device_ != 0) SDL_PauseAudioDevice(device_, 0);
}

void AudioMixer::addSource(const std::shared_ptr<AudioSource>& source) {
    bool open = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Adding the same source twice keeps one entry.
        if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
        // Whether to open is decided under the lock, but the open itself happens after the lock is
        // released.
        open = !triedOpening_;
    }
    // Opened outside the lock: the device's thread may call mix at once.
    if (open) openDevice();
}

void AudioMixer::removeSource(const AudioSource* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(), [&](auto& s) { return s.get() == source; }),
                   sources_.end());
}

size_t AudioMixer::sourceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
}

void AudioMixer::mix(float* out, size_t frames) {
    std::vector<std::shared_ptr<AudioSource>> sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is copied under the lock, so the shared pointers keep every source alive for
        // this pass even if it is removed meanwhile, and add and remove never wait for a whole
        // mix.
        sources = sources_;
    }
    for (auto& s : sources) s->mixInto(out, frames);
    // The sum is clamped to [-1, 1]: two sources at 0.8 give 1.6, which plays as 1.0.
    for (size_t i = 0; i < frames * 2; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

}  // namespace fm
