// What Python's zipfile, a reader independent of ours, makes of an archive: its own CRC check of every
// entry ("bad None" when all pass), then each entry's name, method, flags, time, size and first bytes.
#pragma once

#include <cstdio>
#include <string>

namespace ov::clientgw {

inline std::string pythonView(const std::string& zipPath) {
  const std::string cmd =
      "/usr/bin/python3 -c '"
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "print(\"bad\", bad)\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, hex(i.flag_bits), i.date_time, i.file_size, z.read(i)[:12].decode())\n"
      "' " + zipPath + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace ov::clientgw
