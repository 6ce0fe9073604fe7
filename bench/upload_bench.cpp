// What an upload costs next to `curl --data-binary`: the same file to the same
// server over loopback TLS, the server always in a process of its own (the
// upload stand-in program, and nginx when it is installed), wall time and CPU
// time of both sides, medians of several rounds, ratios printed.
//
//   upload_bench [rounds]
//
// The helper's upload runs in this process, as it does in the helper: its
// CPU is this process's; after the first upload to a server, each resumes
// the TLS session the last one was given, as in the helper. curl is a whole
// process, start included, and makes a whole handshake. The same upload with
// 16 KiB pieces shows what the 4096-byte ones cost. A 1-byte
// upload is also made by a whole process of this program, as a helper's first
// pass makes it (its trust store read included), beside curl trusting the
// same: the test authority and the system's certificate folder.
//
// A backlog of 1,000 small logs goes through the helper's upload one file
// after the other, each started on the File Upload thread when the last one's
// result has arrived there, as the queue starts them; beside libcurl (when the
// benchmark was built with it) sending the same files with the same trust,
// one connection each, in rounds that take turns. Files per second and the
// ratio of the medians are printed.
//
//   upload_bench --backlog [rounds]
//
// Run by hand; CTest does not run it.

#include "Event/Dispatcher.h"
#include "OpsFileUpload.h"
#include "UploadStandIn.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <openssl/x509.h>

#ifdef ZORVIK_BENCH_LIBCURL
#include <curl/curl.h>
#endif

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::size_t bigSize = 64 * 1024 * 1024;

typedef std::chrono::steady_clock Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU time of every thread of another process so far, to the nanosecond.
double taskCpu(pid_t pid)
{
    double total = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(folder.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
            double ns = 0;
            if (stat >> ns)
                total += ns / 1e9;
        }
        closedir(tasks);
    }
    return total;
}

std::string ownFolder()
{
    char path[4096] = {};
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, size > 0 ? std::size_t(size) : 0);
    return self.substr(0, self.rfind('/'));
}

std::string findProgram(const std::vector<std::string>& candidates)
{
    for (const std::string& path : candidates)
        if (access(path.c_str(), X_OK) == 0)
            return path;
    return "";
}

// A child process, its standard output readable through a pipe when asked.
struct Child {
    pid_t pid = -1;
    int output = -1;
    std::string buffered;

    bool start(std::vector<std::string> words, bool captureOutput, char** environment = environ)
    {
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeEnds[2] = {-1, -1};
        if (captureOutput) {
            if (pipe(pipeEnds) != 0)
                return false;
            // Room for the lines of a whole backlog, read once it is over.
            fcntl(pipeEnds[0], F_SETPIPE_SZ, 1024 * 1024);
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
            posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        }
        const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        if (captureOutput) {
            close(pipeEnds[1]);
            output = pipeEnds[0];
        }
        return failed == 0;
    }

    // The next line of its output, waiting at most `timeout`; "" when none came.
    std::string readLine(std::chrono::milliseconds timeout)
    {
        const Clock::time_point giveUp = Clock::now() + timeout;
        while (buffered.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
            pollfd wait{output, POLLIN, 0};
            if (left <= 0 || poll(&wait, 1, int(left)) <= 0)
                return "";
            char bytes[4096];
            const ssize_t got = read(output, bytes, sizeof bytes);
            if (got <= 0)
                return "";
            buffered.append(bytes, std::size_t(got));
        }
        const std::size_t end = buffered.find('\n');
        const std::string line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return line;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            close(output);
        pid = -1;
        output = -1;
    }
};

struct Files {
    StandIn::TestCertificates certificates;
    std::string big, tiny;
};

// A server in its own process.
class Server {
public:
    virtual ~Server() = default;
    virtual const char* name() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Waits until the server has taken the whole of the next request.
    virtual bool requestDone() { return true; }
    unsigned short port = 0;
    pid_t pid = -1;
};

class StandInProgram : public Server {
public:
    StandInProgram(std::string program, const Files& files) : program(std::move(program)), files(files) {}
    const char* name() const override { return "upload stand-in"; }

    bool start() override
    {
        if (!child.start({program, "--port", "0", "--cert", files.certificates.certificateFile, "--key",
                          files.certificates.privateKeyFile},
                         true))
            return false;
        pid = child.pid;
        const std::string first = child.readLine(std::chrono::seconds(20));
        const std::string lead = "listening on 127.0.0.1:";
        if (first.rfind(lead, 0) != 0)
            return false;
        port = static_cast<unsigned short>(std::stoul(first.substr(lead.size())));
        return true;
    }

    bool requestDone() override { return child.readLine(std::chrono::seconds(60)).rfind("request ", 0) == 0; }

    void stop() override { child.stop(); }

private:
    std::string program;
    const Files& files;
    Child child;
};

unsigned short freePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    close(s);
    return ntohs(address.sin_port);
}

bool accepts(unsigned short port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

// One nginx process (no master) that reads and drops every body and answers 200.
class Nginx : public Server {
public:
    Nginx(std::string program, const Files& files, std::string folder)
        : program(std::move(program)), files(files), folder(std::move(folder))
    {
    }
    const char* name() const override { return "nginx"; }

    bool start() override
    {
        port = freePort();
        const std::string config = folder + "/nginx.conf";
        std::ofstream out(config);
        out << "daemon off; master_process off; worker_processes 1;\n"
            << "error_log " << folder << "/error.log; pid " << folder << "/nginx.pid;\n"
            << "events { worker_connections 64; }\n"
            << "http { access_log off;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            out << "  " << kind << "_temp_path " << folder << "/" << kind << ";\n";
        out << "  server { listen 127.0.0.1:" << port << " ssl;\n"
            << "    ssl_certificate " << files.certificates.certificateFile << ";\n"
            << "    ssl_certificate_key " << files.certificates.privateKeyFile << ";\n"
            << "    client_max_body_size 0;\n"
            << "    location / { return 200 \"ok\\n\"; } } }\n";
        out.close();
        if (!child.start({program, "-p", folder, "-c", config, "-e", folder + "/error.log"}, false))
            return false;
        pid = child.pid;
        const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
        while (!accepts(port)) {
            if (Clock::now() > giveUp)
                return false;
            usleep(10000);
        }
        return true;
    }

    void stop() override { child.stop(); }

private:
    std::string program;
    const Files& files;
    std::string folder;
    Child child;
};

struct Sample {
    double wall = -1, clientCpu = 0, serverCpu = 0;
};

// One upload through the helper's code, on this thread as on the File Upload thread.
Sample timeUpload(Server& server, const Files& files, const std::string& path,
                  std::size_t pieceSize = Tellan::OpsFileUpload::defaultPieceSize)
{
    Tellan::OpsFileUpload::Endpoint endpoint;
    endpoint.pieceSize = pieceSize;
    endpoint.host = "localhost";
    endpoint.service = std::to_string(server.port);
    endpoint.extraCaFile = files.certificates.caFile;

    auto result = std::make_shared<std::promise<int>>();
    std::future<int> reported = result->get_future();
    ThreadBoundCallback callback;
    callback.threadId = Tellan::Event::DEFAULT_THREAD;
    callback.function = [result](int value) { result->set_value(value); };

    Sample sample;
    const double serverBefore = taskCpu(server.pid);
    const double cpuBefore = processCpu();
    const Clock::time_point started = Clock::now();
    int status = 0;
    {
        Tellan::OpsFileUpload upload(boost::make_shared<Tellan::OpsFileInfo>(QString::fromStdString(path), 0),
                                     "ZRVK01" + std::string(40, '0'), callback, endpoint);
        if (!upload.Start())
            return sample;
        status = upload.httpStatus;
    }
    const int value = reported.get();
    const double wall = seconds(Clock::now() - started);
    sample.clientCpu = processCpu() - cpuBefore;
    if (value != 0 || status != 200 || !server.requestDone())
        return sample;
    sample.serverCpu = taskCpu(server.pid) - serverBefore;
    sample.wall = wall;
    return sample;
}

// One `curl --data-binary @file`, process start included.
Sample timeCurl(Server& server, const Files& files, const std::string& path)
{
    const std::string url =
        "https://localhost:" + std::to_string(server.port) + "/DeviceEventProxy/VYKLogServlet?key=bench.log";
    Sample sample;
    const double serverBefore = taskCpu(server.pid);
    const Clock::time_point started = Clock::now();
    Child curl;
    if (!curl.start({"curl", "-sS", "-f", "--max-time", "120", "-o", "/dev/null", "--cacert", files.certificates.caFile,
                     "-H", "Expect:", "--data-binary", "@" + path, url},
                    false))
        return sample;
    int exitStatus = 0;
    rusage usage{};
    wait4(curl.pid, &exitStatus, 0, &usage);
    const double wall = seconds(Clock::now() - started);
    sample.clientCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                       + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 0 || !server.requestDone())
        return sample;
    sample.serverCpu = taskCpu(server.pid) - serverBefore;
    sample.wall = wall;
    return sample;
}

// This environment without SSL_CERT_FILE and SSL_CERT_DIR: the system's trust
// where the TLS library looks by default, as on a user's desktop.
std::vector<char*> desktopEnvironment()
{
    std::vector<char*> variables;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "SSL_CERT_FILE=", 14) != 0 && std::strncmp(*variable, "SSL_CERT_DIR=", 13) != 0)
            variables.push_back(*variable);
    variables.push_back(nullptr);
    return variables;
}

// The wall and CPU time of a child process from its start to its exit, in the
// desktop's environment; -1 wall when it failed.
Sample timeProcess(Server& server, std::vector<std::string> words, std::string* output = nullptr)
{
    Sample sample;
    std::vector<char*> environment = desktopEnvironment();
    const double serverBefore = taskCpu(server.pid);
    const Clock::time_point started = Clock::now();
    Child child;
    if (!child.start(std::move(words), output != nullptr, environment.data()))
        return sample;
    if (output) {
        *output = child.readLine(std::chrono::seconds(60));
        // Nothing within the minute: stalled, and not waited for without end.
        if (output->empty())
            ::kill(child.pid, SIGKILL);
    }
    int exitStatus = 0;
    rusage usage{};
    wait4(child.pid, &exitStatus, 0, &usage);
    const double wall = seconds(Clock::now() - started);
    if (child.output >= 0)
        close(child.output);
    sample.clientCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                       + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(exitStatus) || WEXITSTATUS(exitStatus) != 0 || !server.requestDone())
        return sample;
    sample.serverCpu = taskCpu(server.pid) - serverBefore;
    sample.wall = wall;
    return sample;
}

// curl as a whole process, trusting what the helper trusts: the build's extra
// authority and the system's hashed certificate folder.
Sample timeCurlWithSystemTrust(Server& server, const Files& files, const std::string& path)
{
    const std::string url =
        "https://localhost:" + std::to_string(server.port) + "/DeviceEventProxy/VYKLogServlet?key=bench.log";
    return timeProcess(server, {"curl", "-sS", "-f", "--max-time", "120", "-o", "/dev/null", "--cacert",
                                files.certificates.caFile, "--capath", X509_get_default_cert_dir(), "-H",
                                "Expect:", "--data-binary", "@" + path, url});
}

// This program as a whole process that makes one upload, as a helper's first
// pass does; `residentKiB` is its resident memory once the upload is over.
Sample timeWholeProcessUpload(Server& server, const Files& files, const std::string& path, double& residentKiB)
{
    std::string output;
    const Sample sample = timeProcess(
        server, {ownFolder() + "/upload_bench", "--once", std::to_string(server.port), path, files.certificates.caFile},
        &output);
    residentKiB = std::atof(output.c_str());
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    std::vector<double> wall, clientCpu, serverCpu;
    void add(const Sample& s)
    {
        wall.push_back(s.wall);
        clientCpu.push_back(s.clientCpu);
        serverCpu.push_back(s.serverCpu);
    }
};

void printRow(const char* name, const Series& s, double gib)
{
    std::printf("  %-30s wall %8.4f s  client CPU %8.4f s  server CPU %8.4f s", name, median(s.wall),
                median(s.clientCpu), median(s.serverCpu));
    if (gib > 0)
        std::printf("  client CPU/GiB %6.3f s", median(s.clientCpu) / gib);
    std::printf("\n");
}

void writeFile(const std::string& path, std::size_t size)
{
    static const QByteArray block = [] {
        QByteArray bytes(1024 * 1024, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char('a' + (i * 7) % 26);
        return bytes;
    }();
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::WriteOnly);
    for (std::size_t left = size; left > 0;) {
        const std::size_t piece = std::min<std::size_t>(left, std::size_t(block.size()));
        file.write(block.constData(), qint64(piece));
        left -= piece;
    }
}

// Resident memory of this process in KiB.
double residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    double kib = 0;
    while (status >> word)
        if (word == "VmRSS:" && status >> kib)
            break;
    return kib;
}

// upload_bench --once PORT FILE CA: one upload, then prints the resident
// memory in KiB and exits.
int runOnce(char** argv)
{
    Files files;
    files.certificates.caFile = argv[4];
    struct Fixed : Server {
        const char* name() const override { return ""; }
        bool start() override { return true; }
        void stop() override {}
    } server;
    server.port = static_cast<unsigned short>(std::stoi(argv[2]));
    server.pid = getpid();
    Tellan::Event::Dispatcher::instance();
    if (timeUpload(server, files, argv[3]).wall < 0)
        return 1;
    std::printf("%.0f\n", residentKiB());
    std::fflush(stdout);
    // As the helper does: no exit-time clean-up of the libraries.
    std::_Exit(0);
}

// The backlog: small product logs of a few KiB, named as the product names them.
const int backlogFiles = 1000;

std::vector<std::string> writeBacklog(const QTemporaryDir& folder)
{
    std::vector<std::string> paths;
    for (int i = 0; i < backlogFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "ZorvikMusic-v9.5.2.2478-240102-%06d.log", i);
        paths.push_back(folder.filePath(QString::fromLatin1(name)).toStdString());
        writeFile(paths.back(), 512 + std::size_t(i * 37 % 3584));
    }
    return paths;
}

// The helper's uploads of a backlog, one after the other on the File Upload
// thread: each result is posted there, and its task starts the next upload.
class HelperBacklog : public std::enable_shared_from_this<HelperBacklog> {
public:
    HelperBacklog(std::vector<std::string> paths, Tellan::OpsFileUpload::Endpoint endpoint)
        : paths(std::move(paths)), endpoint(std::move(endpoint))
    {
    }

    // The files sent with status 200; waits at most ten minutes.
    int run()
    {
        std::future<void> over = finished.get_future();
        const std::shared_ptr<HelperBacklog> self = shared_from_this();
        Tellan::Event::Dispatcher::post(Tellan::Event::DEFAULT_THREAD, [self] { self->startNext(); });
        if (over.wait_for(std::chrono::minutes(10)) != std::future_status::ready)
            return -1;
        return accepted;
    }

private:
    void startNext()
    {
        while (next < paths.size()) {
            ThreadBoundCallback callback;
            callback.threadId = Tellan::Event::DEFAULT_THREAD;
            const std::shared_ptr<HelperBacklog> self = shared_from_this();
            callback.function = [self](int result) { self->uploaded(result); };
            current.reset(new Tellan::OpsFileUpload(
                boost::make_shared<Tellan::OpsFileInfo>(QString::fromStdString(paths[next++]), 0),
                "ZRVK01" + std::string(40, '0'), callback, endpoint));
            if (current->Start())
                return;
        }
        // The last upload holds this object through its callback.
        current.reset();
        finished.set_value();
    }

    void uploaded(int result)
    {
        if (result == 0 && current->httpStatus == 200)
            ++accepted;
        startNext();
    }

    const std::vector<std::string> paths;
    const Tellan::OpsFileUpload::Endpoint endpoint;
    std::size_t next = 0;
    int accepted = 0;
    std::unique_ptr<Tellan::OpsFileUpload> current;
    std::promise<void> finished;
};

// The wall and CPU time of sending the backlog; -1 wall when a file was not
// accepted or the server did not take every request.
template <typename Send>
Sample timeBacklog(Server& server, std::size_t files, Send send)
{
    Sample sample;
    const double serverBefore = taskCpu(server.pid);
    const double cpuBefore = processCpu();
    const Clock::time_point started = Clock::now();
    const bool sent = send();
    const double wall = seconds(Clock::now() - started);
    sample.clientCpu = processCpu() - cpuBefore;
    bool taken = sent;
    for (std::size_t i = 0; i < files && taken; ++i)
        taken = server.requestDone();
    if (!taken)
        return sample;
    sample.serverCpu = taskCpu(server.pid) - serverBefore;
    sample.wall = wall;
    return sample;
}

Sample helperBacklog(Server& server, const Files& files, const std::vector<std::string>& paths)
{
    Tellan::OpsFileUpload::Endpoint endpoint;
    endpoint.host = "localhost";
    endpoint.service = std::to_string(server.port);
    endpoint.extraCaFile = files.certificates.caFile;
    return timeBacklog(server, paths.size(),
                       [&] { return std::make_shared<HelperBacklog>(paths, endpoint)->run() == int(paths.size()); });
}

#ifdef ZORVIK_BENCH_LIBCURL
std::size_t discardReply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// libcurl sends each file as `curl --data-binary @FILE` does (read whole, then
// posted), with the trust the helper has: the test authority and the system's
// certificate folder. One handle for all, as one curl command for many URLs,
// so that its caches of names, sessions and authorities serve them all; a new
// connection for each file. `sessions` false: no TLS session is resumed.
Sample curlBacklog(Server& server, const Files& files, const std::vector<std::string>& paths, bool sessions)
{
    return timeBacklog(server, paths.size(), [&] {
        CURL* curl = curl_easy_init();
        if (!curl)
            return false;
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_CAINFO, files.certificates.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, X509_get_default_cert_dir());
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, sessions ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardReply);
        bool accepted = true;
        for (const std::string& path : paths) {
            std::ifstream in(path, std::ios::binary);
            const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string url = "https://localhost:" + std::to_string(server.port)
                                    + "/DeviceEventProxy/VYKLogServlet?key=" + path.substr(path.rfind('/') + 1);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            long status = 0;
            accepted = accepted && curl_easy_perform(curl) == CURLE_OK
                       && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        }
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        return accepted;
    });
}
#endif

// upload_bench --backlog [rounds]
int runBacklog(int rounds)
{
    // As on a user's desktop: the system's trust where the library looks by
    // default, not a bundle that the environment names.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    QTemporaryDir folder;
    Files files;
    files.certificates = StandIn::makeTestCertificates(folder.path().toStdString(), {"localhost"}, {"127.0.0.1"});
    const std::vector<std::string> paths = writeBacklog(folder);
    Tellan::Event::Dispatcher::instance();
    const std::string standIn = findProgram({ownFolder() + "/zorvik-upload-standin"});
    if (standIn.empty()) {
        std::fprintf(stderr, "zorvik-upload-standin not found next to this program\n");
        return 1;
    }
#ifdef ZORVIK_BENCH_LIBCURL
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int kinds = 3;
#else
    std::printf("built without libcurl (Debian: libcurl4-openssl-dev): the helper's upload alone\n");
    const int kinds = 1;
#endif
    const char* const names[] = {"OpsFileUpload", "libcurl, one connection each",
                                 "libcurl, one connection each, no session resumed"};
    std::vector<Series> series(kinds);
    StandInProgram server(standIn, files);
    for (int round = 0; round < rounds; ++round) {
        // Each kind goes first in turn; a fresh server each round, which
        // keeps every request it took.
        for (int turn = 0; turn < kinds; ++turn) {
            const int kind = (round + turn) % kinds;
            if (!server.start()) {
                std::fprintf(stderr, "the stand-in did not start\n");
                return 1;
            }
            Sample sample;
            if (kind == 0)
                sample = helperBacklog(server, files, paths);
#ifdef ZORVIK_BENCH_LIBCURL
            else
                sample = curlBacklog(server, files, paths, kind == 1);
#endif
            server.stop();
            if (sample.wall < 0) {
                std::fprintf(stderr, "%s: a file of the backlog was not accepted\n", names[kind]);
                return 1;
            }
            series[std::size_t(kind)].add(sample);
        }
    }
    std::printf("%d small logs (512 to 4095 bytes) to the upload stand-in over loopback TLS, one after the other;"
                " median of %d rounds\n",
                backlogFiles, rounds);
    for (int kind = 0; kind < kinds; ++kind) {
        const Series& s = series[std::size_t(kind)];
        std::printf("  %-50s %7.1f files/s  client CPU %6.3f s  server CPU %6.3f s\n", names[kind],
                    backlogFiles / median(s.wall), median(s.clientCpu), median(s.serverCpu));
    }
    for (int kind = 1; kind < kinds; ++kind)
        std::printf("  ratio OpsFileUpload / %s: wall %.3f, client CPU %.2f; goal: wall within 1.1\n", names[kind],
                    median(series[0].wall) / median(series[std::size_t(kind)].wall),
                    median(series[0].clientCpu) / median(series[std::size_t(kind)].clientCpu));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--once") == 0)
        return runOnce(argv);
    if (argc >= 2 && std::strcmp(argv[1], "--backlog") == 0)
        return runBacklog(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    QTemporaryDir folder;
    Files files;
    files.certificates = StandIn::makeTestCertificates(folder.path().toStdString(), {"localhost"}, {"127.0.0.1"});
    files.big = folder.filePath("big.log").toStdString();
    files.tiny = folder.filePath("tiny.log").toStdString();
    writeFile(files.big, bigSize);
    writeFile(files.tiny, 1);
    Tellan::Event::Dispatcher::instance();

    const std::string here = ownFolder();
    const std::string standIn = findProgram({here + "/zorvik-upload-standin"});
    const std::string nginx = findProgram({"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"});
    if (standIn.empty()) {
        std::fprintf(stderr, "zorvik-upload-standin not found next to %s\n", argv[0]);
        return 1;
    }

    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::make_unique<StandInProgram>(standIn, files));
    if (!nginx.empty()) {
        const std::string nginxFolder = folder.filePath("nginx").toStdString();
        QDir().mkpath(QString::fromStdString(nginxFolder));
        servers.push_back(std::make_unique<Nginx>(nginx, files, nginxFolder));
    } else {
        std::printf("nginx is not installed: measured against the stand-in only\n");
    }

    std::printf("loopback TLS, server in its own process, median of %d rounds\n", rounds);
    // The first upload of the process reads the system trust store.
    double coldTiny = -1;
    bool first = true;
    for (const auto& server : servers) {
        Series upload, curl, piece16k, tinyUpload, tinyCurl, tinyProcess, tinyCurlSystem;
        std::vector<double> processResident;
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            // A fresh server each round: the stand-in keeps every request it took.
            if (!server->start()) {
                std::fprintf(stderr, "%s did not start\n", server->name());
                return 1;
            }
            if (first) {
                coldTiny = timeUpload(*server, files, files.tiny).wall;
                first = false;
            }
            const Sample samples[] = {timeUpload(*server, files, files.big), timeCurl(*server, files, files.big),
                                      timeUpload(*server, files, files.tiny), timeCurl(*server, files, files.tiny)};
            upload.add(samples[0]);
            curl.add(samples[1]);
            tinyUpload.add(samples[2]);
            tinyCurl.add(samples[3]);
            for (const Sample& s : samples)
                failed = failed || s.wall < 0;
            double resident = 0;
            const Sample whole[] = {timeWholeProcessUpload(*server, files, files.tiny, resident),
                                    timeCurlWithSystemTrust(*server, files, files.tiny)};
            tinyProcess.add(whole[0]);
            tinyCurlSystem.add(whole[1]);
            processResident.push_back(resident);
            for (const Sample& s : whole)
                failed = failed || s.wall < 0;
            const Sample wide = timeUpload(*server, files, files.big, 16384);
            piece16k.add(wide);
            failed = failed || wide.wall < 0;
            server->stop();
        }
        if (failed) {
            std::fprintf(stderr, "an upload to %s failed\n", server->name());
            return 1;
        }
        const double gib = double(bigSize) / (1024.0 * 1024 * 1024);
        std::printf("\n64 MiB to %s\n", server->name());
        printRow("OpsFileUpload", upload, gib);
        printRow("curl --data-binary", curl, gib);
        std::printf("  ratio OpsFileUpload / curl: wall %.2f, client CPU %.2f, server CPU %.2f\n",
                    median(upload.wall) / median(curl.wall), median(upload.clientCpu) / median(curl.clientCpu),
                    median(upload.serverCpu) / median(curl.serverCpu));
        printRow("OpsFileUpload, 16 KiB pieces", piece16k, gib);
        std::printf("  4096-byte pieces cost: wall %+.1f %%, client CPU %+.1f %%, server CPU %+.1f %%"
                    " (against 16 KiB pieces)\n",
                    100 * (median(upload.wall) / median(piece16k.wall) - 1),
                    100 * (median(upload.clientCpu) / median(piece16k.clientCpu) - 1),
                    100 * (median(upload.serverCpu) / median(piece16k.serverCpu) - 1));
        std::printf("1 byte to %s\n", server->name());
        printRow("OpsFileUpload", tinyUpload, 0);
        printRow("curl --data-binary", tinyCurl, 0);
        std::printf("  OpsFileUpload - curl: wall %+.1f ms\n",
                    1000 * (median(tinyUpload.wall) - median(tinyCurl.wall)));
        std::printf("1 byte to %s, whole processes, the system's trust beside the test authority\n", server->name());
        printRow("OpsFileUpload process", tinyProcess, 0);
        printRow("curl --capath", tinyCurlSystem, 0);
        const double processWall = median(tinyProcess.wall), curlWall = median(tinyCurlSystem.wall);
        std::printf("  ratio OpsFileUpload process / curl: wall %.2f (%+.1f ms), client CPU %.2f;"
                    " goal: within %.1f ms\n",
                    processWall / curlWall, 1000 * (processWall - curlWall),
                    median(tinyProcess.clientCpu) / median(tinyCurlSystem.clientCpu),
                    1000 * std::max(0.1 * curlWall, 0.003));
        std::printf("  resident memory of the uploading process after its upload: %.2f MiB\n",
                    median(processResident) / 1024);
        if (coldTiny >= 0) {
            std::printf("  first upload of the process, which reads the system trust store: %.1f ms\n",
                        1000 * coldTiny);
            coldTiny = -1;
        }
    }
    return 0;
}
