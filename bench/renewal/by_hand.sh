#!/usr/bin/env bash
# One certificate renewal done by hand with standard tools, on a SoftHSM token
# whose certificate the service issued: the proof of the key (pkcs11-tool
# signs "0"), the grant (curl), a new key pair on the token (pkcs11-tool), the
# request signed on the token (openssl req through the pkcs11 engine), the
# issuance (curl), the two certificates written and the two old ones deleted
# (pkcs11-tool), the confirmation (curl). The renewal benchmark runs it once
# per run; it can also be run on its own against a running service.
#
# Usage: by_hand.sh WORKDIR BASE_URL TOKEN_LABEL USER_PIN OLD_CERT_DER OLD_ID NEW_ID SUBJECT OID
#   environment: SOFTHSM2_CONF (the token's SoftHSM), MODULE (PKCS#11 module,
#   default /usr/lib/softhsm/libsofthsm2.so)
#   OLD_ID, NEW_ID: key ids in hex; SUBJECT: as openssl req -subj takes it.
# Output, one line each: "step <name> <microseconds>" in order, "rtt <request>
# <microseconds>" (curl's time_total), then "done" (the new certificates are
# WORKDIR/sign.der and WORKDIR/enc.der) or "failed <step>: <reason>" on stderr
# with exit status 1.
set -uo pipefail

if [ $# -ne 9 ]; then
  sed -n '2,/^set /p' "$0" | sed '$d' >&2
  exit 2
fi
WORK=$1 URL=$2 LABEL=$3 PIN=$4 OLD_CERT=$5 OLD_ID=$6 NEW_ID=$7 SUBJECT=$8 OID=$9
MODULE=${MODULE:-/usr/lib/softhsm/libsofthsm2.so}
# The engine's module, for openssl req.
export PKCS11_MODULE_PATH=$MODULE
cd "$WORK" || exit 1

P11=(pkcs11-tool --module "$MODULE" --token-label "$LABEL" --login --pin "$PIN")
JSON='Content-Type: application/json; charset=utf-8'
# The pkcs11 URI spells the id's bytes as %XX.
URI_ID=""
for ((k = 0; k < ${#NEW_ID}; k += 2)); do URI_ID+="%${NEW_ID:k:2}"; done

fail() {
  echo "failed $1: $2" >&2
  exit 1
}
last=${EPOCHREALTIME/./}
mark() {
  local now=${EPOCHREALTIME/./}
  echo "step $1 $((now - last))"
  last=$now
}
# POST of a body file; the answer lands in $answer, curl's total time is printed.
post() { # name file
  local out
  out=$(curl -sS --fail -c jar -b jar -H "$JSON" --data-binary "@$2" -w '\n%{time_total}' \
    "$URL/api/$1") || fail "$1" "curl failed"
  answer=${out%$'\n'*}
  local t=${out##*$'\n'}
  echo "rtt $1 $((10#${t%.*} * 1000000 + 10#${t#*.}))"
}
accepted() { # answer must carry retcode 0
  [[ $answer =~ \"retcode\":[[:space:]]*0[,}] ]] || fail "$1" "$answer"
}

printf 0 >zero
: >jar

"${P11[@]}" --sign --id "$OLD_ID" --mechanism SHA256-RSA-PKCS \
  --input-file zero --output-file proof.sig >/dev/null 2>err || fail sign "$(<err)"
mark sign

printf '{"cert":"%s","signedText":"0","signature":"%s","reinstallFlag":0}' \
  "$(base64 -w0 "$OLD_CERT")" "$(base64 -w0 proof.sig)" >grant.json
post defer-privilege grant.json
accepted defer-privilege
mark grant

"${P11[@]}" --keypairgen --key-type rsa:2048 --id "$NEW_ID" --label "renewed-$NEW_ID" \
  >/dev/null 2>err || fail keygen "$(<err)"
mark keygen

openssl req -new -engine pkcs11 -keyform engine \
  -key "pkcs11:token=$LABEL;id=$URI_ID;type=private;pin-value=$PIN" \
  -utf8 -subj "$SUBJECT" -sha256 -addext "extendedKeyUsage=$OID" \
  -outform DER -out req.der 2>err || fail request "$(<err)"
mark request

printf '{"request":"%s"}' "$(base64 -w0 req.der)" >request.json
post new-cert request.json
accepted new-cert
[[ $answer =~ \"strResult\":[[:space:]]*\"([^\"]*)\" ]] || fail new-cert "$answer"
certs=${BASH_REMATCH[1]}
sign_b64=${certs%%,*}
base64 -d <<<"$sign_b64" >sign.der || fail new-cert "signing certificate"
base64 -d <<<"${certs#*,}" >enc.der || fail new-cert "encryption certificate"
mark issue

for cert in sign enc; do
  "${P11[@]}" --write-object "$cert.der" --type cert --id "$NEW_ID" --label "$cert-$NEW_ID" \
    >/dev/null 2>err || fail install "$(<err)"
done
mark install

# Both old certificates carry the old key's id; each call deletes one.
for _ in 1 2; do
  "${P11[@]}" --delete-object --type cert --id "$OLD_ID" >/dev/null 2>err || fail delete "$(<err)"
done
mark delete

printf '{"cert":"%s"}' "$sign_b64" >confirm.json
post update-cert confirm.json
accepted update-cert
mark confirm
echo "done"
