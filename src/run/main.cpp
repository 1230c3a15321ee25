// veltra-light: one run over the inbox, as the command line selects.
#include "platform/platform.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  veltra::platform::StartProcess(argc, argv);
  return veltra::RunVeltra();
}
