// The wizard's stand-in for a build without the wizard: it passes the self-test and refuses a normal
// run, so that the launcher's embedding and hand-over can be built and tested on their own.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-selftest") == 0) {
    std::fputs("SELFTEST_OK", stdout);
    return 0;
  }
  std::fputs("install-ui-placeholder: this build carries no install wizard\n", stderr);
  return 1;
}
