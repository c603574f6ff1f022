"""The tests' own reading of an element's "AS" value, independent of the
recorder's encoder and of the agent's decoder: the bytes it stands for."""


def unescape(value):
    out = bytearray()
    i = 0
    while i < len(value):
        if value.startswith("\\\\", i):
            out.append(0x5C)
            i += 2
        elif value.startswith("\\x", i):
            out.append(int(value[i + 2:i + 4], 16))
            i += 4
        elif value.startswith("&#x", i):
            out.append(int(value[i + 3:i + 5], 16))
            i += 6
        else:
            out.append(ord(value[i]))
            i += 1
    return bytes(out)
