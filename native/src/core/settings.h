// The process-wide settings slots of the application core and the speech output.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

namespace peld {

// The language choice of the pages; no value is validated.
struct LanguageSettings {
  std::string mode = "typing";  // "typing" or "translation"
  std::string input_lang = "en-US";
  std::string output_lang;  // may be empty
  std::string dictation_mode = "CHAT";  // "EMAIL", "NOTES" or "CHAT"
};

// Replaces the stored language settings whole (nothing is merged with the previous ones);
// a dictation mode that is not given becomes "CHAT". Logs the new values.
void store_language_settings(std::string mode, std::string input_lang, std::string output_lang,
                             std::optional<std::string> dictation_mode);
// The last settings stored, or nothing before the first store.
std::optional<LanguageSettings> stored_language_settings();
// What a session starts with: a copy of the stored settings, else the defaults.
LanguageSettings current_language_settings();

// Whether a wand session may capture the screen; on until the pages switch it off.
bool wand_screenshot_enabled();
void set_wand_screenshot_enabled(bool enabled);

// The running speech-output process, if any. This platform has no speech output, so
// nothing fills it; stop_speaking_sync still ends whatever is found there.
struct TtsProcessSlot {
  std::mutex mutex;
  std::optional<pid_t> pid;
};
extern TtsProcessSlot TTS_PROCESS;

// Speaks a result that went to a popup instead of being pasted: unavailable here, so it
// only logs a warning.
void speak(const std::string& text);
// Ends the speech output if one is running.
void stop_speaking_sync();

}  // namespace peld
