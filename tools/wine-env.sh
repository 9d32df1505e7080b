#!/usr/bin/env bash
# The headless Windows test environment: Xvfb, PulseAudio with a virtual-cable sink and
# a test microphone, and a fresh Wine prefix with a persistent wineserver.
#
# Source this file, then call `wine_env_start` and `wine_env_stop` (stop is also
# installed as an EXIT trap by start). Everything started is stopped by PID.
#
# Audio devices (found by name from Windows, never by id):
#   render  "CABLE Input (VB-Audio Virtual Cable)"  sink CABLE   (the virtual cable)
#   capture "CABLE Output (VB-Audio Virtual Cable)" its monitor under the real cable's name
#   render  "Test Speakers"                          sink speakers (the default output)
#   capture "Test Microphone"                        source vmic, fed by sink mic (default input)
# Tests play into sink `mic` with paplay and record sink `CABLE` with parecord, using
# PULSE_SERVER from this environment.

WINE_ENV_CABLE_RENDER_NAME="CABLE Input (VB-Audio Virtual Cable)"
WINE_ENV_CABLE_CAPTURE_NAME="CABLE Output (VB-Audio Virtual Cable)"

_wine_env_log() { echo "wine-env: $*" >&2; }

# One of Wine's set-up steps, its output nowhere (Wine's background services inherit it and
# would keep a captured pipe open). A step that fails is named: under `set -e` the caller
# would otherwise end right after the build without a word.
_wine_env_step() { # what, command...
  local what=$1 rc
  shift
  "$@" </dev/null >/dev/null 2>&1 && return 0
  rc=$?
  _wine_env_log "$what failed (exit $rc)"
  return 1
}

_wine_env_free_display() {
  local n
  for n in $(seq 90 200); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

_wine_env_wait_for() { # seconds, command...
  local limit=$1; shift
  local end=$(( $(date +%s) + limit ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# Every half second, the emulator's server, each of Wine's PulseAudio threads and each thread
# a program registered for audio that runs below nice -15 is raised to it (one that cannot be
# raised, for want of the right, stays). The programs' audio threads are known by the names
# they give themselves: the engine's audio thread, a capture source's thread, which also
# writes the cable, and the audio road's bare passthrough.
_wine_env_priorities() {
  local tid
  while :; do
    for tid in $(ps -eLo tid=,ni=,comm= | awk '{ name = $0; sub(/^ *[0-9]+ +[-0-9]+ +/, "", name) }
        $2 != "-" && $2 > -15 && name ~ /^(winepulse_|wineserver|audio-io: audio|win-audcap: cap|audio-road: aud)/ { print $1 }'); do
      renice -n -15 -p "$tid"
    done
    sleep 0.5
  done
}

wine_env_start() {
  WINE_ENV_DIR=$(mktemp -d /tmp/sorvel-wine-env.XXXXXX)
  trap wine_env_stop EXIT

  # 1. Xvfb before any Wine process, or Wine's desktop keeps 1024x768 for its life.
  local display
  display=$(_wine_env_free_display) || { _wine_env_log "no free X display"; return 1; }
  Xvfb ":$display" -screen 0 1280x720x24 -nolisten tcp >"$WINE_ENV_DIR/xvfb.log" 2>&1 &
  WINE_ENV_XVFB_PID=$!
  _wine_env_wait_for 20 test -e "/tmp/.X11-unix/X$display" || { _wine_env_log "Xvfb did not start"; return 1; }
  export DISPLAY=":$display"

  # 2. PulseAudio, private to this run.
  export XDG_RUNTIME_DIR="$WINE_ENV_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  cat >"$WINE_ENV_DIR/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=CABLE rate=48000 channels=2 sink_properties="device.description='$WINE_ENV_CABLE_RENDER_NAME'"
load-module module-virtual-source source_name=CABLE_OUT master=CABLE.monitor source_properties="device.description='$WINE_ENV_CABLE_CAPTURE_NAME'"
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties="device.description='Test Speakers'"
load-module module-null-sink sink_name=mic rate=48000 channels=2 sink_properties="device.description='Test Microphone Feed'"
load-module module-virtual-source source_name=vmic master=mic.monitor source_properties="device.description='Test Microphone'"
set-default-sink speakers
set-default-source vmic
PA
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  # Its debug log, with its own time, shows where it ran out of a stream and played silence,
  # which Wine's endpoint position does not show (tools/renderer_log.py reads it).
  HOME="$WINE_ENV_DIR" pulseaudio --daemonize=no -n -F "$WINE_ENV_DIR/test.pa" --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=no --log-level=debug --log-time=1 >"$WINE_ENV_DIR/pulseaudio.log" 2>&1 &
  WINE_ENV_PULSE_PID=$!
  _wine_env_wait_for 20 pactl info || { _wine_env_log "PulseAudio did not start"; cat "$WINE_ENV_DIR/pulseaudio.log" >&2; return 1; }
  # An idle null sink renders 2 s ahead, and a stream that then connects is held back until
  # the sink's clock catches up (it rewinds only as far as the new stream's latency): up to
  # 2 s in which the stream takes nothing, which no real endpoint does. A reader of each
  # monitor with a short latency keeps every sink rendering 10 ms ahead for the run's life;
  # what the sinks carry is unchanged.
  local sink
  WINE_ENV_KEEPER_PIDS=""
  for sink in CABLE speakers mic; do
    parec --device="$sink.monitor" --latency-msec=10 --raw --format=s16le --rate=48000 --channels=2 \
      >/dev/null 2>>"$WINE_ENV_DIR/pulseaudio.log" </dev/null &
    WINE_ENV_KEEPER_PIDS="$WINE_ENV_KEEPER_PIDS $!"
  done

  # On Windows the kernel waits and signals for every program, and the audio engine runs
  # at a raised priority. Under Wine a single server process does the kernel's part, and
  # the thread that feeds PulseAudio runs inside the program at the priority it asked for
  # (time-critical), which Wine cannot apply on Linux: on a loaded machine both waited behind
  # ordinary threads, PulseAudio ran out and played silence, and Wine's padding stayed too
  # high afterwards, about 30 ms for each time. The program's busy process met this five to
  # eight times a minute beside four busy loops, a bare passthrough once. Both are raised to
  # the priority their Windows counterparts have over programs. So are the threads a program
  # registers for audio, which Windows schedules ahead of ordinary threads and Wine does not:
  # a program's thread that writes to the cable holds the lock Wine's PulseAudio thread
  # waits on, and one of ordinary priority that lost its core there kept the endpoint from
  # taking audio (three stalls in 40 s beside three busy loops; none to two in each of seven
  # such runs with it raised).
  if [ "${WINE_ENV_PRIORITIES:-1}" = 1 ]; then
    _wine_env_priorities >/dev/null 2>&1 </dev/null &
    WINE_ENV_KEEPER_PIDS="$WINE_ENV_KEEPER_PIDS $!"
  fi

  # 3. A fresh prefix with a persistent server.
  export WINEPREFIX="$WINE_ENV_DIR/prefix"
  export WINEARCH=win64
  export WINEDEBUG=${WINEDEBUG:--all,err+module}
  export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
  mkdir -p "$WINEPREFIX"
  _wine_env_step "starting the prefix's server" wineserver -p || return 1
  _wine_env_step "wineboot" wineboot -i || return 1
  _wine_env_step "setting Windows 10 in winecfg" wine winecfg /v win10 || return 1

  # 4. A crashing program must end, never wait on a debugger or a dialog.
  _wine_env_step "turning the debugger off" wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d "" /f || return 1
  _wine_env_step "turning the debugger off" wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 1 /f || return 1
  _wine_env_step "turning the crash dialog off" wine reg add 'HKCU\Software\Wine\WineDbg' \
    /v ShowCrashDialog /t REG_DWORD /d 0 /f || return 1

  # 5. Wine's Direct3D runs its commands on a thread of its own that polls an empty queue
  # for millions of turns before it sleeps: over half a core for every Direct3D program,
  # which a GPU's driver does not cost. On two cores that starved the program's own audio
  # output (Wine feeds PulseAudio from a thread in the same process) until it lost seconds
  # a minute, where a bare passthrough lost none. The commands run on the calling thread
  # instead, as the same Direct3D calls.
  _wine_env_step "turning Direct3D's command thread off" wine reg add 'HKCU\Software\Wine\Direct3D' \
    /v csmt /t REG_DWORD /d 0 /f || return 1
  _wine_env_log "ready: DISPLAY=$DISPLAY WINEPREFIX=$WINEPREFIX"
}

wine_env_stop() {
  [ -n "${WINE_ENV_DIR:-}" ] || return 0
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  local pid
  for pid in ${WINE_ENV_KEEPER_PIDS:-} ${WINE_ENV_PULSE_PID:-} ${WINE_ENV_XVFB_PID:-}; do
    kill "$pid" >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WINE_ENV_DIR"
  unset WINE_ENV_DIR WINE_ENV_PULSE_PID WINE_ENV_XVFB_PID WINE_ENV_KEEPER_PIDS
}
