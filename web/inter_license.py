"""Writes the Inter font's licence text as Debian's fonts-inter package ships it: the copyright line
of its copyright file and the SIL Open Font License 1.1 from the same file.
Usage: inter_license.py COPYRIGHT_FILE OUT_FILE"""
import sys


def stanzas(text):
    """The paragraphs of a machine-readable copyright file, each as its list of lines."""
    block = []
    for line in text.splitlines():
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def field(block, name):
    """The value of `name` in one paragraph: its first line and its continuation lines."""
    for i, line in enumerate(block):
        if line.startswith(name + ":"):
            lines = [line[len(name) + 1:].strip()]
            for more in block[i + 1:]:
                if not more.startswith((" ", "\t")):
                    break
                lines.append("" if more.strip() == "." else more[1:])
            return lines
    return None


def main():
    source, out_path = sys.argv[1:3]
    with open(source, encoding="utf-8") as f:
        blocks = list(stanzas(f.read()))
    copyright_lines = next((field(b, "Copyright") for b in blocks if field(b, "Files") == ["*"]), None)
    licence = next((field(b, "License") for b in blocks
                    if b[0].startswith("License:") and field(b, "License")[0] == "OFL-1.1"), None)
    if not copyright_lines or not licence or len(licence) < 10 or licence[1].strip() != "PREAMBLE":
        sys.exit("inter_license.py: no Open Font License text in " + source)
    text = ["Copyright " + line.strip() for line in copyright_lines if line.strip()]
    text += ["", "This Font Software is licensed under the SIL Open Font License, Version 1.1.",
             "This license is copied below.", "",
             "-----------------------------------------------------------",
             "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007",
             "-----------------------------------------------------------", ""]
    text += licence[1:]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
