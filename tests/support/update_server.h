// Runs the reference update server behind nginx (updateserver/serve.py) over a data folder
// for a test or a benchmark: waits for its URLs, reads its request log, stops it with
// SIGTERM. Every wait is bounded. MV_PYTHON names the Python interpreter.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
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

// A data folder for the reference server (layout in updateserver/README.md), removed with
// the object.
class UpdateServerData {
public:
    UpdateServerData()
    {
        char pattern[] = "/tmp/mv-serverdata-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~UpdateServerData()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    UpdateServerData(const UpdateServerData&) = delete;
    UpdateServerData& operator=(const UpdateServerData&) = delete;

    // Writes text to a file of the folder, making its directory.
    void Write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path file = std::filesystem::path(path) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Packs SERIAL/NAME (default BUILD.bird) with tools/birdtool.py: a description block and
    // the given blocks. The path of the file, or empty when the tool failed.
    std::string AddBuild(const std::string& serial, unsigned build, const std::string& version,
                         const std::string& blocks = "firmware 0x08000000 random=1024:1",
                         const std::string& name = "") const
    {
        const std::string out = path + "/" + serial + "/" + (name.empty() ? std::to_string(build) + ".bird" : name);
        std::filesystem::create_directories(path + "/" + serial);
        const std::string manifest = blocks + "\ndescription build=" + std::to_string(build) + " version=" + version +
                                     " serial=" + serial + " model=MVX\n";
        const std::string command = std::string(MV_PYTHON) + " " MV_SOURCE_DIR "/tools/birdtool.py pack - -o '" + out + "'";
        FILE* pipe = popen(command.c_str(), "w");
        if (!pipe) return "";
        fwrite(manifest.data(), 1, manifest.size(), pipe);
        return pclose(pipe) == 0 ? out : "";
    }

    std::string path;
};

class UpdateServer {
public:
    // tlsName: the only name in the server certificate (default localhost and 127.0.0.1).
    explicit UpdateServer(const std::string& dataDir, const std::string& tlsName = "")
    {
        char pattern[] = "/tmp/mv-updateserver-XXXXXX";
        if (!mkdtemp(pattern)) {
            problem = "cannot make a scratch folder";
            return;
        }
        scratch = pattern;
        const std::string ready = scratch + "/ready", log = scratch + "/serve.log";
        std::vector<std::string> args = {MV_PYTHON, MV_SOURCE_DIR "/updateserver/serve.py", "--data", dataDir,
                                         "--state", scratch + "/state", "--ready", ready};
        if (!tlsName.empty()) {
            args.push_back("--tls-name");
            args.push_back(tlsName);
        }
        pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            freopen("/dev/null", "r", stdin);
            freopen(log.c_str(), "w", stdout);
            dup2(fileno(stdout), STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (access(ready.c_str(), F_OK) == 0) break;
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                problem = Read(log);
                unavailable = WIFEXITED(status) && WEXITSTATUS(status) == 77;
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
    ~UpdateServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!scratch.empty()) std::system(("rm -rf '" + scratch + "'").c_str());
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    bool ready() const { return !httpUrl.empty(); }

    // Every request target received so far (path and query, as sent), oldest first.
    std::vector<std::string> Requests() const
    {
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
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string scratch;
    pid_t pid = -1;
};

// In a test: skips when nginx or openssl is missing, fails when the server did not start.
#define MV_REQUIRE_UPDATE_SERVER(server)                                                \
    do {                                                                                \
        if ((server).unavailable) GTEST_SKIP() << (server).problem;                     \
        ASSERT_TRUE((server).ready()) << "reference update server: " << (server).problem; \
    } while (0)
