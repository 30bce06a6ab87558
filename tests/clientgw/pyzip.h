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
// for byte, under their "/" separated paths; else what differs.
inline std::string pythonMatchesFolder(const std::string& zipPath, const std::string& folder) {
  return runPython(
      "import os, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "got = {i.filename: z.read(i) for i in z.infolist()}\n"
      "want = {}\n"
      "for top, dirs, files in os.walk(sys.argv[2]):\n"
      "    for f in files:\n"
      "        p = os.path.join(top, f)\n"
      "        if f != \".ok\" and os.path.isfile(p) and not os.path.islink(p):\n"
      "            want[os.path.relpath(p, sys.argv[2])] = open(p, \"rb\").read()\n"
      "diff = sorted(k for k in set(got) | set(want) if got.get(k) != want.get(k))\n"
      "print(\"same\" if not diff else \"differ: \" + \" \".join(diff))\n",
      zipPath + " " + folder);
}

}  // namespace ov::clientgw
