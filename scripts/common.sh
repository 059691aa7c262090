# Shared by the set-up scripts (sourced, with $top set to the project's top).
# Phases are announced one line each; what needs root goes through as_root.

# Each phase line shows the time since the first script of this run began.
: "${CUEPLAN_STARTED:=$(date +%s)}"
export CUEPLAN_STARTED
phase() {
  elapsed=$(($(date +%s) - CUEPLAN_STARTED))
  printf '\n==> [%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*"
}

# ctest_in BUILD JOBS [ARG...]: the tests of BUILD as root, JOBS of them busy
# at a time. Tests that only wait out a time-out take no processor slot
# (tests/CMakeLists.txt) and run beside the busy ones.
# (sh has no local variables: the caller's names are left alone.)
ctest_in() {
  ctest_spec=$(cd "$1" && pwd)/processors.json
  printf '{"version":{"major":1,"minor":0},"local":[{"processor":[{"id":"0","slots":%d}]}]}\n' \
    "$2" >"$ctest_spec"
  ctest_dir=$1 ctest_jobs=$(($2 + 8))
  shift 2
  as_root env "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}" \
    "LSAN_OPTIONS=${LSAN_OPTIONS:-}" "TMPDIR=${TMPDIR:-/tmp}" \
    ctest --test-dir "$ctest_dir" --output-on-failure -j "$ctest_jobs" \
    --resource-spec-file "$ctest_spec" "$@"
}

fail() {
  printf '%s: %s\n' "${0##*/}" "$*" >&2
  exit 1
}

is_root() {
  [ "$(id -u)" -eq 0 ]
}

# as_root COMMAND [ARG...]: as root; through sudo when we are not.
as_root() {
  if is_root; then "$@"; else sudo -- "$@"; fi
}

# Root, or sudo to become root: asked for now rather than in a later phase.
need_root() {
  is_root && return 0
  command -v sudo >/dev/null 2>&1 ||
    fail "needs root (apt-get, mount namespaces): run it as root, or install sudo"
  if [ -z "${CUEPLAN_SUDO_ASKED:-}" ]; then
    echo "Not root: the steps that need root go through sudo."
    sudo -v || fail "sudo refused: run it as root, or as a user who may use sudo"
    export CUEPLAN_SUDO_ASKED=1  # scripts started from here ask no more
  fi
}

# The programs under test and in the demo run in a private mount namespace
# with an overlay on /etc (testbed/with-etc-overlay): try that once.
need_overlay() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/cueplan-check-XXXXXX")
  if as_root "$top/testbed/with-etc-overlay" "$scratch" true 2>"$scratch.err"; then
    as_root rm -rf "$scratch" "$scratch.err"
    return 0
  fi
  cat "$scratch.err" >&2
  as_root rm -rf "$scratch" "$scratch.err"
  fail "cannot run a program with a private /etc (a new mount namespace and an" \
    "overlayfs mount, as root). In a container, start it with the right to mount" \
    "(for example docker run --privileged); when ${TMPDIR:-/tmp} is itself on" \
    "overlayfs, point TMPDIR at a tmpfs or ext4 directory."
}

# A few tests run the daemon as root of a new user namespace with chosen id
# maps (tests/daemon/support/in-user-namespace).
need_user_namespaces() {
  as_root unshare --user true 2>/dev/null && return 0
  fail "cannot create a user namespace (unshare --user), which the daemon's" \
    "identity tests need. In a container, allow it (docker run --privileged," \
    "for example); on the host, check the sysctl user.max_user_namespaces."
}
