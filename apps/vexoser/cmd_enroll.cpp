#include <optional>
#include <string>

#include "base/buildinfo.h"
#include "base/flag.h"
#include "vexoser/commands.h"
#include "vexoser/helpers.h"

namespace ov::cli {

namespace {

struct EnrollArgs {
  std::string code;
  std::string endpoint;
  std::string ca;
  bool noService = false;
  bool yes = false;
  bool y = false;
};

struct EnrollCheckArgs {
  std::string code;
  std::string endpoint;
  std::string ca;
};

// enroll accepts its flags before and after the install code: parse, take the first positional
// argument as the code, parse what follows it again. nullopt on a flag error, help or a missing code.
std::optional<EnrollArgs> parseEnrollArgs(const Args& args, Console& con) {
  EnrollArgs a;
  flag::FlagSet fs("enroll", con.err);
  fs.String("endpoint", &a.endpoint, std::string(build::DefaultEndpoint()), "中心接入地址");
  fs.String("ca", &a.ca, "", "额外的根证书 PEM（中心使用自签证书时指定）");
  fs.Bool("no-service", &a.noService, false, "只换证书，不注册服务");
  fs.Bool("yes", &a.yes, false, "跳过门店确认（无人值守安装用）");
  fs.Bool("y", &a.y, false, "同 --yes");
  if (!fs.Parse(args)) return std::nullopt;
  if (fs.Args().empty()) return std::nullopt;
  a.code = fs.Args().front();
  Args after(fs.Args().begin() + 1, fs.Args().end());
  if (!fs.Parse(after)) return std::nullopt;
  return a;
}

// enroll-check takes its flags only before the install code.
std::optional<EnrollCheckArgs> parseEnrollCheckArgs(const Args& args, Console& con) {
  EnrollCheckArgs a;
  flag::FlagSet fs("enroll-check", con.err);
  fs.String("endpoint", &a.endpoint, std::string(build::DefaultEndpoint()), "中心接入地址");
  fs.String("ca", &a.ca, "", "额外的根证书 PEM");
  if (!fs.Parse(args)) return std::nullopt;
  if (fs.Args().empty()) return std::nullopt;
  a.code = fs.Args().front();
  return a;
}

}  // namespace

int cmdEnroll(const Args& args, Console& con) {
  std::optional<EnrollArgs> a = parseEnrollArgs(args, con);
  if (!a) return 2;
  return notProvided(con.out, "enroll");
}

int cmdEnrollCheck(const Args& args, Console& con) {
  std::optional<EnrollCheckArgs> a = parseEnrollCheckArgs(args, con);
  if (!a) return 2;
  return notProvided(con.out, "enroll-check");
}

}  // namespace ov::cli
