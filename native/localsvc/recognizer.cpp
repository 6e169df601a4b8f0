#include "recognizer.h"

#include <pocketsphinx.h>

#include <sstream>
#include <stdexcept>

namespace peld::localsvc {

namespace {
// Loading and freeing decoders touch the library's process-wide state, which is not
// thread-safe; decoding in separate decoders is.
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}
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
}

Recognizer::~Recognizer() {
  std::lock_guard lk(library_mutex());
  if (in_utterance_) ps_end_utt(decoder_);
  ps_free(decoder_);
  cmd_ln_free_r(config_);
}

void Recognizer::begin() {
  if (in_utterance_) ps_end_utt(decoder_);
  ps_start_utt(decoder_);
  in_utterance_ = true;
}

void Recognizer::feed(std::span<const std::int16_t> samples) {
  if (!in_utterance_ || samples.empty()) return;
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
  ps_end_utt(decoder_);
  in_utterance_ = false;
  std::int32_t score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  return hyp ? hyp : "";
}

RecognizerPool::RecognizerPool(std::filesystem::path model_dir, std::size_t max_decoders)
    : model_dir_(std::move(model_dir)), max_(max_decoders) {}

void RecognizerPool::Lease::release() noexcept {
  if (!pool || !recognizer) return;
  {
    std::lock_guard lk(pool->m_);
    pool->free_.push_back(std::move(recognizer));
    --pool->in_use_;
  }
  pool->cv_.notify_all();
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
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !preloading_ || !free_.empty(); });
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
    return Lease(this, std::make_unique<Recognizer>(model_dir_));
  } catch (...) {
    std::lock_guard lk(m_);
    --in_use_;
    throw;
  }
}

void RecognizerPool::preload(std::function<void(const std::string&)> on_error) {
  {
    std::lock_guard lk(m_);
    if (preloading_) return;
    preloading_ = true;
  }
  loader_ = std::thread([this, on_error = std::move(on_error)] {
    std::unique_ptr<Recognizer> r;
    try {
      r = std::make_unique<Recognizer>(model_dir_);
    } catch (const std::exception& e) {
      on_error(e.what());
    }
    {
      std::lock_guard lk(m_);
      preloading_ = false;
      if (r) free_.push_back(std::move(r));
    }
    cv_.notify_all();
  });
}

RecognizerPool::~RecognizerPool() {
  if (loader_.joinable()) loader_.join();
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
