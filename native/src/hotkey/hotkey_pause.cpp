/*
 * Ties a detector's pause to the guard's lifetime; a moved-from guard holds null, so each pause is
 * resumed once.
 */
#include "hotkey/hotkey_pause.h"

#include "hotkey/detector.h"
#include "hotkey/hotkeys.h"

namespace peld::hotkey {

HotkeyPauseGuard::HotkeyPauseGuard() : HotkeyPauseGuard(hotkey_detector()) {}

HotkeyPauseGuard::HotkeyPauseGuard(HotkeyDetector& detector) : detector_(&detector) { detector_->pause(); }

HotkeyPauseGuard::~HotkeyPauseGuard() {
  if (detector_) detector_->resume();
}

}  // namespace peld::hotkey
