#!/usr/bin/env bash
# Reads the hardening back from a built program and fails, naming what is missing, unless all of
# it is there (cmake/hardening.cmake sets it):
#   check-hardening.sh pe  QuorvexRobotCli.exe   ASLR with high entropy, DEP, terminal-server
#                                                aware, subsystem version >= 6.0, the guard
#                                                seeded by the first TLS callback
#   check-hardening.sh elf QuorvexRobotCli       PIE, full RELRO (GNU_RELRO and BIND_NOW)
# and on both the stack protector (__stack_chk_fail) and fortified calls (__*_chk).
# Give the unstripped file: the stack protector is seen in its symbols.
set -euo pipefail
kind="$1"
file="$2"
missing=()

if [ "$kind" = pe ]; then
  header=$(x86_64-w64-mingw32-objdump -p "$file")
  field() { sed -n "s/^$1[[:space:]]\+\([0-9a-fA-F]\+\).*/\1/p" <<<"$header" | head -1; }
  characteristics=$((16#$(field DllCharacteristics)))
  major=$(field MajorSubsystemVersion)
  minor=$(field MinorSubsystemVersion)
  printf 'DllCharacteristics 0x%04x, subsystem version %s.%s\n' "$characteristics" "$major" "$minor"
  # IMAGE_DLLCHARACTERISTICS_* bits.
  for flag in 0x0020:HIGH_ENTROPY_VA 0x0040:DYNAMIC_BASE 0x0100:NX_COMPAT \
              0x8000:TERMINAL_SERVER_AWARE; do
    (( characteristics & ${flag%%:*} )) || missing+=("${flag#*:}")
  done
  (( 10#$major >= 6 )) || missing+=("subsystem version 6.0 or later")
  symbols=$(x86_64-w64-mingw32-nm "$file")
  # The stack protector's guard is seeded by the process's own first code (the TLS callback of
  # platform/windows_start.cpp, which also restricts the DLL search), not by libssp's start-up:
  # the first entry of the TLS callback list (after the runtime's marker __xl_a) is that code.
  address_of() { x86_64-w64-mingw32-nm -C "$file" | sed -n "s/^0*\([0-9a-f]\+\) $1$/\1/p"; }
  start=$(address_of 't (anonymous namespace)::AtProcessStart(.*')
  list=$(address_of 'D __xl_a')
  first=""
  if [ -n "$list" ]; then
    first=$(x86_64-w64-mingw32-objdump -s -j .CRT --start-address=$((16#$list + 8)) \
              --stop-address=$((16#$list + 16)) "$file" | awk 'END { print $2 $3 }' |
            sed 's/../& /g' | awk '{ for (i = NF; i > 0; i--) printf "%s", $i }' | sed 's/^0*//')
  fi
  echo "first TLS callback: ${first:-none}, the start code: ${start:-not found}"
  [ -n "$start" ] && [ "$first" = "$start" ] ||
    missing+=("the guard seeded and the DLL search restricted by the first TLS callback")
  ! grep -q 'CryptAcquireContext' <<<"$symbols" ||
    missing+=("a guard of its own (libssp's start-up, which asks the crypto provider, is linked)")
elif [ "$kind" = elf ]; then
  dynamic=$(readelf -d "$file")
  readelf -h "$file" | grep -q 'Type:[[:space:]]*DYN' || missing+=("PIE (type DYN)")
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || missing+=("PIE (FLAGS_1 PIE)")
  grep -Eq '\(BIND_NOW\)|FLAGS.*[[:space:]]NOW' <<<"$dynamic" || missing+=("BIND_NOW")
  readelf -lW "$file" | grep -q GNU_RELRO || missing+=("GNU_RELRO")
  symbols=$(readelf -sW --dyn-syms "$file")
  echo "ELF $(readelf -h "$file" | sed -n 's/^ *Type: *//p');" \
    "$(grep -E '\((FLAGS|FLAGS_1|BIND_NOW)\)' <<<"$dynamic" | sed 's/^ *0x[0-9a-f]* *//' | tr -s ' ' | paste -sd';')"
else
  echo "usage: check-hardening.sh pe|elf FILE" >&2
  exit 2
fi
grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector (__stack_chk_fail)")
grep -Eq '__[a-z]+_chk\b' <<<"$symbols" || missing+=("fortified calls (*_chk)")
echo "fortified calls: $(grep -Eo '__[a-z]+_chk\b' <<<"$symbols" | sort -u | tr '\n' ' ')"

if [ ${#missing[@]} -gt 0 ]; then
  printf '%s lacks: %s\n' "$file" "$(IFS=,; echo "${missing[*]}")" >&2
  exit 1
fi
echo "$file: hardened"
