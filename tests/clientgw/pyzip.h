// What Python's zipfile, a reader independent of ours, makes of an archive: its own CRC check of every
// entry ("bad None" when all pass), then each entry's name, method, flags, time, size and first bytes.
#pragma once

#include <cstdio>
#include <string>

namespace ov::clientgw {

inline std::string runPython(const std::string& script, const std::string& args) {
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

inline std::string pythonView(const std::string& zipPath) {
  return runPython(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "print(\"bad\", bad)\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, hex(i.flag_bits), i.date_time, i.file_size, z.read(i)[:12].decode())\n",
      zipPath);
}

// "same" when the archive holds exactly the folder's regular files (".ok" left out at any depth), byte
// for byte, under their "/" separated paths, names compared as bytes (a name marked as UTF-8 in UTF-8,
// an unmarked one as Python reads it, in code page 437), and every name that is UTF-8 beyond ASCII
// marked so; else what differs.
inline std::string pythonMatchesFolder(const std::string& zipPath, const std::string& folder) {
  return runPython(
      "import os, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "def raw(i):\n"
      "    return i.filename.encode(\"utf-8\" if i.flag_bits & 0x800 else \"cp437\")\n"
      "def utf8(b):\n"
      "    try:\n"
      "        return b.decode(\"utf-8\") != b.decode(\"latin-1\")\n"
      "    except UnicodeDecodeError:\n"
      "        return False\n"
      "got = {raw(i): z.read(i) for i in z.infolist()}\n"
      "unmarked = [raw(i) for i in z.infolist() if utf8(raw(i)) and not i.flag_bits & 0x800]\n"
      "top = os.fsencode(sys.argv[2])\n"
      "want = {}\n"
      "for d, dirs, files in os.walk(top):\n"
      "    for f in files:\n"
      "        p = os.path.join(d, f)\n"
      "        if f != b\".ok\" and os.path.isfile(p) and not os.path.islink(p):\n"
      "            want[os.path.relpath(p, top)] = open(p, \"rb\").read()\n"
      "diff = sorted(k for k in set(got) | set(want) if got.get(k) != want.get(k))\n"
      "bad = [\"differ: \" + repr(diff)] if diff else []\n"
      "bad += [\"unmarked: \" + repr(unmarked)] if unmarked else []\n"
      "print(\" \".join(bad) or \"same\")\n",
      zipPath + " " + folder);
}

// "same" when Python's zipfile unpacks the archive into scratch (a folder that does not exist yet) to
// exactly the folder's regular files (".ok" left out at any depth), names and bytes; else what differs.
inline std::string pythonUnpacksToFolder(const std::string& zipPath, const std::string& folder,
                                         const std::string& scratch) {
  return runPython(
      "import os, sys, zipfile\n"
      "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[3])\n"
      "def tree(top, skip):\n"
      "    top = os.fsencode(top)\n"
      "    out = {}\n"
      "    for d, dirs, files in os.walk(top):\n"
      "        for f in files:\n"
      "            if f != skip:\n"
      "                out[os.path.relpath(os.path.join(d, f), top)] = open(os.path.join(d, f), \"rb\").read()\n"
      "    return out\n"
      "got, want = tree(sys.argv[3], None), tree(sys.argv[2], b\".ok\")\n"
      "diff = sorted(k for k in set(got) | set(want) if got.get(k) != want.get(k))\n"
      "print(\"differ: \" + repr(diff) if diff else \"same\")\n",
      zipPath + " " + folder + " " + scratch);
}

}  // namespace ov::clientgw
