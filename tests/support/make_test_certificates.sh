#!/bin/sh
# Test certificates for the loopback HTTPS portal: a root of our own and a server certificate
# for 127.0.0.1 signed by it. Tests hand the root to the client; without it verification fails.
#
# With two more arguments, SILENT_PORT and CRL_PORT, two more server certificates with the same key,
# whose revocation addresses lie on 127.0.0.1 (what Windows asks, tests/windows/):
#   server-silent-revocation.pem  its CRL and OCSP addresses on SILENT_PORT, where nothing answers
#   server-revoked.pem            its CRL address on CRL_PORT, where the tests serve root.crl, which
#                                 lists it as revoked
set -eu
openssl=$1
out=$2
silent_port=${3:-}
crl_port=${4:-}
mkdir -p "$out"
cd "$out"
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca-key.pem -out ca.pem -days 3650 -subj "/CN=Duskmire Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
"$openssl" req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server-key.pem -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
# The address also as a DNS name: libcurl's Schannel check (Windows) matches DNS names only.
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > server.ext
"$openssl" x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
  -out server.pem -days 3650 -extfile server.ext 2>/dev/null

if [ -n "$silent_port" ] && [ -n "$crl_port" ]; then
  cp server.ext silent.ext
  printf '%s\n' "crlDistributionPoints=URI:http://127.0.0.1:$silent_port/duskmire-test-root.crl" \
    "authorityInfoAccess=OCSP;URI:http://127.0.0.1:$silent_port/ocsp" >> silent.ext
  "$openssl" x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
    -out server-silent-revocation.pem -days 3650 -extfile silent.ext 2>/dev/null
  cp server.ext revoked.ext
  printf '%s\n' "crlDistributionPoints=URI:http://127.0.0.1:$crl_port/duskmire-test-root.crl" >> revoked.ext
  "$openssl" x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
    -out server-revoked.pem -days 3650 -extfile revoked.ext 2>/dev/null
  # The root's list of revoked certificates, in DER as CRL addresses serve it: server-revoked.pem.
  mkdir -p crl-ca
  : > crl-ca/index.txt
  printf '%s\n' "[ca]" "default_ca = test" "[test]" "database = crl-ca/index.txt" \
    "default_md = sha256" "default_crl_days = 3650" > crl-ca/ca.cnf
  "$openssl" ca -config crl-ca/ca.cnf -keyfile ca-key.pem -cert ca.pem -revoke server-revoked.pem \
    >/dev/null 2>&1
  "$openssl" ca -config crl-ca/ca.cnf -keyfile ca-key.pem -cert ca.pem -gencrl -out root.crl.pem \
    >/dev/null 2>&1
  "$openssl" crl -in root.crl.pem -outform DER -out root.crl
  printf '%s %s\n' "$silent_port" "$crl_port" > revocation-ports
  rm -rf crl-ca root.crl.pem silent.ext revoked.ext
fi
rm -f server.csr server.ext ca.srl
