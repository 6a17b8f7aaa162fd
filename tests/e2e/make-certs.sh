#!/bin/sh
# Test certificates for the TLS links, made with the openssl command in the folder $1:
#   ca.pem             the CA the agent and the peers trust
#   other-ca.pem       a CA nobody trusts
#   server.pem/.key    for localhost and 127.0.0.1, from ca
#   client.pem/.key    CN=lab-is, from ca
#   rogue.pem/.key     CN=lab-is, from other-ca
#   expired.pem/.key   for localhost and 127.0.0.1, from ca, valid in 2020 only
#   otherhost.pem/.key for other.example only, from ca
set -eu
cd "$1"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}
# leaf NAME CA SUBJECT SAN [START END]
leaf() {
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:false\nextendedKeyUsage=serverAuth,clientAuth\n' "$4" > "$1.ext"
  if [ $# -ge 6 ]; then
    # openssl ca takes explicit validity dates; it needs a small database of its own.
    mkdir -p "ca-$1"; : > "ca-$1/index.txt"; echo 1000 > "ca-$1/serial"
    printf '[ca]\ndefault_ca=c\n[c]\ndatabase=ca-%s/index.txt\nserial=ca-%s/serial\nnew_certs_dir=ca-%s\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' \
      "$1" "$1" "$1" > "ca-$1/ca.cnf"
    openssl ca -batch -notext -config "ca-$1/ca.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" \
      -startdate "$5" -enddate "$6" -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
}
ca ca "Orvane Test CA"
ca other-ca "Other Test CA"
leaf server ca agent-host "DNS:localhost,IP:127.0.0.1"
leaf client ca lab-is "DNS:lab-is"
leaf rogue other-ca lab-is "DNS:lab-is"
leaf expired ca agent-host "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200201000000Z
leaf otherhost ca other.example "DNS:other.example"
chmod 644 ./*.pem
