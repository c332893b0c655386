// Prints "accept" or "refuse", a tab and the path for each file named on the command line,
// as json::validate judges its content; the Python differential reads this.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "json.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\t%s\n", rulechat::json::validate(doc) ? "refuse" : "accept", argv[i]);
  }
  return 0;
}
