// Pausing the keyboard hook while the program presses keys itself.
//
// While at least one HotkeyPauseGuard lives, the keyboard hook looks at no key at all: a
// configured key pressed meanwhile is never reported (not even after the pause ends while it
// is still held), and one released meanwhile is released by the polling thread within 50 ms.
// The pause is a count, so two overlapping pastes cannot end each other's pause.
//
// Take a guard around every synthetic key press of the program (the paste step's Ctrl+V or
// Ctrl+Shift+V, the wand's Ctrl+C), for as long as the keys are being sent:
//
//   {
//     hotkey::HotkeyPauseGuard pause;   // hook paused from here ...
//     simulate_paste_keys();            // must have reached the X server (XSync) on return
//   }                                   // ... until every key sent above was seen by the hook
//
// Ending a guard waits (at most 250 ms, normally well under a millisecond) until the hook
// thread has seen every key event produced before, so that our own keys are judged while
// still paused and never start a session. Hence end it on a thread that may block briefly
// (the blocking pool, a worker thread), never on the hook thread, and only after the key
// simulation has flushed its requests to the X server.
#pragma once

namespace peld::hotkey {

class HotkeyDetector;

class HotkeyPauseGuard {
 public:
  // Pauses the program's own keyboard hook.
  HotkeyPauseGuard();
  // Pauses the given detector (tests).
  explicit HotkeyPauseGuard(HotkeyDetector& detector);
  ~HotkeyPauseGuard();

  HotkeyPauseGuard(HotkeyPauseGuard&& other) noexcept : detector_(other.detector_) { other.detector_ = nullptr; }
  HotkeyPauseGuard& operator=(HotkeyPauseGuard&&) = delete;
  HotkeyPauseGuard(const HotkeyPauseGuard&) = delete;
  HotkeyPauseGuard& operator=(const HotkeyPauseGuard&) = delete;

 private:
  HotkeyDetector* detector_;
};

}  // namespace peld::hotkey
