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
