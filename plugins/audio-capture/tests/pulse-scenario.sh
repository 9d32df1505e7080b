#!/usr/bin/env bash
# One capture scenario against the test environment's PulseAudio server: plays test tones
# into its sinks, changes its devices with pactl, and runs the capture probe under Wine.
#   pulse-scenario.sh <scenario> <audio-capture-probe.exe>
# Needs PULSE_SERVER and WINEPREFIX from tools/wine-env.sh.
set -u
scenario=$1
probe=$2
work=$(mktemp -d /tmp/sorvel-audcap.XXXXXX)
players=()

cleanup() {
  local pid
  # Each player loop is a process group of its own and ends as a whole: paplay ends with
  # status 0 on SIGTERM, so ending the player alone would let its loop start the next
  # round, which would outlive the scenario and play into the next one.
  for pid in "${players[@]}"; do
    kill -- "-$pid" >/dev/null 2>&1
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

tone() { # file, Hz, seconds
  sox -n -r 48000 -c 2 -b 16 "$1" synth "$3" sine "$2" vol 0.5
}

play() { # device, file: loops the file until the scenario ends
  setsid bash -c 'while :; do nice -n -10 paplay --latency-msec=250 --device="$1" "$2" >/dev/null 2>&1 || exit 0; done' \
    player "$1" "$2" &
  players+=($!)
}

# Prints the probe's output; a probe that did not reach its end (a crash) is a failure of
# its own, never one of its timing checks.
show_probe() { # exit code
  tr -d '\r' <"$work/probe.txt"
  if [ "$1" -ne 0 ] && [ "$1" -ne 77 ] && ! grep -q '^probe finished: ' "$work/probe.txt"; then
    echo "FAIL: the probe ended without finishing (exit code $1)"
  fi
}

probe() {
  wine "$probe" "$@" </dev/null >"$work/probe.txt" 2>&1
  local rc=$?
  show_probe "$rc"
  return $rc
}

module_index() { # argument text of a loaded module
  pactl list short modules | awk -v want="$1" 'index($0, want) { print $1; exit }'
}

case "$scenario" in
mic-capture)
  tone "$work/tone.wav" 440 30
  play mic "$work/tone.wav"
  probe mic 440
  ;;
loopback)
  tone "$work/tone.wav" 1000 30
  play speakers "$work/tone.wav"
  probe loopback "Test Speakers" 1000
  ;;
device-loss)
  tone "$work/tone.wav" 440 60
  play mic "$work/tone.wav"
  args="source_name=vmic master=mic.monitor"
  wine "$probe" device-loss "$(winepath -w "$work")" </dev/null >"$work/probe.txt" 2>&1 &
  probe_pid=$!
  for _ in $(seq 200); do [ -e "$work/capturing" ] && break; sleep 0.1; done
  if [ -e "$work/capturing" ]; then
    index=$(module_index "source_name=vmic")
    echo "unloading module $index ($args)"
    pactl unload-module "$index"
    sleep 1.5
    pactl load-module module-virtual-source $args \
      "source_properties=\"device.description='Test Microphone'\"" >/dev/null
    pactl set-default-source vmic
    pactl list sources | grep -A14 "Name: vmic" | grep -E "Name|Volume|Channel Map|Sample"
    touch "$work/reloaded"
  fi
  wait "$probe_pid"
  rc=$?
  show_probe "$rc"
  exit $rc
  ;;
reroute)
  tone "$work/tone.wav" 440 30
  play mic "$work/tone.wav"
  probe reroute
  ;;
default-device)
  tone "$work/tone.wav" 700 30
  play CABLE "$work/tone.wav"
  # The cable's capture side becomes the default microphone; Wine's default endpoint
  # ("PulseAudio") stands for the server's default.
  pactl set-default-source CABLE_OUT
  probe default-device "PulseAudio" 700
  rc=$?
  pactl set-default-source vmic
  exit $rc
  ;;
device-list)
  # Every sink and source PulseAudio offers, by description, is an endpoint of that name.
  probe list capture >"$work/capture.txt" || exit 1
  probe list render >"$work/render.txt" || exit 1
  cat "$work/capture.txt" "$work/render.txt"
  rc=0
  while IFS= read -r name; do
    grep -qF "device	$name	" "$work/render.txt" || { echo "render endpoint missing: $name"; rc=1; }
  done < <(pactl list sinks | sed -n 's/^\s*Description: //p')
  while IFS= read -r name; do
    grep -qF "device	$name	" "$work/capture.txt" || { echo "capture endpoint missing: $name"; rc=1; }
  done < <(pactl list sources | sed -n 's/^\s*Description: //p')
  # Ids are unique and non-empty.
  dupes=$(grep -h '^device' "$work/capture.txt" "$work/render.txt" | cut -f3 | sort | uniq -d)
  [ "$(grep -c '^device' "$work/render.txt")" -gt 0 ] || { echo "no render endpoints"; rc=1; }
  [ -z "$dupes" ] || { echo "duplicate ids: $dupes"; rc=1; }
  exit $rc
  ;;
no-pulseaudio)
  # No sound server at all: this process alone is pointed at a socket nobody listens on,
  # and only the PulseAudio driver is allowed, so nothing else stands in for it.
  PULSE_SERVER="unix:$work/no-server" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winealsa.drv=d;wineoss.drv=d" \
    probe no-device
  ;;
*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac
