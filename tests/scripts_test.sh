#!/usr/bin/env bash
# Checks of what the scripts and the real window do under a virtual display:
#   screenshot SCRIPT PROGRAM   the picture is the window, not the whole screen
#   box PROGRAM                 under a window manager the start-up box belongs
#                               to the live window and stands centred on it
#   demo-story SCRIPT DEMO      the demo ends with its story, leaving nothing
#   demo-interrupt SCRIPT DEMO  a Ctrl-C leaves no mount and no display files
#   demo-crash SCRIPT DEMO      after a crash only the demo's own mount goes
# Exit status: 0 passed, 1 failed, 77 cannot run here (skipped).
set -euo pipefail
check=$1
shift

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
need() { for tool; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done; }

need xvfb-run xauth xwininfo xprop import identify convert
# BrenvoDrive brings a real Tailscale up when it finds one: not in a test.
[[ -e /usr/bin/tailscale ]] && skip "a real Tailscale is installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvo-scripts-test.XXXXXX")
cleanups=()
finish() {
  local step
  for step in "${cleanups[@]}"; do eval "$step" || true; done
  rm -rf --one-file-system "$work"
}
trap finish EXIT

# Waits up to 60 seconds for a command to succeed; only a hang is caught.
wait_for() {
  local tries=600
  until "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}

# The largest window titled $1 on the display: "ID WIDTH HEIGHT X Y".
window_named() {
  xwininfo -root -tree | awk -v title="\"$1\":" '
    $2 == title { size = $(NF - 1); sub(/\+.*/, "", size); split(size, wh, "x")
                  at = $NF; split(substr(at, 2), xy, "+")
                  if (wh[1] * wh[2] > best) { best = wh[1] * wh[2]; found = $1 " " wh[1] " " wh[2] " " xy[1] " " xy[2] } }
    END { if (found == "") exit 1; print found }'
}

case $check in
  screenshot)
    script=$1 program=$2
    mkdir -p "$work/home"
    HOME=$work/home "$script" "$program" "$work/window.png" 3
    size=$(identify -format '%wx%h' "$work/window.png")
    [[ $size == 400x420 ]] || fail "the picture is $size, not the 400x420 window"
    # A blank picture has a single colour.
    colours=$(convert "$work/window.png" -format '%k' info:)
    ((colours > 10)) || fail "the picture has only $colours colours"
    ;;

  box)
    need openbox
    program=$1
    mkdir -p "$work/home"
    export HOME=$work/home
    declare -f wait_for window_named >"$work/helpers.sh"
    xvfb-run -a -s "-screen 0 800x600x24" bash -c '
      set -euo pipefail
      source "$1"
      openbox --sm-disable >/dev/null 2>&1 & wm=$!
      "$2" 2>"$3" & app=$!
      trap "kill $app $wm 2>/dev/null || true; wait" EXIT
      wait_for window_named Tailscale || { echo "FAILED: no Tailscale box: $(tail -5 "$3")" >&2; exit 1; }
      sleep 1.5  # past the first moments on top
      read -r box_id box_w box_h box_x box_y < <(window_named Tailscale)
      read -r main_id main_w main_h main_x main_y < <(window_named BrenvoDrive)
      owner=$(xprop -id "$box_id" WM_TRANSIENT_FOR | awk "{print \$NF}")
      [[ $((owner)) -eq $((main_id)) ]] ||
        { echo "FAILED: the box belongs to $owner, the window is $main_id" >&2; exit 1; }
      dx=$((box_x + box_w / 2 - main_x - main_w / 2)) dy=$((box_y + box_h / 2 - main_y - main_h / 2))
      ((dx * dx + dy * dy <= 50 * 50)) ||
        { echo "FAILED: the box centre is $dx,$dy from the window centre" >&2; exit 1; }
      ! xprop -id "$main_id" _NET_WM_STATE | grep -q ABOVE ||
        { echo "FAILED: the window is still kept on top" >&2; exit 1; }
    ' box "$work/helpers.sh" "$program" "$work/program.log"
    ;;

  demo-story | demo-interrupt | demo-crash)
    script=$1 demo=$2
    [[ $(id -u) -eq 0 ]] || skip "the demo mounts and needs root"
    [[ -w /dev/fuse && -x /usr/bin/bindfs ]] || skip "the demo needs bindfs and /dev/fuse"
    export TMPDIR=$work BRENVO_DEMO_PROGRAM=$demo
    mounted_below() { findmnt -rn -o TARGET | grep -q "^$1/"; }
    leftovers() { find "$work" -mindepth 1 -maxdepth 1 ! -name '*.png' ! -name demo.log ! -name helpers.sh ! -name other; }
    ;;&

  demo-story)
    # A limit far beyond the story: waiting it out would be a hang.
    "$script" --seconds 3600 --screenshot "$work/demo.png" >"$work/demo.log" 2>&1 ||
      fail "the demo failed: $(tail -20 "$work/demo.log")"
    [[ -f $work/demo.png ]] || fail "no screenshot"
    [[ -z $(leftovers) ]] || fail "left behind: $(leftovers)"
    ;;

  demo-interrupt | demo-crash)
    # As from a terminal: the script leads a process group of its own and
    # takes a Ctrl-C (a background job without job control would ignore it).
    set -m
    "$script" --seconds 3600 --screenshot "$work/demo.png" >"$work/demo.log" 2>&1 &
    script_pid=$!
    set +m
    cleanups+=("kill -KILL -- -$script_pid 2>/dev/null")
    wait_for mounted_below "$work" || fail "the drive was never mounted: $(tail "$work/demo.log")"
    ;;&

  demo-interrupt)
    kill -INT -- "-$script_pid"
    status=0
    wait "$script_pid" || status=$?
    [[ $status -eq 130 ]] || fail "exit status $status, not 130: $(tail "$work/demo.log")"
    ! mounted_below "$work" || fail "still mounted: $(findmnt -rn -o TARGET | grep "^$work/")"
    [[ -z $(leftovers) ]] || fail "left behind: $(leftovers)"
    ;;

  demo-crash)
    # Another demo's drive, mounted while this one runs.
    other=$work/other/brenvo-demo-OTHER/home/.brenvo/remote
    mkdir -p "$other"
    mount -t tmpfs brenvo-test "$other"
    cleanups+=("umount '$other'")
    # The demo dies without its clean-up.
    demo_pid=$(ps -e -o pid=,ppid=,comm= | awk -v root="$script_pid" '
      { parent[$1] = $2; name[$1] = $3 }
      END { for (p in name) if (name[p] == "brenvo-demo") {
              for (q = p; q in parent && q != 1; q = parent[q]) if (q == root) { print p; exit } } }')
    [[ -n $demo_pid ]] || fail "no brenvo-demo below the script"
    kill -KILL "$demo_pid"
    status=0
    wait "$script_pid" || status=$?
    [[ $status -eq 137 ]] || fail "exit status $status, not 137: $(tail "$work/demo.log")"
    findmnt -rn -o TARGET | grep -qxF "$other" || fail "the other demo's drive was unmounted"
    [[ -z $(findmnt -rn -o TARGET | grep "^$work/" | grep -vxF "$other") ]] ||
      fail "still mounted: $(findmnt -rn -o TARGET | grep "^$work/")"
    [[ -z $(leftovers) ]] || fail "left behind: $(leftovers)"
    ;;

  *) echo "unknown check: $check" >&2; exit 64 ;;
esac
echo "passed: $check"
