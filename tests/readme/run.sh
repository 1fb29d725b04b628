#!/bin/sh
# Runs the program made of README.md's C code as its reader would, stopping at its first failure.
#   run.sh fixtures PROGRAM WEAPON_PLUGIN WORK_DIR [VALGRIND]: on the plugin with one weapon that
#     WEAPON_PLUGIN writes, plain and localized; given the path of valgrind, then once more on the
#     plain plugin under memcheck, where any error or a block the program lost fails the run
#     (add --track-origins=yes by hand to see where an uninitialised value was made);
#   run.sh corpus PROGRAM CORPUS_DIR: on real Skyrim SE plugins with weapons, each with a real
#     archive; exits 77 (skipped) when the corpus is absent. No plugin of the corpus that holds
#     a weapon is localized: the localized plugin is the fixture's.
set -eu
mode=$1 program=$2

run() {
  echo "== $*"
  "$program" "$@"
}

case $mode in
fixtures)
  writer=$3 work=$4
  rm -rf "$work"
  mkdir -p "$work"
  "$writer" "$work/weapon.esp"
  "$writer" "$work/localized.esp" localized
  run "$work/weapon.esp"
  run "$work/localized.esp"
  if [ $# -ge 5 ]; then
    echo "== under valgrind: $work/weapon.esp"
    "$5" -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite "$program" "$work/weapon.esp"
  fi
  ;;
corpus)
  corpus=$3
  if [ ! -d "$corpus/plugins/skyrim-se" ] || [ ! -d "$corpus/plugins/skyrim-se-more" ]; then
    echo "no corpus at $corpus: skipped"
    exit 77
  fi
  plugins=$corpus/plugins archives=$corpus/archives
  run "$plugins/skyrim-se/FoxinTale__SkyrimMods__Aileen Samson.esp" "$archives/tes4_compression_test/test_105.bsa"
  run "$plugins/skyrim-se/ProbablyManuel__requiem__332-overhaul-artifacts.esp" "$archives/fo4_next_gen_test/dx10_v8.ba2"
  run "$plugins/skyrim-se-more/DrMonops__Patch-Hub__ccor__Beyond Skyrim - Bruma__Beyond Skyrim Bruma_CCOR_Patch.esp" \
    "$archives/tes3_read_test/test.bsa"
  ;;
*)
  echo "usage: run.sh fixtures PROGRAM WEAPON_PLUGIN WORK_DIR [VALGRIND] | run.sh corpus PROGRAM CORPUS_DIR" >&2
  exit 2
  ;;
esac
