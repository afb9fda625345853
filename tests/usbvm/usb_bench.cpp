// Round trips per second over a USB link beside a bare libusb bulk ping-pong against the same
// virtual module: the bare exchange is the limit of this setup, the ratio what the link keeps
// of it. Each round trip is the same exchange on the wire: the address query [0xAD, 0x00]
// and the module's answer [address, 0x00].
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "aLink.h"
#include "aPacket.h"
#include "guest_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bare libusb: one bulk OUT transfer, then bulk IN until the answer is there (heartbeats the
// module sends meanwhile are skipped).
double BareRate(const std::string& serial, int rounds) {
  usbvm::RawUsbDevice device(serial);
  if (!device.IsOpen()) return 0;
  const uint8_t query[2] = {aPACKET_MAGIC_ADDRESS, 0};
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (device.Send(query, sizeof query, 1000) != 0) return 0;
    bool answered = false;
    uint8_t in[1024];
    while (!answered) {
      int n = 0;
      if (device.Receive(in, sizeof in, &n, 1000) != 0) return 0;
      for (int k = 0; k + 1 < n; k += 2 + in[k + 1]) answered = answered || in[k + 1] == 0;
    }
  }
  return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

double LinkRate(uint32_t serial, int rounds) {
  uint32_t link = aLink_CreateUSB(serial);
  if (!link) return 0;
  aPacket* query = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, reinterpret_cast<const uint8_t*>(""));
  double rate = 0;
  auto start = Clock::now();
  int i = 0;
  for (; i < rounds; ++i) {
    if (aLink_PutPacket(link, query) != aErrNone) break;
    aPacket* answer = aLink_AwaitFirst(link, MatchMagic, nullptr, 1000);
    if (!answer) break;
    aPacket_Destroy(&answer);
  }
  if (i == rounds) rate = rounds / std::chrono::duration<double>(Clock::now() - start).count();
  aPacket_Destroy(&query);
  aLink_Destroy(&link);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  usbvm::Simulator sim(usbvm::UsbModule("bench", 0x0B0B0B0B, 17, "dummy_udc.0", "heartbeat = 0\n"), {"0B0B0B0B"});
  if (!sim.Ready()) {
    std::fprintf(stderr, "usb bench: the virtual module did not come up\n");
    return 1;
  }
  double bare = BareRate("0B0B0B0B", rounds);
  double link = LinkRate(0x0B0B0B0B, rounds);
  if (bare <= 0 || link <= 0) {
    std::fprintf(stderr, "usb bench: a round trip failed (bare %.0f/s, link %.0f/s)\n", bare, link);
    return 1;
  }
  std::printf("USB round trips per second, %d each: link %.0f, bare libusb %.0f, ratio %.2f\n", rounds, link, bare,
              link / bare);
  return 0;
}
