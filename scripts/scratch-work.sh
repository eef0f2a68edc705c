# Sourced by scripts that start processes beside a temporary folder: makes
# the folder $work; the processes whose ids are added to $pids are stopped,
# and $work removed, when the script exits.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
