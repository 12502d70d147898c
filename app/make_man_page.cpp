// Makes the man page from its text and the one table of options: the line
// "@OPTIONS@" of the text becomes the table's list.
//   make_man_page TEXT PAGE
#include "app/options.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cerr << "usage: make_man_page TEXT PAGE\n";
    return 2;
  }
  std::ifstream text(argv[1]);
  std::ofstream page(argv[2]);
  for (std::string line; std::getline(text, line);) {
    page << (line == "@OPTIONS@" ? lamello::manPageOptions() : line + "\n");
  }
  page.close();
  if (!text.eof() || !page) {
    std::cerr << "make_man_page: cannot make " << argv[2] << " from " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
