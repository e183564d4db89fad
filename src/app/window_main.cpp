// SPDX-License-Identifier: MIT
// quorbelix: the window.
#include "platform/secret_memory.h"
#include "ui/app_shell.h"

int main(int argc, char** argv) {
  // The setups' passwords are in memory in the clear while the window runs.
  (void)platform::forbidCoreDumps();
  return ui::runApplication(argc, argv);
}
