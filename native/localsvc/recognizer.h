// Speech to text with PocketSphinx's US English model, fed while the audio streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;
struct fe_s;

namespace peld::localsvc {

// The folder holding the model ("en-us" acoustic model, "en-us.lm.bin", "cmudict-en-us.dict").
std::filesystem::path default_model_dir();

// One decoder: 16 kHz mono 16-bit samples in, the recognised words out. Not thread-safe;
// one utterance at a time.
//
// Each utterance is recognised on its own: what one utterance heard never changes what the
// next one recognises, so identical audio gives identical words whether the decoder is new
// or has served others. The model expects each utterance's features to be normalised by the
// utterance's own mean, which depends on the microphone and the voice and is known only at
// its end, while decoding as the audio streams has to start from some mean. So the decoder
// starts from the model's own mean, estimates the utterance's while it streams, and when
// the two are far apart decodes the whole utterance once more at its end with its own
// (unless it heard nothing at all: silence stays silence), within a time budget.
class Recognizer {
 public:
  // Loads the model (a good half second); throws std::runtime_error when it cannot.
  explicit Recognizer(const std::filesystem::path& model_dir);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  void begin();
  // Decodes these samples now, so little is left to do at the end.
  void feed(std::span<const std::int16_t> samples);
  // The best guess so far, in lower case ("" while nothing is recognised).
  std::string partial();
  // Ends the utterance; the recognised words in lower case, "" for none.
  std::string finish();

  // Whether the last utterance was decoded again at its end (tests, benchmarks).
  bool redecoded() const { return redecoded_; }
  // How long decoding an utterance again may take at its end; past it, the words of the
  // first decoding are the answer. The program waits 10 s for a dictation's answer, and on
  // a slow or busy machine the first decoding may already lag behind the audio.
  void set_redecode_budget(std::chrono::milliseconds budget) { redecode_budget_ = budget; }

 private:
  // The utterance's mean, when enough speech was heard and it is far from the one the
  // decoding started from.
  std::optional<std::vector<float>> utterance_mean() const;
  void estimate_from(std::span<const std::int16_t> samples);

  cmd_ln_s* config_ = nullptr;
  ps_decoder_s* decoder_ = nullptr;
  fe_s* estimator_ = nullptr;  // the decoder's feature computation, run again for the estimate
  float** frames_ = nullptr;   // its output buffer
  std::vector<float> model_mean_;
  std::vector<double> frame_sum_;
  std::size_t frame_count_ = 0;
  std::vector<std::int16_t> samples_;
  bool redecoded_ = false;
  bool in_utterance_ = false;
  std::chrono::milliseconds redecode_budget_{3000};
};

// Loaded decoders kept for the next session, since loading one takes longer than a short
// dictation.
class RecognizerPool {
 public:
  RecognizerPool(std::filesystem::path model_dir, std::size_t max_decoders,
                 std::chrono::milliseconds redecode_budget = std::chrono::seconds(3));

  struct Lease {
    RecognizerPool* pool = nullptr;
    std::unique_ptr<Recognizer> recognizer;
    Lease() = default;
    Lease(RecognizerPool* p, std::unique_ptr<Recognizer> r) : pool(p), recognizer(std::move(r)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }
    void release() noexcept;  // back to the pool
    Recognizer* operator->() { return recognizer.get(); }
    explicit operator bool() const { return recognizer != nullptr; }
  };

  // A free decoder, else one loaded now; an empty lease when `max_decoders` are in use.
  // Throws when the model cannot be loaded.
  Lease acquire();
  // Loads the first decoder now, so that the first session does not wait for it. Throws
  // when the model cannot be loaded.
  void load_first();

 private:
  std::unique_ptr<Recognizer> load() const;

  const std::filesystem::path model_dir_;
  const std::size_t max_;
  const std::chrono::milliseconds redecode_budget_;
  std::mutex m_;
  std::vector<std::unique_ptr<Recognizer>> free_;
  std::size_t in_use_ = 0;
};

// The recognised words as text to paste: the first letter and the pronoun "i" in capitals,
// a full stop at the end. "" stays "".
std::string as_sentence(const std::string& words);

}  // namespace peld::localsvc
