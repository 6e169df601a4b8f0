// The audio hosts behind open_audio_host: the PulseAudio server's (PipeWire's included) and
// ALSA's, which stands in where no server answers.
#pragma once

#include "platform/audio_input.h"

namespace peld::platform {

// A connection of its own to the PulseAudio server; nullptr and *error when none answers.
std::unique_ptr<AudioHost> open_pulse_host(std::string* error);

// ALSA's default host through PortAudio. PortAudio is initialised on the first call only and
// stays so for the rest of the process: its initialisation probes every ALSA plugin, which
// costs more than a hundred milliseconds, and must not happen at each key press.
std::unique_ptr<AudioHost> open_alsa_host();

// The test seam of force_native_sample_format for the ALSA host (0: none).
void force_alsa_sample_format(int format);

}  // namespace peld::platform
