// Speech to text with PocketSphinx's US English model, fed while the audio streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace peld::localsvc {

// The folder holding the model ("en-us" acoustic model, "en-us.lm.bin", "cmudict-en-us.dict").
std::filesystem::path default_model_dir();

// One decoder: 16 kHz mono 16-bit samples in, the recognised words out. Not thread-safe;
// one utterance at a time.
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

 private:
  cmd_ln_s* config_ = nullptr;
  ps_decoder_s* decoder_ = nullptr;
  bool in_utterance_ = false;
};

// Loaded decoders kept for the next session, since loading one takes longer than a short
// dictation.
class RecognizerPool {
 public:
  RecognizerPool(std::filesystem::path model_dir, std::size_t max_decoders);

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

  // A free decoder (waiting for one being loaded ahead), else one loaded now; an empty lease
  // when `max_decoders` are in use. Throws when the model cannot be loaded.
  Lease acquire();
  // Loads one decoder ahead of the first session, on a thread of its own; a failure is
  // handed to `on_error`.
  void preload(std::function<void(const std::string&)> on_error);
  ~RecognizerPool();

 private:
  const std::filesystem::path model_dir_;
  const std::size_t max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Recognizer>> free_;
  std::size_t in_use_ = 0;
  bool preloading_ = false;
  std::thread loader_;
};

// The recognised words as text to paste: the first letter and the pronoun "i" in capitals,
// a full stop at the end. "" stays "".
std::string as_sentence(const std::string& words);

}  // namespace peld::localsvc
