#include "recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace peld::localsvc {

namespace {

static_assert(std::is_same_v<mfcc_t, float>, "the library is built with floating-point features");

// Loading and freeing decoders touch the library's process-wide state, which is not
// thread-safe; decoding in separate decoders is.
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// The estimate is taken once this much speech has been heard (100 frames a second).
constexpr std::size_t kMinSpeechFrames = 50;
// How far (Euclidean, over the cepstral coefficients) the utterance's mean may be from the
// mean the decoding started from before the utterance is decoded again: on the model's
// test sentences, means closer than this gave the same words.
constexpr double kRedecodeDistance = 5.0;
// The second decoding goes in steps of half a second, checking its budget between them.
constexpr std::size_t kRedecodeStepSamples = 8000;
constexpr int kFrameBatch = 64;

}  // namespace

std::filesystem::path default_model_dir() { return PELD_POCKETSPHINX_MODEL_DIR; }

Recognizer::Recognizer(const std::filesystem::path& model_dir) {
  const std::string hmm = (model_dir / "en-us").string();
  const std::string lm = (model_dir / "en-us.lm.bin").string();
  const std::string dict = (model_dir / "cmudict-en-us.dict").string();
  for (const auto& p : {hmm, lm, dict}) {
    if (!std::filesystem::exists(p)) throw std::runtime_error("speech model file missing: " + p);
  }
  // The library reports every step of loading and decoding; none of it is wanted here. A
  // cap on the active models per frame decodes a third faster with no loss seen on
  // dictation, so a busy machine still keeps up with the audio.
  std::lock_guard lk(library_mutex());
  config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                        "-logfn", "/dev/null", "-maxhmmpf", "3000", nullptr);
  if (!config_) throw std::runtime_error("speech recogniser: bad configuration");
  decoder_ = ps_init(config_);
  if (!decoder_) {
    cmd_ln_free_r(config_);
    throw std::runtime_error("speech recogniser: cannot load the model in " + model_dir.string());
  }
  // The same feature computation as the decoder's (same settings, voice detection
  // included), so the estimate is taken over the very frames the decoder normalises.
  estimator_ = fe_init_auto_r(ps_get_config(decoder_));
  if (!estimator_) {
    ps_free(decoder_);
    cmd_ln_free_r(config_);
    throw std::runtime_error("speech recogniser: cannot set up the feature computation");
  }
  frames_ = static_cast<float**>(ckd_calloc_2d(kFrameBatch, fe_get_output_size(estimator_), sizeof(mfcc_t)));
  cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
  model_mean_.resize(static_cast<std::size_t>(cmn->veclen));
  cmn_live_get(cmn, model_mean_.data());
}

Recognizer::~Recognizer() {
  std::lock_guard lk(library_mutex());
  if (in_utterance_) ps_end_utt(decoder_);
  ckd_free_2d(frames_);
  fe_free(estimator_);
  ps_free(decoder_);
  cmd_ln_free_r(config_);
}

void Recognizer::begin() {
  if (in_utterance_) ps_end_utt(decoder_);
  // A new stream: the noise level and the mean that earlier utterances left are forgotten.
  ps_start_stream(decoder_);
  cmn_live_set(ps_get_feat(decoder_)->cmn_struct, model_mean_.data());
  fe_start_stream(estimator_);
  fe_start_utt(estimator_);
  frame_sum_.assign(model_mean_.size(), 0.0);
  frame_count_ = 0;
  samples_.clear();
  redecoded_ = false;
  ps_start_utt(decoder_);
  in_utterance_ = true;
}

void Recognizer::estimate_from(std::span<const std::int16_t> samples) {
  const int16* p = samples.data();
  std::size_t left = samples.size();
  while (left > 0) {
    int32 n = kFrameBatch;
    const std::size_t before = left;
    if (fe_process_frames(estimator_, &p, &left, frames_, &n, nullptr) < 0) return;
    for (int32 f = 0; f < n; ++f) {
      for (std::size_t c = 0; c < frame_sum_.size(); ++c) frame_sum_[c] += frames_[f][c];
    }
    frame_count_ += static_cast<std::size_t>(n);
    if (n == 0 && left == before) return;
  }
}

void Recognizer::feed(std::span<const std::int16_t> samples) {
  if (!in_utterance_ || samples.empty()) return;
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  estimate_from(samples);
  ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
}

std::string Recognizer::partial() {
  if (!in_utterance_) return {};
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  return hyp ? hyp : "";
}

std::string Recognizer::finish() {
  if (!in_utterance_) return {};
  int32 last = 0;
  fe_end_utt(estimator_, frames_[0], &last);
  if (last > 0) {
    for (std::size_t c = 0; c < frame_sum_.size(); ++c) frame_sum_[c] += frames_[0][c];
    frame_count_ += static_cast<std::size_t>(last);
  }
  ps_end_utt(decoder_);
  in_utterance_ = false;
  std::int32_t score = 0;
  const char* heard = ps_get_hyp(decoder_, &score);
  // Nothing heard is the answer for silence: its own mean would make a quiet room's noise
  // look like speech.
  if (!heard || !*heard) return {};
  std::string words = heard;
  auto mean = utterance_mean();
  if (!mean) return words;
  // The whole utterance once more, normalised by its own mean from the first frame on, as
  // long as it takes no longer than the budget: a late answer is worse than the first one.
  const auto deadline = std::chrono::steady_clock::now() + redecode_budget_;
  ps_start_stream(decoder_);
  cmn_live_set(ps_get_feat(decoder_)->cmn_struct, mean->data());
  ps_start_utt(decoder_);
  for (std::size_t at = 0; at < samples_.size(); at += kRedecodeStepSamples) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ps_end_utt(decoder_);
      return words;
    }
    ps_process_raw(decoder_, samples_.data() + at, std::min(kRedecodeStepSamples, samples_.size() - at), FALSE, FALSE);
  }
  ps_end_utt(decoder_);
  redecoded_ = true;
  heard = ps_get_hyp(decoder_, &score);
  return heard ? heard : "";
}

std::optional<std::vector<float>> Recognizer::utterance_mean() const {
  if (frame_count_ < kMinSpeechFrames) return std::nullopt;
  std::vector<float> mean(frame_sum_.size());
  double d2 = 0;
  for (std::size_t c = 0; c < mean.size(); ++c) {
    mean[c] = static_cast<float>(frame_sum_[c] / static_cast<double>(frame_count_));
    d2 += (mean[c] - model_mean_[c]) * (mean[c] - model_mean_[c]);
  }
  if (std::sqrt(d2) <= kRedecodeDistance) return std::nullopt;
  return mean;
}

RecognizerPool::RecognizerPool(std::filesystem::path model_dir, std::size_t max_decoders,
                               std::chrono::milliseconds redecode_budget)
    : model_dir_(std::move(model_dir)), max_(max_decoders), redecode_budget_(redecode_budget) {}

std::unique_ptr<Recognizer> RecognizerPool::load() const {
  auto r = std::make_unique<Recognizer>(model_dir_);
  r->set_redecode_budget(redecode_budget_);
  return r;
}

void RecognizerPool::Lease::release() noexcept {
  if (!pool || !recognizer) return;
  std::lock_guard lk(pool->m_);
  pool->free_.push_back(std::move(recognizer));
  --pool->in_use_;
}

RecognizerPool::Lease& RecognizerPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool = other.pool;
    recognizer = std::move(other.recognizer);
  }
  return *this;
}

RecognizerPool::Lease RecognizerPool::acquire() {
  {
    std::lock_guard lk(m_);
    if (!free_.empty()) {
      auto r = std::move(free_.back());
      free_.pop_back();
      ++in_use_;
      return Lease(this, std::move(r));
    }
    if (in_use_ >= max_) return {};
    ++in_use_;
  }
  try {
    return Lease(this, load());
  } catch (...) {
    std::lock_guard lk(m_);
    --in_use_;
    throw;
  }
}

void RecognizerPool::load_first() {
  auto r = load();
  std::lock_guard lk(m_);
  free_.push_back(std::move(r));
}

std::string as_sentence(const std::string& words) {
  std::istringstream in(words);
  std::string out, w;
  while (in >> w) {
    if (w == "i" || w.rfind("i'", 0) == 0) w[0] = 'I';
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out + ".";
}

}  // namespace peld::localsvc
