#include <iostream>
#include <string>
#include <vector>

#include "quickstart.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return vorn_quickstart::run(arguments, std::cout, std::cerr);
}
