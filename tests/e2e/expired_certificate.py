#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# A self-signed certificate for KEY that expired yesterday (openssl's
# command line of Debian 12 cannot date one in the past).
# Usage: expired_certificate.py KEY OUT
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

with open(sys.argv[1], "rb") as f:
    key = serialization.load_pem_private_key(f.read(), password=None)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
now = datetime.datetime.utcnow()
certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
               .public_key(key.public_key()).serial_number(3)
               .not_valid_before(now - datetime.timedelta(days=3))
               .not_valid_after(now - datetime.timedelta(days=1))
               .sign(key, hashes.SHA256()))
with open(sys.argv[2], "wb") as f:
    f.write(certificate.public_bytes(serialization.Encoding.PEM))
