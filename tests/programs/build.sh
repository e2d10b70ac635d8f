#!/usr/bin/env bash
# build.sh: rebuilds the committed test program images and their expected output.
# The cross tools come from the environment (nothing here names a target):
#   TARN_CC       C compiler and assembler driver for the target
#   TARN_CFLAGS   its flags for Tarn code (32-bit instructions)
#   WREN_CFLAGS   its flags for Wren code (16-bit instructions); start-up stays Tarn code
#   TARN_LD       linker, TARN_OBJCOPY  object copier (to a flat binary)
# Writes NAME.tarn.bin and NAME.wren.bin (loaded and entered at 0x8000) and NAME.out, the output
# of the same source built for this machine with its own cc against host_runtime.c.
set -euo pipefail
cd "$(dirname "$0")"
: "${TARN_CC:?set TARN_CC}" "${TARN_CFLAGS:?set TARN_CFLAGS}" "${WREN_CFLAGS:?set WREN_CFLAGS}"
: "${TARN_LD:?set TARN_LD}" "${TARN_OBJCOPY:?set TARN_OBJCOPY}"
programs=${PROGRAMS:-hello compute}
common="-O2 -ffreestanding -fno-builtin -nostdlib -fno-common -Wall -Werror"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2086
$TARN_CC $TARN_CFLAGS -c start.s -o "$work/start.o"
for state in tarn wren; do
  if [ $state = tarn ]; then flags=$TARN_CFLAGS; else flags=$WREN_CFLAGS; fi
  # shellcheck disable=SC2086
  $TARN_CC $flags $common -c runtime.c -o "$work/runtime.$state.o"
  for p in $programs; do
    # shellcheck disable=SC2086
    $TARN_CC $flags $common -c "$p.c" -o "$work/$p.$state.o"
    $TARN_LD -T program.ld "$work/start.o" "$work/runtime.$state.o" "$work/$p.$state.o" -o "$work/$p.$state.elf"
    $TARN_OBJCOPY -O binary "$work/$p.$state.elf" "$p.$state.bin"
  done
done
for p in $programs; do
  cc -O2 -Wall -Werror "$p.c" host_runtime.c -o "$work/$p.host"
  "$work/$p.host" > "$p.out"
done
ls -l ./*.bin ./*.out
