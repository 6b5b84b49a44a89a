# Shared by scripts/test, scripts/demo and bench/run: package installation and
# a virtual X server. Source it from the repository root.

# ensure_packages: installs what scripts/packages.txt lists and the machine
# lacks (as root), or names what is missing and fails (as anyone else).
ensure_packages() {
  local packages missing=() p status
  mapfile -t packages < <(sed -e 's/#.*//' scripts/packages.txt | tr -s ' \t' '\n\n' | sed '/^$/d')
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
    # Asked without activation: a second front end must not be started.
    [[ -S $runtime/tamsel-wl ]] &&
      DBUS_SESSION_BUS_ADDRESS=$bus gdbus call --session --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
        org.freedesktop.portal.Desktop 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  cat >"$dir/env" <<END
XDG_RUNTIME_DIR=$runtime
DBUS_SESSION_BUS_ADDRESS=$bus
WAYLAND_DISPLAY=tamsel-wl
XDG_STATE_HOME=$dir/state
END
  export TAMSEL_WAYLAND_STACK=$dir
  if ((tries == 100)); then
    echo "the Wayland test stack did not come up; see $dir/*.log" >&2
    return 1
  fi
}

stop_wayland_stack() {
  local pid
  # The front end and the portal backend first, the bus last.
  for ((i = ${#wayland_stack_pids[@]} - 1; i >= 0; i--)); do
    pid=${wayland_stack_pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wayland_stack_pids=()
  # Only a stack we started: its folder holds sockets, logs and test tokens.
  if [[ -n $wayland_stack_dir ]]; then
    rm -rf "$wayland_stack_dir"
    wayland_stack_dir=
  fi
}
