"""Plays the IS with python-hl7, a parser and MLLP client written outside this project.

    hl7_peer.py PORT ORDER_FILE

Parses the order (one segment per line) with hl7.parse, sends it with hl7.client.MLLPClient
to 127.0.0.1:PORT, and prints what came back: the raw bytes in hex, then the acknowledgement's
MSH-9, MSA-1, MSA-2 and MSA-3 as python-hl7 parses them, one "name=value" per line.
"""

import sys

import hl7
from hl7.client import MLLPClient


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], encoding="ascii") as f:
        text = "\r".join(line.rstrip("\r\n") for line in f if line.strip())
    order = hl7.parse(text)
    control_id = str(order.segment("MSH")[10])
    with MLLPClient("127.0.0.1", port) as client:
        raw = client.send_message(order)
    print("control_id=" + control_id)
    print("raw=" + raw.hex())
    body = raw.decode("ascii").strip("\x0b\x1c\r")
    ack = hl7.parse(body)
    print("msh9=" + str(ack.segment("MSH")[9]))
    msa = ack.segment("MSA")
    print("msa1=" + str(msa[1]))
    print("msa2=" + str(msa[2]))
    print("msa3=" + (str(msa[3]) if len(msa) > 3 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
