// Run at configure time by cmake/update_key_check.cmake: exits 0 when its
// argument is a usable update public key, and otherwise prints why not.

#include <iostream>

#include "update/verify.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cout << "expected one public key";
    return 2;
  }
  const auto checked = update::check_public_key_hex(argv[1]);
  if (!checked) {
    std::cout << checked.error().message;
    return 1;
  }
  return 0;
}
