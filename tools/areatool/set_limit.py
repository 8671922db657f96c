#!/usr/bin/env python3
"""Sets an area's message limit (maxMsgs: 4 bytes, little-endian, at offset
124 of the data file's base header), for the demo; areatool has no command
for it. Usage: set_limit.py DATA_FILE LIMIT"""
import sys

with open(sys.argv[1], "r+b") as data:
    data.seek(124)
    data.write(int(sys.argv[2]).to_bytes(4, "little"))
