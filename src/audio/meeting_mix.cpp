/*
 * Mixes a meeting chunk by chunk. mix_meeting_audio has line_up cut the queued computer sound to
 * the microphone chunk's length, then sends both through mix_frame, which carries its gate, gain
 * and level estimates from frame to frame in MeetingMixer. The echo coupling is estimated anew
 * after a chunk's frames, so it acts from the next chunk on, and one mixer must see its chunks in
 * order. The level meter works apart from this: accumulate_levels measures the two source signals
 * it is given and keeps an unfinished block in LevelWriter. Neither state is locked here, so calls
 * sharing one must not overlap.
 */
#include "audio/meeting_mix.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace palvorin::audio {

namespace {

constexpr std::size_t kMixFrame = 160;  // 10 ms
constexpr std::size_t kCouplingEntries = 3000;
constexpr std::size_t kPendingLimit = 16000;
constexpr std::size_t kLevelBlock = 1600;

float frame_level_db(std::span<const float> frame) {
  float sum = 0.0f;
  for (float x : frame) sum += x * x;
  const float mean = sum / static_cast<float>(frame.size());
  // The floor keeps the logarithm away from zero: digital silence comes out as -100 dB. The frame
  // must not be empty, as its size is the divisor above.
  return std::fmax(10.0f * std::log10(std::fmax(mean, 1e-10f)), -100.0f);
}

// Lines the computer sound up with the microphone chunk; false when nothing
// is to be mixed in this call.
bool line_up(MeetingMixer& m, std::vector<float>& mic, std::span<const float> computer,
             std::vector<float>& lined_up) {
  m.pending_computer.insert(m.pending_computer.end(), computer.begin(), computer.end());
  if (mic.empty()) {
    // Without microphone samples the computer sound waits until more than 0.5 s is queued; then
    // silence stands in for the microphone and 0.25 s stays queued. With 9,000 queued samples,
    // 5,000 are mixed and 4,000 remain.
    if (m.pending_computer.size() <= 8000) return false;
    mic.assign(m.pending_computer.size() - 4000, 0.0f);
  }
  const std::size_t take = std::min(mic.size(), m.pending_computer.size());
  lined_up.assign(m.pending_computer.begin(),
                  m.pending_computer.begin() + static_cast<std::ptrdiff_t>(take));
  // When too little computer sound has arrived, silence fills the end of the chunk, so both
  // signals keep the same length.
  lined_up.resize(mic.size(), 0.0f);
  m.pending_computer.erase(m.pending_computer.begin(),
                           m.pending_computer.begin() + static_cast<std::ptrdiff_t>(take));
  // Drops the oldest samples, so the computer sound cannot lag ever further behind the microphone.
  if (m.pending_computer.size() > kPendingLimit) {
    m.pending_computer.erase(m.pending_computer.begin(),
                             m.pending_computer.end() - static_cast<std::ptrdiff_t>(kPendingLimit));
  }
  return true;
}

void mix_frame(MeetingMixer& m, std::span<const float> mic, std::span<const float> computer,
               float* out) {
  const float mic_db = frame_level_db(mic);
  const bool has_computer = !computer.empty();
  const float comp_db = has_computer ? frame_level_db(computer) : -100.0f;
  const bool active = has_computer && comp_db > -50.0f;
  if (active) {
    m.computer_quiet_frames = 0;
  } else if (m.computer_quiet_frames < std::numeric_limits<std::uint32_t>::max()) {
    ++m.computer_quiet_frames;
  }
  // The slow fall keeps the gate's threshold up for a while after the computer's sound drops, when
  // its echo may still reach the microphone.
  m.computer_level_db = std::max(comp_db, m.computer_level_db - 0.3f);
  if (mic_db > -90.0f && active) {
    m.coupling_history.push_back(mic_db - comp_db);
    if (m.coupling_history.size() > kCouplingEntries) m.coupling_history.pop_front();
  }

  const bool computer_quiet = m.computer_quiet_frames >= 30;
  // The gate opens when the microphone is over 6 dB louder than the expected echo. With the
  // computer at -20 dB and a coupling of -30 dB, that means above -44 dB.
  const float gate_target =
      computer_quiet || mic_db > m.computer_level_db + m.coupling_db + 6.0f ? 1.0f : 0.25f;
  // Closes quickly and opens slowly: from 1 toward 0.25 the first frame gives 0.625, from 0.25
  // toward 1 it gives 0.325.
  m.gate += (gate_target - m.gate) * (m.gate > gate_target ? 0.5f : 0.1f);

  // Follows a quieter frame at once but climbs only 1 dB per second, so speech hardly raises it.
  m.noise_floor_db = mic_db < m.noise_floor_db ? mic_db : m.noise_floor_db + 0.01f;

  float gain_target = 0.0f;
  // Loudness is learned only while the computer is quiet, so echo is not taken for speech.
  // Otherwise the target stays 0 and the gain is taken away.
  if (computer_quiet) {
    if (mic_db > -65.0f && mic_db > m.noise_floor_db + 12.0f) {
      m.loudness_db += (mic_db - m.loudness_db) * (mic_db > m.loudness_db ? 0.5f : 0.1f);
    }
    // Lifts speech toward -26 dB and never lowers it: a loudness of -32 dB asks for 6 dB, one of
    // -20 dB for none.
    gain_target = std::clamp(-26.0f - m.loudness_db, 0.0f, 12.0f);
  }
  m.gain_db = gain_target < m.gain_db ? gain_target : m.gain_db + (gain_target - m.gain_db) * 0.04f;

  const float factor = m.gate * std::pow(10.0f, m.gain_db / 20.0f);
  // Spreads the change of factor over the frame, so that no jump is heard where two frames meet.
  const float step = (factor - m.applied_gain) / static_cast<float>(mic.size());
  for (std::size_t k = 0; k < mic.size(); ++k) {
    m.applied_gain += step;
    out[k] = soft_limit(m.applied_gain * mic[k] + (has_computer ? computer[k] : 0.0f));
  }
  // Sets the exact value, so rounding from the many small steps does not build up.
  m.applied_gain = factor;
}

}  // namespace

float soft_limit(float y) {
  const float a = std::fabs(y);
  // Written as a negation so that NaN also returns unchanged. Above the knee, 1.0 becomes about
  // 0.93.
  if (!(a > 0.7f)) return y;
  return std::copysign(0.7f + 0.3f * std::tanh((a - 0.7f) / 0.3f), y);
}

MixedChunk mix_meeting_audio(MeetingMixer& m, std::vector<float> mic,
                             std::optional<std::span<const float>> computer) {
  MixedChunk chunk;
  if (!computer) {
    // No source differs from a source that delivered nothing: only here is the queued sound thrown
    // away.
    m.pending_computer.clear();
  } else if (!line_up(m, mic, *computer, chunk.computer)) {
    return chunk;
  }
  chunk.mixed.resize(mic.size());
  for (std::size_t at = 0; at < mic.size(); at += kMixFrame) {
    const std::size_t len = std::min(kMixFrame, mic.size() - at);
    const auto comp = chunk.computer.empty()
                          ? std::span<const float>{}
                          : std::span<const float>(chunk.computer).subspan(at, len);
    mix_frame(m, std::span<const float>(mic).subspan(at, len), comp, chunk.mixed.data() + at);
  }
  if (m.coupling_history.size() >= 50) {
    // nth_element reorders its input, so it works on a copy; the history must stay in order of
    // arrival for its oldest entry to be dropped first. Below 50 entries the previous coupling
    // stays.
    std::vector<float> sorted(m.coupling_history.begin(), m.coupling_history.end());
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    m.coupling_db = *middle;
  }
  chunk.mic = std::move(mic);
  return chunk;
}

LevelWriter open_levels_file(const std::filesystem::path& folder) {
  LevelWriter w;
  w.file = FileHandle(
      ::open((folder / "levels.bin").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  return w;
}

std::uint8_t level_byte(double mean_square) {
  // A mean square of 0.01 is -20 dB and gives 80; full scale gives 100.
  const double value = std::round(10.0 * std::log10(std::fmax(mean_square, 1e-10)) + 100.0);
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 100.0));
}

void accumulate_levels(LevelWriter& w, std::span<const float> mic,
                       std::span<const float> computer) {
  for (std::size_t i = 0; i < mic.size(); ++i) {
    w.mic_energy += static_cast<double>(mic[i]) * mic[i];
    // Computer samples that are absent count as silence, since the block's length follows the
    // microphone alone.
    if (i < computer.size()) w.computer_energy += static_cast<double>(computer[i]) * computer[i];
    if (++w.block_samples == kLevelBlock) {
      w.pending_bytes.push_back(level_byte(w.mic_energy / kLevelBlock));
      w.pending_bytes.push_back(level_byte(w.computer_energy / kLevelBlock));
      w.mic_energy = 0;
      w.computer_energy = 0;
      w.block_samples = 0;
    }
  }
  if (!w.pending_bytes.empty() && w.file) {
    std::size_t written = 0;
    // A failed write closes the file for good; later calls still measure, but their bytes are
    // dropped below.
    if (write_all(w.file.get(), w.pending_bytes.data(), w.pending_bytes.size(), written) != 0)
      w.file.reset();
  }
  w.pending_bytes.clear();
}

}  // namespace palvorin::audio
