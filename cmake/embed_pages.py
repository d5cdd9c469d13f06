"""Writes the C++ source of the embedded page set: every file under PAGE_DIR, Brotli-compressed
(quality 11) with the brotli tool, as a table sorted by path ("/" + the file's relative path)."""
import os
import subprocess
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".otf": "font/otf",
    ".ttf": "font/ttf",
    ".woff": "font/woff",
    ".woff2": "font/woff2",
    ".txt": "text/plain; charset=utf-8",
}


def main():
    brotli, page_dir, out_path = sys.argv[1:4]
    files = []
    for root, _, names in os.walk(page_dir):
        for name in names:
            full = os.path.join(root, name)
            files.append(("/" + os.path.relpath(full, page_dir).replace(os.sep, "/"), full))
    files.sort(key=lambda f: f[0].encode("utf-8"))
    if not any(path == "/index.html" for path, _ in files):
        sys.exit("embed_pages: %s has no index.html" % page_dir)
    lines = ["// Generated from the page build by cmake/embed_pages.py; do not edit.",
             '#include "shell/page_set.hpp"', "", "namespace korvanet::shell {", "", "namespace {", ""]
    entries = []
    for i, (path, full) in enumerate(files):
        with open(full, "rb") as f:
            raw = f.read()
        stored = subprocess.run([brotli, "-c", "-q", "11", full], check=True, stdout=subprocess.PIPE).stdout
        body = ",".join(str(b) for b in stored)
        lines.append("constexpr unsigned char kFile%d[] = {%s};" % (i, body))
        ext = os.path.splitext(path)[1].lower()
        ctype = TYPES.get(ext, "application/octet-stream")
        cpath = path.replace("\\", "\\\\").replace("\"", "\\\"")
        entries.append('    PageFile{"%s", "%s", kFile%d, %d},' % (cpath, ctype, i, len(raw)))
    lines += ["", "constexpr PageFile kFiles[] = {"] + entries + ["};", "", "}  // namespace", "",
              "const PageSet& embedded_pages() {", "  static constexpr PageSet pages{kFiles};", "  return pages;",
              "}", "", "}  // namespace korvanet::shell", ""]
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
