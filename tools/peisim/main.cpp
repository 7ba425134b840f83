#include <iostream>

#include "Commands.h"

int main(int argc, char** argv) {
  return peisim::Run(argc, argv, std::cout, std::cerr);
}
