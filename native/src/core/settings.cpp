/*
 * Holds process-wide state: the language settings, a switch for screenshots, and a slot for a
 * speech process that can be killed and reaped. Language settings are written and read as one
 * whole value through a single guarded slot, the switch is a lone atomic, and the speech slot
 * carries its own mutex. No lock spans the three, so a change to one says nothing about the
 * others.
 */
#include "core/settings.h"

#include "core/logging.h"
#include "core/guarded.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace peld {

namespace {

Guarded<std::optional<LanguageSettings>>& language_slot() {
  static Guarded<std::optional<LanguageSettings>> slot;
  return slot;
}

std::atomic<bool> wand_screenshot{true};

}  // namespace

TtsProcessSlot TTS_PROCESS;

void store_language_settings(std::string mode, std::string input_lang, std::string output_lang,
                             std::optional<std::string> dictation_mode) {
  LanguageSettings s{std::move(mode), std::move(input_lang), std::move(output_lang),
                     dictation_mode ? std::move(*dictation_mode) : std::string("CHAT")};
  // Logged before the move below, which may leave the strings of s empty.
  log::target("peld").info("Language settings updated: mode={}, input={}, output={}, dictation={}", s.mode,
                           s.input_lang, s.output_lang, s.dictation_mode);
  language_slot().set(std::move(s));
}

std::optional<LanguageSettings> stored_language_settings() {
  return language_slot().get();
}

LanguageSettings current_language_settings() { return stored_language_settings().value_or(LanguageSettings{}); }

bool wand_screenshot_enabled() { return wand_screenshot.load(); }

void set_wand_screenshot_enabled(bool enabled) { wand_screenshot.store(enabled); }

void speak(const std::string&) { log::target("peld").warn("TTS not available on this platform"); }

void stop_speaking_sync() {
  auto& log = log::target("peld");
  log.info("stop_speaking_sync called");
  std::lock_guard lk(TTS_PROCESS.mutex);
  // Emptying the slot under the lock means a second caller finds nothing, so a pid already reaped,
  // and perhaps reused by the system, is not signalled again.
  auto pid = std::exchange(TTS_PROCESS.pid, std::nullopt);
  if (!pid) return;
  log.info("Killing TTS process (pid={})", *pid);
  if (::kill(*pid, SIGKILL) != 0) {
    log.debug("TTS process already exited: {}", std::strerror(errno));
  } else {
    log.info("TTS process killed");
  }
  // Reaps the child even when kill failed, so no zombie stays behind. Only an interrupted wait is
  // retried; another error, such as no such child, ends the loop.
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace peld
