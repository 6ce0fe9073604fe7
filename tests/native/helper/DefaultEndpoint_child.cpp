// Sends one file with the default endpoint, as the helper does, on a machine
// without a services file: in a network and mount namespace of its own (as
// root), where /etc/services is empty, a private /etc/hosts names the upload
// host 127.0.0.1, and the stand-in listens at the port of the compiled-in
// service on loopback. Prints "result R status S" and the events logged, one
// per line, and writes the bytes the stand-in received to FOLDER/request.bin.
// Exits with 77, saying why on standard error, where this cannot be set up.
//
//   DefaultEndpoint_child FOLDER FILE

#include "Event/Dispatcher.h"
#include "OpsFileUpload.h"
#include "RecordingSink.h"
#include "UploadStandIn.h"

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>

namespace {

const int cannotSetUp = 77;

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return bool(file);
}

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    std::strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

// "" when the machine of this process is now as the test needs it.
std::string setUp(const std::string& folder)
{
    if (::geteuid() != 0)
        return "needs root for a network and mount namespace of its own";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("cannot make a network and mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (!bringLoopbackUp())
        return "cannot bring up the loopback interface";
    const std::string hosts = folder + "/hosts";
    if (!writeText(hosts, std::string("127.0.0.1 localhost\n127.0.0.1 ") + ZORVIK_UPLOAD_HOST + "\n")
        || ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return "cannot put a hosts file of its own at /etc/hosts";
    const std::string services = folder + "/services";
    if (::access("/etc/services", F_OK) == 0
        && (!writeText(services, "") || ::mount(services.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) != 0))
        return "cannot hide /etc/services";
    if (::getservbyname("https", "tcp"))
        return "the services database still answers without /etc/services";
    return "";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string folder = argv[1];
    const std::string why = setUp(folder);
    if (!why.empty()) {
        std::cerr << why << std::endl;
        return cannotSetUp;
    }

    // Where the compiled-in service is to be reached.
    const std::string service = ZORVIK_UPLOAD_PORT;
    StandIn::Options options;
    const StandIn::TestCertificates certificates =
        StandIn::makeTestCertificates(folder, {ZORVIK_UPLOAD_HOST}, {"127.0.0.1"});
    options.certificateFile = certificates.certificateFile;
    options.privateKeyFile = certificates.privateKeyFile;
    options.port = static_cast<unsigned short>(service == "https" ? 443 : std::stoi(service));
    StandIn::Server server(options);

    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();
    Tellan::Event::Dispatcher::instance();
    // The helper's own endpoint; only the test's authority is trusted besides.
    Tellan::OpsFileUpload::Endpoint endpoint;
    endpoint.extraCaFile = certificates.caFile;
    auto result = std::make_shared<std::promise<int>>();
    ThreadBoundCallback callback;
    callback.threadId = Tellan::Event::DEFAULT_THREAD;
    callback.function = [result](int value) { result->set_value(value); };
    int status = 0;
    {
        Tellan::OpsFileUpload upload(boost::make_shared<Tellan::OpsFileInfo>(QString::fromLocal8Bit(argv[2]), 0),
                                     "ZRVK01" + std::string(40, '0'), callback, endpoint);
        if (!upload.Start())
            return 3;
        status = upload.httpStatus;
    }
    std::cout << "result " << result->get_future().get() << " status " << status << std::endl;
    for (const std::string& event : sink.events())
        if (!event.empty())
            std::cout << event << std::endl;
    const auto received = server.requests();
    if (!received.empty() && !writeText(folder + "/request.bin", received.front().bytes))
        return 4;
    return 0;
}
