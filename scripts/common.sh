# Sourced by scripts/run, build, setup and test: the build folder, the package check and the configure step. The
# package check and the configure step are skipped, with a line saying so, while nothing they depend on has changed
# since they last succeeded (stamps in the build folder).
fm_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fm_root=$(cd "$fm_here/.." && pwd)
fm_build=${FABLEMARK_BUILD_DIR:-$fm_root/build}

fm_say() { printf '==> %s\n' "$*"; }

# Installs the Debian packages of scripts/packages.txt, unless this very list was checked before.
fm_check_packages() {
  local stamp="$fm_build/.fablemark-packages"
  if [ -f "$stamp" ] && cmp -s "$fm_here/packages.txt" "$stamp"; then
    fm_say "Debian packages checked before and scripts/packages.txt unchanged: not checking again"
    return
  fi
  fm_say "Checking the Debian packages (scripts/packages.txt)"
  "$fm_here/install-deps"
  mkdir -p "$fm_build"
  cp "$fm_here/packages.txt" "$stamp"
}

# What a configure depends on: its arguments, the checkout's commit (the build records it) and every CMake file.
fm_configure_inputs() {
  printf '%s\n' "$@"
  git -C "$fm_root" rev-parse HEAD 2>/dev/null || true
  (cd "$fm_root" && find CMakeLists.txt cmake src tests bench fuzz \( -name CMakeLists.txt -o -name '*.cmake' \) \
     -type f -print0 2>/dev/null | sort -z | xargs -0 sha256sum)
}

# Configures the build folder with the given cmake arguments, unless it was configured with the same arguments
# and none of its inputs changed since. (The build itself still runs CMake again if a CMake file changes.)
fm_configure() {
  local stamp="$fm_build/.fablemark-configure" inputs
  inputs=$(fm_configure_inputs "$@" | sha256sum)
  if [ -f "$fm_build/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ]; then
    fm_say "Build files in $fm_build are current (no CMake file, argument or commit changed): not configuring again"
    return
  fi
  fm_say "Configuring into $fm_build"
  rm -f "$stamp"
  # A new build folder compiles with clang (Debian's clang-14), which builds this code in about half the processor
  # time GCC takes; CC and CXX choose another compiler. A folder keeps the compiler it was made with.
  local compilers=()
  if [ ! -f "$fm_build/CMakeCache.txt" ]; then
    compilers=(-DCMAKE_C_COMPILER="${CC:-clang-14}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}")
  fi
  cmake -S "$fm_root" -B "$fm_build" -G Ninja "${compilers[@]}" "$@" >/dev/null
  printf '%s\n' "$inputs" > "$stamp"
}

# Builds the given targets (all without any) with $FABLEMARK_JOBS jobs (default: every core).
fm_build_targets() {
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  if ! cmake --build "$fm_build" --parallel "${FABLEMARK_JOBS:-$(nproc)}" "${targets[@]}"; then
    if grep -qs '^FABLEMARK_UNITY:BOOL=ON' "$fm_build/CMakeCache.txt"; then
      fm_say "The build failed. An error \"In file included from .../Unity/unity_<n>_cxx.cxx\" comes from a unity"
      echo "    batch: two sources of one folder give one name to different things. Rename one, or let it compile on"
      echo "    its own (ALONE in the folder's CMakeLists.txt; cmake/README.md)."
    fi
    return 1
  fi
}
