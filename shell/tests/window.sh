# Sourced by the shell scripts that drive a program's window under Xvfb.

# wait_for_window PID NAME-PATTERN: prints the id of the first visible window
# whose name matches, once there is one; prints nothing when the process ends
# first or after 30 s.
wait_for_window() {
  local pid=$1 pattern=$2 window
  for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n1 || true)
    if [ -n "$window" ]; then echo "$window"; return; fi
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
}
