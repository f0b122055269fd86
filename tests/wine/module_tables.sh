#!/usr/bin/env bash
# The Windows driver module as the loader sees it: exactly the five COM exports by name, only
# system DLLs imported (no compiler runtime to ship), and a version resource naming the product.
set -euo pipefail
objdump=$1
module=$2
fail() { echo "FAIL: $*"; exit 1; }

dump=$("$objdump" -p "$module")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -oE '^\s*\[ *[0-9]+\] [A-Za-z_]+' | awk '{print $NF}' |
  sort | tr '\n' ' ')
expected="DllCanUnloadNow DllEntryPoint DllGetClassObject DllRegisterServer DllUnregisterServer "
[ "$exports" = "$expected" ] || fail "exports are '$exports', expected '$expected'"

system="advapi32.dll kernel32.dll msvcrt.dll user32.dll ole32.dll oleaut32.dll winmm.dll shell32.dll"
imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print tolower($3)}')
[ -n "$imports" ] || fail "no import table found"
for dll in $imports; do
  grep -qw "$dll" <<<"$system" || fail "imports $dll, which is not a system DLL"
done

text=$(strings -el "$module")
grep -A1 '^ProductName$' <<<"$text" | grep -qx 'KAVELO-6' || fail "no ProductName KAVELO-6"
grep -A1 '^FileVersion$' <<<"$text" | grep -qx '1.0.0.0' || fail "no FileVersion 1.0.0.0"
echo "exports: $exports"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
echo "1 passed, 0 failed"
