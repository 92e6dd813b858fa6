#!/bin/sh
# The one-shot service of a local try: a throw-away certificate authority and a certificate
# for PLINQO_FRONT_NAME (default localhost) and 127.0.0.1, unless they exist already. The CA's
# key is deleted once it has signed, so trusting ca.pem trusts exactly this certificate.
#   /etc/ssl/plinqo-demo: fullchain.pem and privkey.pem, for nginx
#   /ca: ca.pem, for the site's SSL_CERT_FILE and a browser to trust
set -eu
name=${PLINQO_FRONT_NAME:-localhost}
tls=/etc/ssl/plinqo-demo
if [ -s "$tls/fullchain.pem" ] && [ -s "$tls/privkey.pem" ] && [ -s /ca/ca.pem ]; then
  echo "plinqo-certificates: kept the certificates made before"
  exit 0
fi
work=$(mktemp -d)
openssl req -x509 -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 30 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=plinqo-demo local CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -keyout "$work/privkey.pem" -out "$work/server.csr" -subj "/CN=$name" 2>/dev/null
printf '%s\n' "subjectAltName=DNS:$name,DNS:localhost,IP:127.0.0.1" \
  "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" >"$work/extensions"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -days 30 \
  -set_serial "0x$(openssl rand -hex 12)" -out "$work/fullchain.pem" -extfile "$work/extensions" 2>/dev/null
install -m 644 "$work/ca.pem" /ca/ca.pem
install -m 644 "$work/fullchain.pem" "$tls/fullchain.pem"
install -m 600 "$work/privkey.pem" "$tls/privkey.pem"
rm -rf "$work"
echo "plinqo-certificates: made a certificate for $name; trust ca.pem to open the site"
