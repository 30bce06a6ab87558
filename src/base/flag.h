// Command-line flags with the semantics of Go's flag package: "-x" and "--x", "-x=v" and "-x v",
// boolean flags without a separate value ("-b", "-b=false"), parsing stops at the first non-flag
// argument or after "--". Complaints and the flag list go to the error stream; -h/-help asks for help.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::flag {

// The sentinel that Parse returns for -h / -help / --help (callers exit 2).
const Error& ErrHelp();

class FlagSet {
 public:
  // name is used in "Usage of <name>:". err receives complaints and the flag list.
  FlagSet(std::string name, std::ostream& err);

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, long long* target, long long def, std::string usage);

  // Parses args (without the command word). On a bad flag prints "flag provided but not defined: -x"
  // (or "flag needs an argument: -x", "invalid boolean value ..." ...) and the usage to err and fails;
  // on -h/-help prints the usage and fails with ErrHelp().
  Result<void> Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Prints "Usage of <name>:" and the flag list (Go's PrintDefaults layout) to err.
  void Usage() const;
  // Whether the flag was set on the command line.
  bool IsSet(std::string_view name) const;

 private:
  struct Flag;
  Flag* find(std::string_view name);
  Result<void> fail(std::string message);

  std::string name_;
  std::ostream& err_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;
    bool isBool = false;
    bool isString = false;
    std::function<Result<void>(std::string_view)> set;
  };
};

}  // namespace ov::flag
