// A bare USB device for the guest tests: presents the given identity on a FunctionFS gadget
// and sends every bulk OUT transfer back unchanged on bulk IN. SIGUSR1 makes it re-enumerate,
// SIGTERM or SIGINT removes it. Prints "ready" once the gadget is bound.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UsbGadget.h"

int main(int argc, char** argv) {
  UsbGadgetConfig config;
  config.vendorId = 0x24FF;
  config.productId = 0x0013;
  config.manufacturer = "Moravenix";
  config.product = "Echo device";
  config.interfaceClass = 0xFF;
  config.interfaceSubClass = 0x88;
  config.interfaceProtocol = 0x10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--serial") {
      config.serial = value;
    } else if (option == "--product") {
      config.productId = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (option == "--udc") {
      config.udc = value;
    } else if (option == "--name") {
      config.name = value;
    } else {
      std::fprintf(stderr, "usage: %s --serial TEXT [--product ID] [--udc UDC] [--name NAME]\n", argv[0]);
      return 2;
    }
  }
  if (config.name.empty()) config.name = "echo" + config.serial;

  // The signals are taken synchronously below; the gadget's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  UsbGadget* self = nullptr;
  UsbGadget gadget(config, [&self](const uint8_t* data, size_t length) { self->Send(data, length); });
  self = &gadget;
  std::string error;
  if (!gadget.Start(&error)) {
    std::fprintf(stderr, "echo device: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready %s\n", gadget.Udc().c_str());
  std::fflush(stdout);
  for (;;) {
    int s = 0;
    if (sigwait(&signals, &s) != 0) continue;
    if (s != SIGUSR1) break;
    if (!gadget.Reenumerate(300, &error)) std::fprintf(stderr, "echo device: %s\n", error.c_str());
  }
  gadget.Stop();
  return 0;
}
