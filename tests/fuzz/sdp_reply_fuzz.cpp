// Feeds arbitrary replies to the SDP loader through a scripted transport judged as the HID
// or the serial transport judges replies: no read outside a reply, every write ends with one
// of its four results, and success only where the completion word arrived.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Scripted : SDPLoader_Interface {
    SDPLoader_Interface* judge;
    std::deque<Bytes> replies;
    Bytes last;
    bool init() override { return true; }
    ssize_t writeData(const Bytes& bytes) override { return ssize_t(bytes.size()); }
    ssize_t readData(Bytes& bytes, int) override {
        if (replies.empty()) return 0;
        last = replies.front();
        replies.pop_front();
        bytes.insert(bytes.end(), last.begin(), last.end());
        return ssize_t(last.size());
    }
    bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& value) override {
        // An exact-size copy: a read past the end shows up in the sanitizer.
        Bytes exact(bytes.begin(), bytes.end());
        exact.shrink_to_fit();
        return judge->getDataFromBuffer(exact, offset, value);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::SetOutput(fopen("/dev/null", "w"));
    Log::ActivatePackage(DEBUG_iMXSerial);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static HID_SDPLoader hid(0x1FC9, 0x0130);
    static Serial_SDPLoader serial("unused");
    bool useHid = data[0] & 1;
    size_t imageSize = size_t(data[1]) * 40;  // up to 10200 bytes: up to ten chunks

    // The rest: replies, each a length byte and that many bytes.
    auto transport = std::make_unique<Scripted>();
    transport->judge = useHid ? static_cast<SDPLoader_Interface*>(&hid) : &serial;
    for (size_t at = 2; at < size;) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        transport->replies.emplace_back(data + at, data + at + n);
        at += n;
    }
    Scripted* script = transport.get();

    SDPLoader loader;
    loader.setLoader(std::move(transport));
    Bytes image(imageSize, 0x5A);
    int result = loader.writeLoader(image, 0x20000000);
    if (result != 0 && result != 2 && result != 3 && result != 4) __builtin_trap();
    if (result == 0) {
        uint32_t value = 0;
        if (!script->judge->getDataFromBuffer(script->last, 0, value) || value != SDPLoader::TRANSFER_COMPLETE)
            __builtin_trap();
    }
    loader.startLoader(0x20000400);

    for (size_t offset = 0; offset < 20; offset++) {
        uint32_t value = 0;
        Bytes reply(data + 2, data + size);
        hid.getDataFromBuffer(reply, offset, value);
        serial.getDataFromBuffer(reply, offset, value);
    }
    return 0;
}
