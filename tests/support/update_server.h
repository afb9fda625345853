// Runs the reference update server behind nginx (updateserver/serve.py) over a data folder
// for a test or a benchmark: waits for its URLs, reads its request log, stops it with
// SIGTERM. Every wait is bounded. MV_PYTHON names the Python interpreter.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "birdtool.h"
#include "program.h"
#include "scratch_dir.h"

// A data folder for the reference server (layout in updateserver/README.md), removed with
// the object.
class UpdateServerData : public ScratchDir {
public:
    UpdateServerData() : ScratchDir("mv-serverdata") {}

    // Writes text to a file of the folder, making its directory.
    void Write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path file = std::filesystem::path(path) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Packs SERIAL/NAME (default BUILD.bird) with tools/birdtool.py: a description block and
    // the given blocks (by default a loader and a firmware block, which an update takes). The
    // path of the file, or empty when the tool failed.
    std::string AddBuild(
        const std::string& serial, unsigned build, const std::string& version,
        const std::string& blocks = "loader 0x20000000 random=256:2\nfirmware 0x08000000 random=1024:1",
        const std::string& name = "") const {
        const std::string out = path + "/" + serial + "/" + (name.empty() ? std::to_string(build) + ".bird" : name);
        std::filesystem::create_directories(path + "/" + serial);
        const std::string manifest = blocks + "\ndescription build=" + std::to_string(build) + " version=" + version +
                                     " serial=" + serial + " model=MVX\n";
        return RunBirdtoolPack(out, manifest).status == 0 ? out : "";
    }
};

class UpdateServer {
public:
    // tlsName: the only name in the server certificate (default localhost and 127.0.0.1).
    explicit UpdateServer(const std::string& dataDir, const std::string& tlsName = "") {
        const std::string ready = scratch / "ready", log = scratch / "serve.log";
        std::vector<std::string> args = {MV_PYTHON, MV_SOURCE_DIR "/updateserver/serve.py",
                                         "--data",  dataDir,
                                         "--state", scratch / "state",
                                         "--ready", ready};
        if (!tlsName.empty()) {
            args.push_back("--tls-name");
            args.push_back(tlsName);
        }
        ProgramOptions options;
        options.output = ProgramOptions::Output::File;
        options.outputFile = log;
        options.errors = ProgramOptions::Errors::WithOutput;
        server = ChildProgram(args, options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (access(ready.c_str(), F_OK) == 0) break;
            if (!server.running()) {
                problem = Read(log);
                unavailable = server.wait(std::chrono::seconds(0)) == 77;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(ready);
        std::map<std::string, std::string> info;
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) info[line.substr(0, eq)] = line.substr(eq + 1);
        }
        httpUrl = info["http_url"];
        httpsUrl = info["https_url"];
        caFile = info["ca_file"];
        requestLog = info["request_log"];
        if (httpUrl.empty()) problem = "the server did not start in time: " + Read(log);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    bool ready() const { return !httpUrl.empty(); }

    // Every request target received so far (path and query, as sent), oldest first.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in(requestLog);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Forgets the requests received so far.
    void ClearRequests() const { std::ofstream(requestLog, std::ios::trunc); }

    std::string httpUrl, httpsUrl, caFile, requestLog;
    std::string problem;       // why the server is not ready
    bool unavailable = false;  // nginx or openssl is missing: skip, do not fail

private:
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ScratchDir scratch{"mv-updateserver"};
    ChildProgram server;  // stopped before the scratch folder goes
};

// In a test: skips when nginx or openssl is missing, fails when the server did not start.
#define MV_REQUIRE_UPDATE_SERVER(server)                                                  \
    do {                                                                                  \
        if ((server).unavailable) GTEST_SKIP() << (server).problem;                       \
        ASSERT_TRUE((server).ready()) << "reference update server: " << (server).problem; \
    } while (0)
