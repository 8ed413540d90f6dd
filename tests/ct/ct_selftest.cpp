// The check of the check: a planted branch on a marked secret must make valgrind report.
// scripts/ct-check runs this and fails unless valgrind finds the branch.

#include <cstdio>

#include "platform/ct.hpp"

int main() {
  volatile unsigned char secret_storage = 0x5a;
  unsigned char secret = secret_storage;
  velmora::ct::mark_secret(&secret, sizeof secret);
  // Deliberately secret-dependent: the run must be reported.
  if (secret & 1) {
    std::puts("odd");
  } else {
    std::puts("even");
  }
  return 0;
}
