# A private headless desktop for the program and its tests. Source it, then call
# `desktop_up`; `desktop_down` tears it down (install it as an EXIT trap).
#
# Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, QT_LINUX_ACCESSIBILITY_ALWAYS_ON,
# PELD_DESKTOP_DIR and VIRTMIC_WAV (a spoken sentence; play it into the microphone with
# `paplay --device=virtmic_sink "$VIRTMIC_WAV"`). Every socket lives in a fresh private
# folder, so it never meets another X server, bus or audio server on the machine.

desktop_up() {
  PELD_DESKTOP_DIR=$(mktemp -d /tmp/peld-desktop.XXXXXX)
  chmod 700 "$PELD_DESKTOP_DIR"
  export PELD_DESKTOP_DIR
  export XDG_RUNTIME_DIR=$PELD_DESKTOP_DIR
  export LANG=${LANG:-C.UTF-8}

  # X server on the first free display number.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$PELD_DESKTOP_DIR/display" \
    2>"$PELD_DESKTOP_DIR/xvfb.log" &
  DESKTOP_XVFB_PID=$!
  local i
  for i in $(seq 200); do [ -s "$PELD_DESKTOP_DIR/display" ] && break; sleep 0.05; done
  if [ ! -s "$PELD_DESKTOP_DIR/display" ]; then
    echo "desktop: Xvfb did not start" >&2; cat "$PELD_DESKTOP_DIR/xvfb.log" >&2; return 1
  fi
  export DISPLAY=:$(cat "$PELD_DESKTOP_DIR/display")

  # Session bus; the accessibility bus is activated on it when first used.
  dbus-daemon --session --nofork --address="unix:path=$PELD_DESKTOP_DIR/bus" 2>"$PELD_DESKTOP_DIR/dbus.log" &
  DESKTOP_DBUS_PID=$!
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$PELD_DESKTOP_DIR/bus"
  for i in $(seq 200); do [ -S "$PELD_DESKTOP_DIR/bus" ] && break; sleep 0.05; done
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null 2>&1 || true
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  # The accessibility registry runs from the start, as in a desktop session: a Qt 5
  # application started before it never joins the bus.
  local a11y_bus
  a11y_bus=$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null |
    sed -n 's/.*string "\(.*\)"/\1/p')
  if [ -n "$a11y_bus" ]; then
    dbus-send --bus="$a11y_bus" --print-reply --dest=org.a11y.atspi.Registry /org/a11y/atspi/accessible/root \
      org.freedesktop.DBus.Properties.Get string:org.a11y.atspi.Accessible string:ChildCount >/dev/null 2>&1 || true
  fi

  # A Secret Service for this desktop only: an unlocked keyring kept in the private folder
  # (never the user's own keyrings), so a sign-in can be stored as on a real desktop.
  mkdir -p -m 700 "$PELD_DESKTOP_DIR/keyring"
  head -c 24 /dev/urandom | base64 | tr -d '\n' >"$PELD_DESKTOP_DIR/keyring/.pw"
  XDG_DATA_HOME="$PELD_DESKTOP_DIR/keyring" gnome-keyring-daemon --unlock --foreground --components=secrets \
    <"$PELD_DESKTOP_DIR/keyring/.pw" >/dev/null 2>"$PELD_DESKTOP_DIR/keyring.log" &
  DESKTOP_KEYRING_PID=$!
  for i in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done

  # Audio server with a virtual microphone ("virtmic") fed from the sink "virtmic_sink", and
  # speakers of their own as the default output: the sounds the program plays (the bubble's
  # start tone) would otherwise go into its own microphone, ahead of the test's speech.
  cat >"$PELD_DESKTOP_DIR/virtmic.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=virtmic_sink rate=48000 channels=1 sink_properties=device.description=VirtualMicSink
load-module module-remap-source master=virtmic_sink.monitor source_name=virtmic source_properties=device.description=VirtualMic
load-module module-null-source source_name=virtmic_silence rate=48000 channels=1
load-module module-loopback source=virtmic_silence sink=virtmic_sink latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink speakers
set-default-source virtmic
PA
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=yes --system=false -n \
    -F "$PELD_DESKTOP_DIR/virtmic.pa" --log-target=file:"$PELD_DESKTOP_DIR/pulse.log" >/dev/null 2>&1 &
  DESKTOP_PULSE_PID=$!
  for i in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  local lat
  for i in $(seq 100); do
    lat=$(pactl list sinks 2>/dev/null | sed -n 's/.*Latency: \([0-9]*\) usec.*/\1/p' | head -1)
    [ -n "$lat" ] && [ "$lat" -lt 100000 ] && break
    sleep 0.05
  done
  export VIRTMIC_WAV="$PELD_DESKTOP_DIR/speech.wav"
  espeak-ng -w "$VIRTMIC_WAV" "Hello world. This is a microphone test." 2>/dev/null || true

  # Chromium-based pages run as root here: the sandbox needs to be off.
  if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  export QT_QUICK_BACKEND=software
}

desktop_down() {
  kill "${DESKTOP_PULSE_PID:-}" "${DESKTOP_KEYRING_PID:-}" "${DESKTOP_DBUS_PID:-}" "${DESKTOP_XVFB_PID:-}" 2>/dev/null || true
  wait "${DESKTOP_PULSE_PID:-}" "${DESKTOP_KEYRING_PID:-}" "${DESKTOP_DBUS_PID:-}" "${DESKTOP_XVFB_PID:-}" 2>/dev/null || true
  [ -n "${PELD_DESKTOP_DIR:-}" ] && rm -rf "$PELD_DESKTOP_DIR"
  return 0
}
