# Shared by scripts/test, scripts/demo and bench/run: package installation and
# a virtual X server. Source it from the repository root.

# ensure_packages LIST...: installs what the package lists name (one package a
# line, '#' comments) and the machine lacks (as root), or names what is
# missing and fails (as anyone else).
ensure_packages() {
  local packages missing=() p status
  (($#)) || { echo "ensure_packages: no package list given" >&2; return 2; }
  mapfile -t packages < <(sed -e 's/#.*//' "$@" | tr -s ' \t' '\n\n' | sed '/^$/d')
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ $status == installed ]] || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ $(id -u) -eq 0 ]]; then
    printf '\n=== installing %s\n' "${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
}

# start_xvfb [WxHxD]: starts Xvfb on the first free display number from 90
# on, waits until it accepts clients, exports DISPLAY and sets xvfb_pid. The
# caller stops it (stop_xvfb, e.g. from an EXIT trap).
xvfb_pid=
start_xvfb() {
  local screen=${1:-1280x720x24} n tries
  for ((n = 90; n < 190; n++)); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    # -noreset: a server that resets when its last client leaves drops the
    # clients that connect meanwhile ("cannot connect to X display").
    Xvfb ":$n" -screen 0 "$screen" -nolisten tcp -noreset >"/tmp/tamsel-xvfb-$n.log" 2>&1 &
    xvfb_pid=$!
    for ((tries = 0; tries < 100; tries++)); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break  # lost a race for this number
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  echo "could not start Xvfb" >&2
  return 1
}

stop_xvfb() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}

# has_bus_name BUS NAME: whether NAME has an owner on the bus at address
# BUS. Asked without activation: asking by a call would start a second copy of
# a portal.
has_bus_name() {
  DBUS_SESSION_BUS_ADDRESS=$1 gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "$2" 2>/dev/null | grep -q true
}

# write_stack_env DIR RUNTIME BUS WAYLAND: the environment the tests take
# from a desktop stack, in DIR/env.
write_stack_env() {
  cat >"$1/env" <<END
XDG_RUNTIME_DIR=$2
DBUS_SESSION_BUS_ADDRESS=$3
WAYLAND_DISPLAY=$4
XDG_STATE_HOME=$1/state
END
}

# start_wayland_stack DIR [WxH]: the headless Wayland desktop the Wayland
# backend's tests (and bench/run) record from, every piece a child of ours
# with its PID in wayland_stack_pids: a private session bus, weston's headless
# backend (one output, 640x480 unless WxH says otherwise; the test portal
# reports the same geometry), PipeWire with WirePlumber, the test portal backend
# (tests/programs/test_portal) and the real xdg-desktop-portal in front of it.
# The tests start their own PipeWire source (tamsel_pw_source) and read the
# environment to use from DIR/env. Exports TAMSEL_WAYLAND_STACK=DIR. The
# caller stops it (stop_wayland_stack, e.g. from an EXIT trap), which also
# removes DIR.
wayland_stack_pids=()
wayland_stack_dir=
start_wayland_stack() {
  local dir=$1 size=${2:-640x480} root tries
  wayland_stack_dir=$dir
  root=$(pwd)
  rm -rf "$dir"
  mkdir -p "$dir/runtime" "$dir/portal" "$dir/state"
  chmod 700 "$dir/runtime"
  local runtime=$dir/runtime bus="unix:path=$dir/bus"
  echo "0,0,${size%x*},${size#*x}" >"$dir/portal/geometry"

  dbus-daemon --session --nofork --nopidfile --address="$bus" >"$dir/dbus.log" 2>&1 &
  wayland_stack_pids+=($!)
  for ((tries = 0; tries < 50; tries++)); do [[ -S $dir/bus ]] && break; sleep 0.1; done

  # Everything below sees only the private bus and runtime folder.
  (
    export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=$bus XDG_CURRENT_DESKTOP=tamseltest
    export XDG_DESKTOP_PORTAL_DIR=$root/tests/programs/test_portal
    unset WAYLAND_DISPLAY DISPLAY
    printf '[core]\nidle-time=0\n' >"$dir/weston.ini"
    weston --backend=headless-backend.so --socket=tamsel-wl --width="${size%x*}" --height="${size#*x}" --shell=fullscreen-shell.so \
      --config="$dir/weston.ini" >"$dir/weston.log" 2>&1 &
    echo $! >"$dir/weston.pid"
    pipewire >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"
    for ((tries = 0; tries < 50; tries++)); do [[ -S $runtime/pipewire-0 ]] && break; sleep 0.1; done
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"
    /usr/bin/python3 "$root/tests/programs/test_portal/test_portal.py" "$dir/portal" >"$dir/test_portal.log" 2>&1 &
    echo $! >"$dir/test_portal.pid"
    # The front end reads its backend's properties when it starts: the backend
    # must own its name by then.
    for ((tries = 0; tries < 50; tries++)); do grep -q ready "$dir/portal/log" 2>/dev/null && break; sleep 0.1; done
    /usr/libexec/xdg-desktop-portal >"$dir/xdg-desktop-portal.log" 2>&1 &
    echo $! >"$dir/xdg-desktop-portal.pid"
  )
  local piece
  for piece in weston pipewire wireplumber test_portal xdg-desktop-portal; do
    wayland_stack_pids+=("$(cat "$dir/$piece.pid")")
  done
  for ((tries = 0; tries < 100; tries++)); do
    [[ -S $runtime/tamsel-wl ]] && has_bus_name "$bus" org.freedesktop.portal.Desktop && break
    sleep 0.1
  done
  write_stack_env "$dir" "$runtime" "$bus" tamsel-wl
  export TAMSEL_WAYLAND_STACK=$dir
  if ((tries == 100)); then
    echo "the Wayland test stack did not come up; see $dir/*.log" >&2
    return 1
  fi
}

# stop_pieces DIR PID...: stops the pieces of a desktop stack, last started
# first (the buses come first in the list and go last), then removes DIR (its
# sockets, logs and test tokens). A piece that does not end on SIGTERM within
# 5 s (gnome-shell, at times) gets SIGKILL, and so do the children it leaves.
stop_pieces() {
  local dir=$1 i pid tries children
  shift
  local pids=("$@")
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    children=$(pgrep -P "$pid" || true)
    kill "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 50; tries++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" $children 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -z $dir ]] || rm -rf "$dir"
}

stop_wayland_stack() {
  stop_pieces "$wayland_stack_dir" "${wayland_stack_pids[@]}"
  wayland_stack_pids=()
  wayland_stack_dir=
}

# start_sway_stack DIR: sway 1.7 headless (wlroots, software rendering) for
# the wlroots stage of scripts/test, with two outputs: HEADLESS-1 640x480 at
# 0,0 and HEADLESS-2 320x240 at 640,0. sway refuses to run as root, so it runs
# as the unprivileged user tamsel-sway (made here when missing), in DIR/runtime,
# which that user owns; the recorder, as root, reaches its socket anyway, and
# as another user through the world-accessible socket this makes. sway is a
# child of ours with its PID in sway_stack_pids. Writes DIR/env (the test
# program reads it) and exports TAMSEL_SWAY_STACK=DIR; the caller stops it
# (stop_sway_stack), which also removes DIR.
sway_stack_pids=()
sway_stack_dir=
start_sway_stack() {
  local dir=$1 tries user=tamsel-sway
  sway_stack_dir=$dir
  rm -rf "$dir"
  mkdir -p "$dir/runtime"
  chmod 755 "$dir"
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" || return 1
  fi
  chown "$user" "$dir/runtime"
  chmod 711 "$dir/runtime"
  cat >"$dir/config" <<'EOF2'
output HEADLESS-1 mode 640x480 position 0 0
output HEADLESS-2 mode 320x240 position 640 0
default_border none
default_floating_border none
focus_follows_mouse no
for_window [app_id=".*"] floating enable
for_window [title=".*"] floating enable
EOF2
  (
    exec </dev/null
    unset WAYLAND_DISPLAY DISPLAY SWAYSOCK
    XDG_RUNTIME_DIR=$dir/runtime WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
      HOME=$dir/runtime setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
      sway --config "$dir/config" >"$dir/sway.log" 2>&1 &
    echo $! >"$dir/sway.pid"
  )
  sway_stack_pids+=("$(cat "$dir/sway.pid")")
  local ipc=
  for ((tries = 0; tries < 100; tries++)); do
    ipc=$(compgen -G "$dir/runtime/sway-ipc.*.sock" | head -n1 || true)
    [[ -n $ipc && -S $dir/runtime/wayland-1 ]] && break
    sleep 0.1
  done
  if [[ -z $ipc ]]; then
    echo "sway did not come up; see $dir/sway.log" >&2
    return 1
  fi
  # The first output comes with the headless backend; the second is made.
  export SWAYSOCK=$ipc
  swaymsg create_output >/dev/null
  for ((tries = 0; tries < 50; tries++)); do
    [[ $(swaymsg -t get_outputs -r | grep -c '"name": "HEADLESS-') -ge 2 ]] && break
    sleep 0.1
  done
  chmod 777 "$dir/runtime/wayland-1" "$ipc" 2>/dev/null || true
  cat >"$dir/env" <<END
XDG_RUNTIME_DIR=$dir/runtime
WAYLAND_DISPLAY=wayland-1
SWAYSOCK=$ipc
END
  export TAMSEL_SWAY_STACK=$dir
  if ((tries == 50)); then
    echo "sway did not make its second output; see $dir/sway.log" >&2
    return 1
  fi
}

stop_sway_stack() {
  stop_pieces "$sway_stack_dir" "${sway_stack_pids[@]}"
  sway_stack_pids=()
  sway_stack_dir=
  unset SWAYSOCK
}

# sway_stage BUILD_DIR: the sway stage of scripts/test. Starts sway headless,
# runs the program of BUILD_DIR against it (tests/sway/sway_e2e_test.cpp:
# list, each output recorded, pacing, damage, sway killed mid-recording),
# stops what is left of it and says how long it all took.
sway_stage() {
  local build=$1 started=$SECONDS status=0
  if ! start_sway_stack "${TMPDIR:-/tmp}/tamsel-sway-stack-$$"; then
    stop_sway_stack
    return 1
  fi
  "$build/tests/tamsel_sway_tests" || status=$?
  stop_sway_stack
  echo "sway stage took $((SECONDS - started)) s"
  return "$status"
}

# start_sound_server KIND DIR: a sound server of our own for the sound tests,
# every piece a child of ours with its PID in sound_server_pids, in a private
# runtime folder (and, for PipeWire, a private session bus): KIND pulseaudio
# is Debian's PulseAudio daemon (what KDE, Xfce and others run); KIND
# pipewire is PipeWire with WirePlumber and pipewire-pulse (what GNOME runs).
# Either gets a null sink, tamsel_null, made the default output, so that what
# the tests play is what --audio system records, and a silent microphone,
# tamsel_mic, made the default input. Exports PULSE_SERVER,
# TAMSEL_SOUND_SERVER=KIND and TAMSEL_SOUND_SINK. The caller stops it
# (stop_sound_server), which also removes DIR.
sound_server_pids=()
sound_server_dir=
start_sound_server() {
  local kind=$1 dir=$2 tries
  sound_server_dir=$dir
  rm -rf "$dir"
  mkdir -p "$dir/runtime"
  chmod 700 "$dir/runtime"
  local runtime=$dir/runtime
  if [[ $kind == pulseaudio ]]; then
    # -n: none of the system's default.pa, so nothing but what is named here
    # (no hardware, no D-Bus, no autospawned neighbour).
    XDG_RUNTIME_DIR=$runtime HOME=$dir pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      -L "module-native-protocol-unix socket=$runtime/native auth-anonymous=1" \
      -L "module-null-sink sink_name=tamsel_null" >"$dir/pulseaudio.log" 2>&1 &
    sound_server_pids+=($!)
    export PULSE_SERVER=unix:$runtime/native
  else
    local bus="unix:path=$dir/bus"
    dbus-daemon --session --nofork --nopidfile --address="$bus" >"$dir/dbus.log" 2>&1 &
    sound_server_pids+=($!)
    for ((tries = 0; tries < 50; tries++)); do [[ -S $dir/bus ]] && break; sleep 0.1; done
    (
      export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=$bus HOME=$dir
      unset PULSE_SERVER
      pipewire >"$dir/pipewire.log" 2>&1 &
      echo $! >"$dir/pipewire.pid"
      for ((tries = 0; tries < 50; tries++)); do [[ -S $runtime/pipewire-0 ]] && break; sleep 0.1; done
      wireplumber >"$dir/wireplumber.log" 2>&1 &
      echo $! >"$dir/wireplumber.pid"
      pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
      echo $! >"$dir/pipewire-pulse.pid"
    )
    local piece
    for piece in pipewire wireplumber pipewire-pulse; do sound_server_pids+=("$(cat "$dir/$piece.pid")"); done
    export PULSE_SERVER=unix:$runtime/pulse/native
  fi
  for ((tries = 0; tries < 100; tries++)); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if [[ $kind == pipewire ]]; then
    # pipewire-pulse answers before its modules can be loaded ("Not
    # supported" seen once beside a busy machine): ask again for a while.
    for ((tries = 0; tries < 50; tries++)); do
      pactl load-module module-null-sink sink_name=tamsel_null >/dev/null 2>&1 && break
      sleep 0.2
    done
  fi
  for ((tries = 0; tries < 50; tries++)); do
    pactl set-default-sink tamsel_null 2>/dev/null && [[ $(pactl get-default-sink) == tamsel_null ]] && break
    sleep 0.2
  done
  # A microphone, made the default input, as on a desktop: what records the
  # output must not land on it (pipewire-pulse links @DEFAULT_MONITOR@ to
  # the default input).
  if [[ $kind == pipewire ]]; then
    for ((tries = 0; tries < 50; tries++)); do
      pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=tamsel_mic >/dev/null 2>&1 && break
      sleep 0.2
    done
  else
    pactl load-module module-null-source source_name=tamsel_mic >/dev/null
  fi
  # pipewire-pulse refuses defaults ("Not supported") until WirePlumber has
  # the devices: ask until it holds.
  for ((tries = 0; tries < 50; tries++)); do
    pactl set-default-source tamsel_mic 2>/dev/null && [[ $(pactl get-default-source) == tamsel_mic ]] && break
    sleep 0.2
  done
  export TAMSEL_SOUND_SERVER=$kind TAMSEL_SOUND_SINK=tamsel_null
  if ! pactl list short sources | awk -F'\t' '$2 == "tamsel_null.monitor" { found = 1 } END { exit !found }'; then
    echo "the $kind sound server did not come up; see $dir/*.log" >&2
    return 1
  fi
}

stop_sound_server() {
  stop_pieces "$sound_server_dir" "${sound_server_pids[@]}"
  sound_server_pids=()
  sound_server_dir=
  unset PULSE_SERVER TAMSEL_SOUND_SERVER TAMSEL_SOUND_SINK
}

# start_gnome_stack DIR: a real GNOME 43 desktop, headless, for the GNOME
# stage of scripts/test: a private session bus and an empty private system
# bus (gnome-shell wants one; DBUS_SYSTEM_BUS_ADDRESS names it), PipeWire with
# WirePlumber, gnome-shell on two virtual monitors, the accessibility bus (the
# chooser is answered through AT-SPI), xdg-desktop-portal-gnome and
# xdg-desktop-portal in front of it. Every piece is a child of ours with its
# PID in gnome_stack_pids; nothing is left to D-Bus activation except the
# helpers that GNOME itself starts that way (the permission store, dconf),
# and the bus refuses to start the portal or its GNOME backend for anyone.
# Writes DIR/env for the tests and exports TAMSEL_GNOME_STACK=DIR. The caller
# stops it (stop_gnome_stack), which also removes DIR.
gnome_stack_pids=()
gnome_stack_dir=
start_gnome_stack() {
  local dir=$1 tries
  gnome_stack_dir=$dir
  rm -rf "$dir"
  mkdir -p "$dir/runtime" "$dir/home" "$dir/state"
  chmod 700 "$dir/runtime"
  local runtime=$dir/runtime bus="unix:path=$dir/bus" system="unix:path=$dir/system-bus"

  # The session bus never starts the portal or GNOME's backend for a caller:
  # a piece that asks for one before the stack starts its own would have the
  # bus start it with the bus's environment, not the stack's, and the stack's
  # own would then find its name taken. Such a caller gets an error at once
  # (service files of our own, found before the system's, whose program
  # fails), and the stack starts both itself, in order.
  local name
  mkdir -p "$dir/services"
  for name in org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.gnome; do
    printf '[D-BUS Service]\nName=%s\nExec=/bin/false\n' "$name" >"$dir/services/$name.service"
  done
  cat >"$dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <servicedir>$dir/services</servicedir>
  <include>/usr/share/dbus-1/session.conf</include>
</busconfig>
EOF
  dbus-daemon --config-file="$dir/session.conf" --nofork --nopidfile --address="$bus" </dev/null >"$dir/dbus.log" 2>&1 &
  gnome_stack_pids+=($!)
  dbus-daemon --session --nofork --nopidfile --address="$system" </dev/null >"$dir/system-dbus.log" 2>&1 &
  gnome_stack_pids+=($!)
  for ((tries = 0; tries < 50; tries++)); do [[ -S $dir/bus && -S $dir/system-bus ]] && break; sleep 0.1; done

  # Standard input from /dev/null: a piece that reads a terminal in the
  # background would be stopped (SIGTTIN) and never come up.
  (
    exec </dev/null
    export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=$bus DBUS_SYSTEM_BUS_ADDRESS=$system
    export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland HOME=$dir/home
    export XDG_CONFIG_HOME=$dir/home/.config XDG_DATA_HOME=$dir/home/.local/share XDG_CACHE_HOME=$dir/home/.cache
    export NO_AT_BRIDGE=0 GTK_A11Y=atspi
    unset WAYLAND_DISPLAY DISPLAY
    pipewire >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"
    for ((tries = 0; tries < 50; tries++)); do [[ -S $runtime/pipewire-0 ]] && break; sleep 0.1; done
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"
    /usr/libexec/at-spi-bus-launcher >"$dir/at-spi.log" 2>&1 &
    echo $! >"$dir/at-spi.pid"
    # The shell and the backend ask for the accessibility bus as they start:
    # asked before the launcher owns its name, the bus would activate a
    # second launcher.
    for ((tries = 0; tries < 200; tries++)); do has_bus_name "$bus" org.a11y.Bus && break; sleep 0.1; done
    # Now and then gnome-shell 43 hangs as it starts, under load (its main
    # thread waits on a child it forked, which is stuck on a lock before it
    # could exec): a shell that has not said it started within 30 s is
    # replaced, with that child, up to three times.
    local attempt shell
    for ((attempt = 0; attempt < 3; attempt++)); do
      gnome-shell --headless --wayland --no-x11 --wayland-display=tamsel-gnome \
        --virtual-monitor 1280x720 --virtual-monitor 800x600 >>"$dir/gnome-shell.log" 2>&1 &
      shell=$!
      for ((tries = 0; tries < 300; tries++)); do
        grep -q "GNOME Shell started" "$dir/gnome-shell.log" && has_bus_name "$bus" org.gnome.Mutter.ScreenCast && break 2
        sleep 0.1
      done
      echo "gnome-shell ($shell) did not start in 30 s; replacing it" >&2
      kill -KILL $(pgrep -P "$shell") "$shell" 2>/dev/null || true
      wait "$shell" 2>/dev/null || true
      : >"$dir/gnome-shell.log"
    done
    echo "$shell" >"$dir/gnome-shell.pid"
    # The front end reads its backends when it starts (and would activate a
    # second one of its own): the backend must own its name by then. One that
    # never gets that far is replaced, up to three times.
    local backend
    for ((attempt = 0; attempt < 3; attempt++)); do
      WAYLAND_DISPLAY=tamsel-gnome /usr/libexec/xdg-desktop-portal-gnome >>"$dir/xdg-desktop-portal-gnome.log" 2>&1 &
      backend=$!
      for ((tries = 0; tries < 200; tries++)); do
        has_bus_name "$bus" org.freedesktop.impl.portal.desktop.gnome && break 2
        sleep 0.1
      done
      echo "xdg-desktop-portal-gnome ($backend) did not come up in 20 s; replacing it" >&2
      kill -KILL "$backend" 2>/dev/null || true
      wait "$backend" 2>/dev/null || true
    done
    echo "$backend" >"$dir/xdg-desktop-portal-gnome.pid"
    /usr/libexec/xdg-desktop-portal >"$dir/xdg-desktop-portal.log" 2>&1 &
    echo $! >"$dir/xdg-desktop-portal.pid"
  )
  local piece
  for piece in pipewire wireplumber at-spi gnome-shell xdg-desktop-portal-gnome xdg-desktop-portal; do
    gnome_stack_pids+=("$(cat "$dir/$piece.pid")")
  done
  for ((tries = 0; tries < 600; tries++)); do
    has_bus_name "$bus" org.freedesktop.portal.Desktop && break
    sleep 0.1
  done
  write_stack_env "$dir" "$runtime" "$bus" tamsel-gnome
  export TAMSEL_GNOME_STACK=$dir
  if ((tries == 600)); then
    echo "the GNOME stack did not come up; see $dir/*.log" >&2
    return 1
  fi
}

stop_gnome_stack() {
  stop_pieces "$gnome_stack_dir" "${gnome_stack_pids[@]}"
  gnome_stack_pids=()
  gnome_stack_dir=
}

# gnome_stage BUILD_DIR: the GNOME stage of scripts/test. Starts the headless
# GNOME desktop, runs the program of BUILD_DIR against it
# (tests/gnome/gnome_e2e_test.cpp: list, the chooser answered through
# accessibility, the restore token, Cancel, a stop while the chooser shows,
# the shell's Stop Screen Sharing), stops the desktop and says how long it all
# took.
gnome_stage() {
  local build=$1 started=$SECONDS status=0
  if ! start_gnome_stack "${TMPDIR:-/tmp}/tamsel-gnome-stack-$$"; then
    stop_gnome_stack
    return 1
  fi
  echo "GNOME desktop up after $((SECONDS - started)) s"
  "$build/tests/tamsel_gnome_tests" || status=$?
  stop_gnome_stack
  echo "GNOME stage took $((SECONDS - started)) s"
  return "$status"
}
