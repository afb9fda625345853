// The link-sharing client stream against a bare ROUTER socket standing in for a server,
// and the interrupt relay. What uses ZeroMQ runs in a child process (in a namespace of its
// own): a process that forks after czmq has started its threads cannot use it in the child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aStream.h"
#include "served.h"
#include "zSysInterruptHandler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A ROUTER on a free loopback port that records what clients send and answers them.
class FakeServer {
public:
    FakeServer() {
        mRouter = zsock_new(ZMQ_ROUTER);
        mPort = zsock_bind(mRouter, "tcp://127.0.0.1:*");
        zsock_set_rcvtimeo(mRouter, 5000);
    }
    ~FakeServer() { zsock_destroy(&mRouter); }
    uint16_t port() const { return uint16_t(mPort); }

    // The next message: false when none came in time. Remembers the sender.
    bool receive(Bytes& frame, size_t& frames) {
        zmsg_t* message = zmsg_recv(mRouter);
        if (!message) return false;
        frames = zmsg_size(message) - 1;
        zframe_t* identity = zmsg_first(message);
        mIdentity.assign(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
        zframe_t* content = zmsg_next(message);
        frame = content ? Bytes(zframe_data(content), zframe_data(content) + zframe_size(content)) : Bytes();
        zmsg_destroy(&message);
        return true;
    }
    void send(const Bytes& frame) {
        zsock_send(mRouter, "bb", mIdentity.data(), mIdentity.size(), frame.data(), frame.size());
    }

private:
    zsock_t* mRouter = nullptr;
    int mPort = -1;
    std::string mIdentity;
};

using served::loopback;

// Reads one byte, waiting while the stream has nothing yet; the result of the read.
aErr readByte(aStream* stream, uint8_t* byte, int attempts = 500) {
    aErr err = aErrNotReady;
    for (int i = 0; i < attempts && err == aErrNotReady; ++i) err = aStream_Read(stream, byte, 1);
    return err;
}

}  // namespace

TEST(ClientStream, CreationNeedsAnOutputAndAPort) {
    EXPECT_EQ(aStream_CreateClient(loopback(), 4000, nullptr), aErrParam);
    RUN_SERVED({
        aStream* stream = reinterpret_cast<aStream*>(0x1);
        EXPECT_EQ(aStream_CreateClient(loopback(), 0, &stream), aErrConnection);
        EXPECT_EQ(stream, nullptr);
    });
}

TEST(ClientStream, WritesAreFramesAndFramesAreReadByteByByteUntilARefusal) {
    RUN_SERVED({
        FakeServer server;
        ASSERT_GT(server.port(), 0);
        aStream* stream = nullptr;
        ASSERT_EQ(aStream_CreateClient(loopback(), server.port(), &stream), aErrNone);

        const uint8_t magic[] = {0xAD, 0x00};
        ASSERT_EQ(aStream_Write(stream, magic, sizeof magic), aErrNone);
        Bytes frame;
        size_t frames = 0;
        ASSERT_TRUE(server.receive(frame, frames));
        EXPECT_EQ(frames, 1u);
        EXPECT_EQ(frame, (Bytes{0xAD, 0x00}));

        // An empty frame carries nothing; the next frame is delivered byte by byte.
        server.send({});
        server.send({0x06, 0x02, 0x00, 0x00});
        for (uint8_t expected : {0x06, 0x02, 0x00, 0x00}) {
            uint8_t byte = 0xEE;
            ASSERT_EQ(readByte(stream, &byte), aErrNone);
            EXPECT_EQ(byte, expected);
        }
        uint8_t byte = 0;
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);

        // A server without a place for the client refuses it: every read and write fails.
        server.send({0x00});
        EXPECT_EQ(readByte(stream, &byte), aErrConnection);
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
        EXPECT_EQ(aStream_Write(stream, magic, sizeof magic), aErrConnection);

        aStream_Destroy(&stream);
        EXPECT_EQ(stream, nullptr);
    });
}

// czmq catches SIGINT and only sets a flag; the relay hands the interrupt on to the process.
TEST(InterruptRelay, AnInterruptCaughtByCzmqReachesTheProcess) {
    EXPECT_TRUE(zSysInterruptHandler_process());
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        zsys_init();  // installs czmq's handler
        raise(SIGINT);
        if (!zsys_interrupted) _exit(2);  // czmq's handler did not run
        bool relayed = !zSysInterruptHandler_process();
        _exit(relayed ? 3 : 4);  // reached only when the relayed SIGINT did not end the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}
