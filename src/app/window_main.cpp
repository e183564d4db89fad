// SPDX-License-Identifier: MIT
// quorbelix: the window.
#include "ui/app_shell.h"

int main(int argc, char** argv) {
  return ui::runApplication(argc, argv);
}
