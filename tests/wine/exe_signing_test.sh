#!/bin/sh
# The release step that signs norvane.exe (cmake/sign_exe.cmake), run on a copy of the built
# executable: without a certificate the file is left as it is, with a note; with a throwaway
# self-signed one made here it carries an Authenticode signature that osslsigncode verifies
# against that certificate, and the password never appears in the folder afterwards.
# Usage: exe_signing_test.sh NORVANE_EXE SIGN_SCRIPT WORK_DIR
set -eu
exe=$1 script=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

cp "$exe" "$work/unsigned.exe"
out=$(env -u NORVANE_SIGN_CERT cmake -DEXE="$work/unsigned.exe" -P "$script" 2>&1)
echo "$out" | grep -q "left unsigned: no certificate configured" || fail "no note without a certificate: $out"
cmp -s "$exe" "$work/unsigned.exe" || fail "the executable changed without a certificate"
if osslsigncode verify -in "$work/unsigned.exe" >/dev/null 2>&1; then fail "an unsigned file verifies"; fi

password="throwaway-$$"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Norvane test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/sign.pfx" \
  -passout "pass:$password"
cp "$exe" "$work/norvane.exe"
NORVANE_SIGN_CERT="$work/sign.pfx" NORVANE_SIGN_PASSWORD="$password" \
  cmake -DEXE="$work/norvane.exe" -P "$script" >"$work/sign.log" 2>&1 || { cat "$work/sign.log"; fail "signing failed"; }
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/norvane.exe" >"$work/verify.log" 2>&1 \
  || { cat "$work/verify.log"; fail "the signature does not verify"; }
grep -q "Norvane test signing" "$work/verify.log" || fail "signer not named: $(cat "$work/verify.log")"
if grep -rqs -- "$password" "$work"/.sign-* 2>/dev/null; then fail "a password file stayed behind"; fi
ls -a "$work" | grep -q '^\.sign-' && fail "temporary files stayed behind"

# A wrong password fails the build step and leaves the file unsigned.
cp "$exe" "$work/wrong.exe"
if NORVANE_SIGN_CERT="$work/sign.pfx" NORVANE_SIGN_PASSWORD="wrong" \
  cmake -DEXE="$work/wrong.exe" -P "$script" >/dev/null 2>&1; then fail "a wrong password signed"; fi
cmp -s "$exe" "$work/wrong.exe" || fail "a failed signing changed the executable"
echo "exe_signing: ok"
